// SPDX-License-Identifier: MIT
#include "core/memory_return.h"

#include "core/timers.h"

#include <malloc.h>

static size_t freed_since = 0;
static int64_t last_return = -1;
static Timer later;
static bool later_ready = false;

static void give_back() {
    malloc_trim(0);
    freed_since = 0;
    last_return = clock_now_ms();
}

static void return_due(Timer*) { give_back(); }

void memory_freed(size_t bytes) {
    freed_since += bytes;
    if (freed_since < MEMORY_RETURN_AFTER_BYTES) return;
    if (!later_ready) {
        timer_init(&later, return_due, nullptr);
        later_ready = true;
    }
    if (later.slot >= 0) return;
    int64_t since = last_return < 0 ? MEMORY_RETURN_INTERVAL_MS : clock_now_ms() - last_return;
    // Records are freed at the end of a turn: the return waits for the next turn's
    // timers at the soonest, so that one burst is returned at once.
    timer_arm(&later, since >= MEMORY_RETURN_INTERVAL_MS ? 0 : MEMORY_RETURN_INTERVAL_MS - since);
}

void memory_return_reset() {
    if (later_ready) timer_cancel(&later);
    later_ready = false;
    freed_since = 0;
    last_return = -1;
}
