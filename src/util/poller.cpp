// SPDX-License-Identifier: MIT
#include "util/poller.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

// Translates the WANT and READY bits to epoll's and back, so that callers handle no epoll types.
// Each socket is registered with an owner pointer, which poller_wait hands back beside its ready
// bits, so the owner must stay valid while events can still name it.
int poller_open() { return epoll_create1(EPOLL_CLOEXEC); }

void poller_close(int poller) {
    if (poller >= 0) close(poller);
}

static epoll_event event_for(uint32_t wanted, void* owner) {
    epoll_event event{};
    event.events = ((wanted & WANT_READ) ? EPOLLIN : 0u) | ((wanted & WANT_WRITE) ? EPOLLOUT : 0u);
    event.data.ptr = owner;
    return event;
}

int poller_add(int poller, int socket, uint32_t wanted, void* owner) {
    epoll_event event = event_for(wanted, owner);
    return epoll_ctl(poller, EPOLL_CTL_ADD, socket, &event);
}

int poller_change(int poller, int socket, uint32_t wanted, void* owner) {
    // EPOLL_CTL_MOD replaces the whole registration, so the owner has to be given again along with
    // the bits.
    epoll_event event = event_for(wanted, owner);
    return epoll_ctl(poller, EPOLL_CTL_MOD, socket, &event);
}

void poller_remove(int poller, int socket) {
    epoll_event unused{};
    epoll_ctl(poller, EPOLL_CTL_DEL, socket, &unused);
}

static uint32_t ready_bits(uint32_t got) {
    uint32_t ready = 0;
    if (got & EPOLLIN) ready |= WANT_READ;
    if (got & EPOLLOUT) ready |= WANT_WRITE;
    if (got & EPOLLERR) ready |= READY_ERROR;
    if (got & EPOLLHUP) ready |= READY_HUNG_UP;
    return ready;
}

int poller_wait(int poller, PollerEvent* events, int capacity, int timeout_ms) {
    constexpr int BATCH = 512;
    epoll_event got[BATCH];
    // Sockets ready beyond 512 are not lost: being level-triggered, they are reported by a later
    // wait.
    if (capacity > BATCH) capacity = BATCH;
    int count;
    do {
        // A retry starts the full timeout afresh: a signal 300 ms into a 1000 ms wait stretches it
        // to as much as 1300.
        count = epoll_wait(poller, got, capacity, timeout_ms);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        events[i].owner = got[i].data.ptr;
        events[i].ready = ready_bits(got[i].events);
    }
    return count;
}
