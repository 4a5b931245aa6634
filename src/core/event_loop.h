// SPDX-License-Identifier: MIT
// The one loop: persistent watches on sockets, deadlines, and work deferred to the
// end of a turn. A turn touches only what is ready.
#pragma once
#include "core/timers.h"
#include "util/poller.h"

#include <cstdint>

// The order in which a turn serves what is ready: links first, then new clients,
// then clients' lines and their connects.
enum WatchOrder { ORDER_LINK, ORDER_LISTENER, ORDER_CLIENT, ORDER_COUNT };

struct Watch;
using WatchHandler = void (*)(Watch* watch);

// The loop marks what fired on every watch of a turn before it serves any, and
// clears the marks itself once a watch is served.
struct Watch {
    int socket;
    uint32_t armed; // what the poller waits for now
    uint32_t fired; // what this turn found ready: WANT_READ, WANT_WRITE, READY_ bits
    bool registered;
    bool hung_up; // reported on every wait from now on, whatever is asked for
    uint8_t order;
    // Served in the same call as this one (a link's other socket): its marks are
    // cleared with this watch's, so that one turn serves the pair once.
    Watch* paired;
    WatchHandler on_ready;
    void* owner;
};

void watch_init(Watch* watch, int socket, WatchOrder order, WatchHandler on_ready, void* owner);
// The watch moves to another record: the poller and this turn's events follow it.
void watch_move(Watch* to, Watch* from, WatchHandler on_ready, void* owner);
// What the socket should wait for now; the poller hears only of changes. A socket
// that waits for nothing stays registered, so that a reset on it is still seen,
// unless it has hung up: that would be reported on every wait, so it leaves the
// poller until it waits for something again.
void loop_watch(Watch* watch, uint32_t wanted);
// Before its socket closes or changes hands: no event of this turn reaches it any more.
void loop_unwatch(Watch* watch);
// Serves the watch in the next turn as if its socket were ready, without waiting:
// bytes a TLS session has already taken from the socket are not told of again.
void loop_ready_again(Watch* watch, uint32_t ready);

// Work run at the end of the turn in which it was deferred, never inside the caller.
struct Task;
using TaskHandler = void (*)(Task* task);
struct Task {
    Task* previous;
    Task* next;
    bool queued;
    TaskHandler run;
    void* owner;
};
void task_init(Task* task, TaskHandler run, void* owner);
void loop_defer(Task* task);
void task_cancel(Task* task);

// Work that runs at the end of every turn, after the deferred tasks, in the order
// registered. A module registers when it first has such work; registering a hook
// that is in already does nothing.
using TurnEndHook = void (*)();
void loop_at_turn_end(TurnEndHook hook);

// One turn: wait up to timeout_ms (-1: until something is ready or due), serve what
// is ready in WatchOrder, run due timers, then deferred work, then the end-of-turn
// hooks. Returns the wait's count, or -1 when the wait failed.
int run_turn(int timeout_ms);

// Forgets every watch, task, timer and hook and closes the poller: the loop's part
// of a fresh start (core/core_reset.h resets the modules above it first).
void event_loop_reset();
// Test hook: closes the poller under the loop, so that the next wait fails.
void event_loop_break_poller();
