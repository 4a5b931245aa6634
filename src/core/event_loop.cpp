// SPDX-License-Identifier: MIT
#include "core/event_loop.h"

#include "util/net.h"
#include "util/ring.h"

#include <algorithm>
#include <vector>

static int poller = -1;

// The events of the current turn. A watch that leaves the loop clears its entries,
// so that no stale event reaches a freed record or a reused socket number.
constexpr int POLLED_EVENTS = 512;
// The poller fills at most 512 entries, which leaves at least 512 for watches served again.
constexpr int TURN_EVENTS = 1024;
static PollerEvent turn_events[TURN_EVENTS];
static int turn_event_count = 0;
// Watches to serve in the next turn though their sockets stay quiet.
static std::vector<PollerEvent> ready_again;

static Task deferred = {&deferred, &deferred, false, nullptr, nullptr};
static std::vector<TurnEndHook> turn_end_hooks;

// Opened on first use, and again after a reset has put -1 back.
static int the_poller() {
    if (poller < 0) poller = poller_open();
    return poller;
}

void watch_init(Watch* watch, int socket, WatchOrder order, WatchHandler on_ready, void* owner) {
    watch->socket = socket;
    watch->armed = 0;
    watch->fired = 0;
    watch->registered = false;
    watch->hung_up = false;
    watch->order = static_cast<uint8_t>(order);
    watch->paired = nullptr;
    watch->on_ready = on_ready;
    watch->owner = owner;
}

static void retarget_events(Watch* from, Watch* to) {
    for (int i = 0; i < turn_event_count; ++i)
        if (turn_events[i].owner == from) turn_events[i].owner = to;
    for (PollerEvent& again : ready_again)
        if (again.owner == from) again.owner = to;
}

void watch_move(Watch* to, Watch* from, WatchHandler on_ready, void* owner) {
    *to = *from;
    // The pairing is not carried over; the caller pairs the new watch itself.
    to->paired = nullptr;
    to->on_ready = on_ready;
    to->owner = owner;
    if (from->registered) {
        // The poller hands back the watch's address with each event, so it must learn the new one
        // before the old record goes away.
        poller_change(the_poller(), from->socket, from->armed, to);
        retarget_events(from, to);
    }
    watch_init(from, NO_SOCKET, static_cast<WatchOrder>(from->order), nullptr, nullptr);
}

void loop_watch(Watch* watch, uint32_t wanted) {
    // Pollers such as epoll report a hang-up even when nothing is wanted, so a watch left
    // registered would wake every turn. A later call that wants something registers it again.
    if (wanted == 0 && watch->hung_up) {
        loop_unwatch(watch);
        return;
    }
    if (watch->registered) {
        if (watch->armed != wanted) poller_change(the_poller(), watch->socket, wanted, watch);
    } else {
        poller_add(the_poller(), watch->socket, wanted, watch);
        watch->registered = true;
    }
    watch->armed = wanted;
}

// Call it before the socket is closed, while the poller still knows the number. A second call does
// nothing.
void loop_unwatch(Watch* watch) {
    if (!watch->registered) return;
    poller_remove(poller, watch->socket);
    watch->registered = false;
    watch->armed = 0;
    watch->fired = 0;
    retarget_events(watch, nullptr);
}

void loop_ready_again(Watch* watch, uint32_t ready) { ready_again.push_back({watch, ready}); }

// Joins the watches served again to the turn's events; one that the poller
// reported too is served once.
static void add_ready_again() {
    // Compacts in place: kept never passes the entry being read. With 512 polled and 600 waiting,
    // 512 join this turn and 88 stay, in order, for the next.
    size_t kept = 0;
    for (const PollerEvent& again : ready_again) {
        if (again.owner == nullptr) continue;
        if (turn_event_count < TURN_EVENTS)
            turn_events[turn_event_count++] = again;
        else
            ready_again[kept++] = again;
    }
    ready_again.resize(kept);
}

