// SPDX-License-Identifier: MIT
// Deadlines of the loop, on a monotonic clock, in a binary heap.
#pragma once
#include <cstdint>

struct Timer;
using TimerHandler = void (*)(Timer* timer);

struct Timer {
    int64_t due; // milliseconds on the monotonic clock
    int slot;    // place in the heap; -1 while not armed
    TimerHandler on_due;
    void* owner;
};

int64_t clock_now_ms();
void timer_init(Timer* timer, TimerHandler on_due, void* owner);
// Arms, or moves, the timer to after_ms from now.
void timer_arm(Timer* timer, int64_t after_ms);
void timer_cancel(Timer* timer);
// Milliseconds until the earliest timer is due (0 if one is), or -1 with none.
int timers_next_wait();
// Runs the handlers of every timer due now; a handler may arm or cancel any timer.
void timers_run_due();
void timers_reset();
