// SPDX-License-Identifier: MIT
// crypt(3) checks of hashed passwords on one helper thread: a yescrypt hash costs
// tens of milliseconds, which the loop must not spend. The loop posts a check and
// reads its answer through an eventfd it watches. Checks are taken round-robin by
// address (an IPv6 client by its /64), so that a flood from many addresses keeps
// a newcomer waiting behind at most one check per other address.
#pragma once
#include "core/event_loop.h"
#include "util/net.h"

// Checks waiting for the thread, at most; a check past them is answered at once.
constexpr int PASSWORD_QUEUE_BOUND = 1024;
// In force; tests shrink it.
extern int password_queue_bound;

enum PasswordVerdict {
    PASSWORD_RIGHT,
    PASSWORD_WRONG,
    PASSWORD_QUEUE_FULL, // not checked: to be answered as a wrong one, not counted
};

struct PasswordCheck;
using PasswordCheckDone = void (*)(void* owner, PasswordVerdict verdict);

// The one check in flight, held inside its owner's record. The answer always
// arrives through the loop, never inside the call that asked.
struct PasswordWait {
    PasswordCheck* check; // what the thread holds; detached when the owner stops caring
    Task delivery;        // a queue-full answer
    PasswordCheckDone done;
    void* owner;
    // The line that asked, until it is answered: an upgrade hands the check over
    // as this line not yet read. A secret, wiped with the answer or the owner.
    char* asked;
};

void password_wait_init(PasswordWait* wait, void* owner);
// Checks given against the crypt(3) hash stored, for a client of the address;
// asked is the line that asked for it. The texts are copied.
void password_check_start(PasswordWait* wait, const NetAddress* address, const char* asked,
                          const char* given, const char* stored, PasswordCheckDone done);
// The owner goes: a late answer touches nothing, and a check still waiting is skipped.
void password_check_cancel(PasswordWait* wait);
// The line of a check not answered yet (an upgrade), or nullptr.
const char* password_check_asked(const PasswordWait* wait);
// A new image keeps the line of a check handed over, until it reads it again;
// false without memory. password_check_take_asked gives it up to the caller,
// who wipes and frees it.
bool password_check_keep_asked(PasswordWait* wait, const char* asked, size_t length);
char* password_check_take_asked(PasswordWait* wait);

// Checks waiting for the thread now.
int password_checks_waiting();
// Stops and joins the thread, drops every check and the eventfd (exit, tests).
void password_checks_reset();
