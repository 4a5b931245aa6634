// SPDX-License-Identifier: MIT
#include "core/password_checks.h"

#include "core/address_key.h"
#include "core/timers.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/secrets.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

int password_queue_bound = PASSWORD_QUEUE_BOUND;

struct PasswordCheck {
    PasswordWait* wait; // the loop's alone: nullptr once the owner stopped caring
    bool queued;        // under the lock: not taken by the thread yet
    bool right;
    AddressKey key;
    // A given text too long for the field fills it and never matches.
    char given[SECRET_FIELD_SIZE + 1];
    char stored[SECRET_FIELD_SIZE];
};

// Shared with the thread, under the lock.
static std::mutex lock;
static std::condition_variable work_waiting;
static std::unordered_map<AddressKey, std::deque<PasswordCheck*>, AddressKeyHash> waiting;
static std::deque<AddressKey> turns; // addresses with checks waiting, the next one first
static int waiting_count = 0;
static std::vector<PasswordCheck*> answered;
static bool stopping = false;

// The loop's.
static std::thread worker;
static int answers = -1; // the eventfd the thread signals
static Watch answers_watch;
static int64_t full_logged_at = -1;

static void forget_asked(PasswordWait* wait) {
    if (wait->asked == nullptr) return;
    explicit_bzero(wait->asked, strlen(wait->asked));
    free(wait->asked);
    wait->asked = nullptr;
}

static void free_check(PasswordCheck* check) {
    explicit_bzero(check->given, sizeof check->given);
    free(check);
}

// Round-robin: one check of the address at the front, which then goes to the back
// if it has more.
static PasswordCheck* next_check() {
    AddressKey key = turns.front();
    turns.pop_front();
    auto found = waiting.find(key);
    PasswordCheck* check = found->second.front();
    found->second.pop_front();
    if (found->second.empty())
        waiting.erase(found);
    else
        turns.push_back(key);
    --waiting_count;
    check->queued = false;
    return check;
}

static void work() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        work_waiting.wait(held, [] { return stopping || !turns.empty(); });
        if (stopping) return;
        PasswordCheck* check = next_check();
        held.unlock();
        check->right = password_matches(check->given, check->stored);
        explicit_bzero(check->given, sizeof check->given);
        held.lock();
        answered.push_back(check);
        uint64_t one = 1;
        if (write(answers, &one, sizeof one) < 0) {
            // The counter cannot overflow from here; a failed write leaves it set.
        }
    }
}

static void stop_worker() {
    if (!worker.joinable()) return;
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    work_waiting.notify_one();
    worker.join();
}

// Every check not yet answered, and those answered but not yet read.
static void drop_checks() {
    for (auto& entry : waiting)
        for (PasswordCheck* check : entry.second)
            free_check(check);
    waiting.clear();
    turns.clear();
    waiting_count = 0;
    for (PasswordCheck* check : answered)
        free_check(check);
    answered.clear();
}

// At exit the loop is gone: only the thread and what it was given.
static void stop_at_exit() {
    stop_worker();
    drop_checks();
}

// Answers are handed to their owners here, in the loop.
static void answers_ready(Watch*) {
    uint64_t count;
    if (read(answers, &count, sizeof count) < 0) {
        // Nothing was signalled after all: the list below is empty.
    }
    std::vector<PasswordCheck*> due;
    {
        std::lock_guard<std::mutex> held(lock);
        due.swap(answered);
    }
    for (PasswordCheck* check : due) {
        PasswordWait* wait = check->wait;
        bool right = check->right;
        free_check(check);
        if (wait == nullptr) continue;
        wait->check = nullptr;
        forget_asked(wait);
        wait->done(wait->owner, right ? PASSWORD_RIGHT : PASSWORD_WRONG);
    }
}

// The thread and the eventfd, made with the first check. A process that ends
// joins the thread first.
static bool start_worker() {
    if (worker.joinable()) return true;
    answers = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (answers < 0) return false;
    watch_init(&answers_watch, answers, ORDER_CLIENT, answers_ready, nullptr);
    loop_watch(&answers_watch, WANT_READ);
    static bool joined_at_exit = false;
    if (!joined_at_exit) atexit(stop_at_exit);
    joined_at_exit = true;
    stopping = false;
    worker = std::thread(work);
    return true;
}