void task_init(Task* task, TaskHandler run, void* owner) {
    task->previous = task->next = nullptr;
    task->queued = false;
    task->run = run;
    task->owner = owner;
}

void loop_defer(Task* task) {
    if (task->queued) return;
    ring_append(&deferred, task);
    task->queued = true;
}

void task_cancel(Task* task) {
    if (!task->queued) return;
    ring_remove(task);
    task->queued = false;
}

// Deferred work may defer more; it runs in this turn too, in order.
static void run_deferred() {
    while (deferred.next != &deferred) {
        Task* task = deferred.next;
        // Unlinked before it runs, so the handler may defer the same task again or free its owner.
        // A task that deferred itself every time would never let the turn end.
        task_cancel(task);
        task->run(task);
    }
}

// Pending work means no wait. Otherwise the nearer limit wins: a timeout of 1000 with a timer due
// in 250 gives 250, as does a timeout of -1, which sets no limit.
static int wait_time(int timeout_ms) {
    if (deferred.next != &deferred || !ready_again.empty()) return 0;
    int due = timers_next_wait();
    if (due < 0) return timeout_ms;
    return (timeout_ms < 0 || due < timeout_ms) ? due : timeout_ms;
}

// Every event is marked on its watch first, so that a link's two sockets are
// served together; then each order is served in turn. A watch that left the loop
// while the turn ran has no events left to clear.
static void dispatch_events() {
    for (int i = 0; i < turn_event_count; ++i) {
        auto* watch = static_cast<Watch*>(turn_events[i].owner);
        // Merged, since a watch can have two entries, one polled and one served again.
        watch->fired |= turn_events[i].ready;
        if (turn_events[i].ready & READY_HUNG_UP) watch->hung_up = true;
    }
    for (int order = 0; order < ORDER_COUNT; ++order) {
        for (int i = 0; i < turn_event_count; ++i) {
            auto* watch = static_cast<Watch*>(turn_events[i].owner);
            // A zero mark means the watch was already served, through another entry or its pair.
            if (watch == nullptr || watch->order != order || watch->fired == 0) continue;
            watch->on_ready(watch);
            // Read again because the handler may have unwatched it, leaving null, or moved it to
            // another record.
            watch = static_cast<Watch*>(turn_events[i].owner);
            if (watch == nullptr) continue;
            watch->fired = 0;
            // One handler call serves both sockets of a pair, so the other's mark is spent too.
            if (watch->paired != nullptr) watch->paired->fired = 0;
        }
    }
    for (int i = 0; i < turn_event_count; ++i)
        if (turn_events[i].owner != nullptr) static_cast<Watch*>(turn_events[i].owner)->fired = 0;
    // With no entries left, retarget_events has no stale ones to scan between turns.
    turn_event_count = 0;
}

int run_turn(int timeout_ms) {
    int count = poller_wait(the_poller(), turn_events, POLLED_EVENTS, wait_time(timeout_ms));
    if (count < 0) return -1;
    turn_event_count = count;
    add_ready_again();
    dispatch_events();
    timers_run_due();
    run_deferred();
    // A hook may register another: it runs from the next turn on.
    for (size_t i = 0, count_now = turn_end_hooks.size(); i < count_now; ++i)
        turn_end_hooks[i]();
    return count;
}

void loop_at_turn_end(TurnEndHook hook) {
    if (std::find(turn_end_hooks.begin(), turn_end_hooks.end(), hook) == turn_end_hooks.end())
        turn_end_hooks.push_back(hook);
}

void event_loop_reset() {
    while (deferred.next != &deferred)
        task_cancel(deferred.next);
    ready_again.clear();
    turn_end_hooks.clear();
    timers_reset();
    poller_close(poller);
    poller = -1;
}

// The number must not be negative, or the_poller would quietly open a new poller; as it is,
// run_turn returns -1.
void event_loop_break_poller() {
    poller_close(poller);
    // Left as a number no descriptor has, so the next wait fails.
    poller = 1 << 30;
}
