// SPDX-License-Identifier: MIT
#include "core/timers.h"

#include <chrono>
#include <vector>

// Few deadlines are armed at once (one per connection that waits), but a turn must
// not walk them all: a heap keeps the earliest at the top.
static std::vector<Timer*> heap;

int64_t clock_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The slot must be -1 before the first timer_arm, which cancels first: any other value from 0 up
// would be used as an index into the heap.
void timer_init(Timer* timer, TimerHandler on_due, void* owner) {
    timer->due = 0;
    timer->slot = -1;
    timer->on_due = on_due;
    timer->owner = owner;
}

// Keeps heap[timer->slot] == timer, which lets timer_cancel find an entry without a search.
static void place(Timer* timer, int slot) {
    heap[static_cast<size_t>(slot)] = timer;
    timer->slot = slot;
}

static bool earlier(int a, int b) {
    return heap[static_cast<size_t>(a)]->due < heap[static_cast<size_t>(b)]->due;
}

static void swap_slots(int a, int b) {
    Timer* first = heap[static_cast<size_t>(a)];
    place(heap[static_cast<size_t>(b)], a);
    place(first, b);
}

static void sift_up(int slot) {
    while (slot > 0 && earlier(slot, (slot - 1) / 2)) {
        swap_slots(slot, (slot - 1) / 2);
        slot = (slot - 1) / 2;
    }
}

static void sift_down(int slot) {
    int size = static_cast<int>(heap.size());
    for (;;) {
        int smallest = slot;
        for (int child = 2 * slot + 1; child <= 2 * slot + 2 && child < size; ++child)
            if (earlier(child, smallest)) smallest = child;
        if (smallest == slot) return;
        swap_slots(slot, smallest);
        slot = smallest;
    }
}

void timer_cancel(Timer* timer) {
    int slot = timer->slot;
    if (slot < 0) return;
    Timer* last = heap.back();
    heap.pop_back();
    timer->slot = -1;
    if (last == timer) return;
    place(last, slot);
    // The moved timer may come from another branch, so it can be earlier than its new parent or
    // later than a child. At most one of the two sifts moves it.
    sift_up(slot);
    sift_down(last->slot);
}

void timer_arm(Timer* timer, int64_t after_ms) {
    timer_cancel(timer);
    timer->due = clock_now_ms() + after_ms;
    heap.push_back(timer);
    timer->slot = static_cast<int>(heap.size()) - 1;
    sift_up(timer->slot);
}

int timers_next_wait() {
    if (heap.empty()) return -1;
    int64_t left = heap.front()->due - clock_now_ms();
    // A timer 5 ms overdue leaves -5, which is answered as 0 because a negative answer means that
    // none is armed.
    if (left <= 0) return 0;
    return left > 86400000 ? 86400000 : static_cast<int>(left);
}

void timers_run_due() {
    int64_t now = clock_now_ms();
    while (!heap.empty() && heap.front()->due <= now) {
        Timer* due = heap.front();
        // Disarmed before its handler runs, so the handler may arm it again. Since now is read
        // once, a timer armed there with a positive delay waits for a later call.
        timer_cancel(due);
        due->on_due(due);
    }
}

void timers_reset() {
    // No handler runs; the slots go back to -1 so that a later cancel does not index the emptied
    // heap.
    for (Timer* timer : heap)
        timer->slot = -1;
    heap.clear();
}