static void deliver_full(Task* task) {
    auto* wait = static_cast<PasswordWait*>(task->owner);
    forget_asked(wait);
    wait->done(wait->owner, PASSWORD_QUEUE_FULL);
}

void password_wait_init(PasswordWait* wait, void* owner) {
    wait->check = nullptr;
    wait->done = nullptr;
    wait->owner = owner;
    wait->asked = nullptr;
    task_init(&wait->delivery, deliver_full, wait);
}

static void log_full() {
    int64_t now = clock_now_ms();
    if (full_logged_at >= 0 && now - full_logged_at < 60 * 1000) return;
    full_logged_at = now;
    format_bounded(log_buffer, sizeof log_buffer,
                   "Password checks full (%i waiting): new ones answered as wrong",
                   password_queue_bound);
    log_event(proxy_config, log_buffer);
}

void password_check_start(PasswordWait* wait, const NetAddress* address, const char* asked,
                          const char* given, const char* stored, PasswordCheckDone done) {
    wait->done = done;
    forget_asked(wait);
    wait->asked = strdup(asked);
    auto* check = static_cast<PasswordCheck*>(calloc(1, sizeof(PasswordCheck)));
    if (check == nullptr || wait->asked == nullptr || !start_worker()) {
        free(check);
        loop_defer(&wait->delivery);
        return;
    }
    check->wait = wait;
    check->key = address_key(address);
    memcpy(check->given, given, strnlen(given, SECRET_FIELD_SIZE));
    copy_bounded(check->stored, stored, sizeof check->stored);
    {
        std::lock_guard<std::mutex> held(lock);
        if (waiting_count >= password_queue_bound) {
            free_check(check);
            check = nullptr;
        } else {
            std::deque<PasswordCheck*>& queue = waiting[check->key];
            if (queue.empty()) turns.push_back(check->key);
            queue.push_back(check);
            ++waiting_count;
            check->queued = true;
        }
    }
    if (check == nullptr) {
        log_full();
        loop_defer(&wait->delivery);
        return;
    }
    wait->check = check;
    work_waiting.notify_one();
}

// A check still waiting leaves its queue; one the thread has taken is answered to
// nobody.
void password_check_cancel(PasswordWait* wait) {
    task_cancel(&wait->delivery);
    forget_asked(wait);
    PasswordCheck* check = wait->check;
    if (check == nullptr) return;
    wait->check = nullptr;
    std::lock_guard<std::mutex> held(lock);
    if (!check->queued) {
        check->wait = nullptr;
        return;
    }
    auto found = waiting.find(check->key);
    std::deque<PasswordCheck*>& queue = found->second;
    for (auto at = queue.begin(); at != queue.end(); ++at)
        if (*at == check) {
            queue.erase(at);
            break;
        }
    if (queue.empty()) {
        waiting.erase(found);
        for (auto at = turns.begin(); at != turns.end(); ++at)
            if (*at == check->key) {
                turns.erase(at);
                break;
            }
    }
    --waiting_count;
    free_check(check);
}

const char* password_check_asked(const PasswordWait* wait) { return wait->asked; }

bool password_check_keep_asked(PasswordWait* wait, const char* asked, size_t length) {
    forget_asked(wait);
    wait->asked = strndup(asked, length);
    return wait->asked != nullptr;
}

char* password_check_take_asked(PasswordWait* wait) {
    char* asked = wait->asked;
    wait->asked = nullptr;
    return asked;
}

int password_checks_waiting() {
    std::lock_guard<std::mutex> guard(lock);
    return waiting_count;
}

void password_checks_reset() {
    stop_worker();
    drop_checks();
    if (answers >= 0) {
        loop_unwatch(&answers_watch);
        close(answers);
        answers = -1;
    }
    full_logged_at = -1;
    password_queue_bound = PASSWORD_QUEUE_BOUND;
}
