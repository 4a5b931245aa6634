// SPDX-License-Identifier: MIT
#include "core/signals.h"

#include "core/event_loop.h"

#include <csignal>
#include <initializer_list>
#include <sys/signalfd.h>
#include <unistd.h>

// Turns process signals into loop events: signals_hold blocks them, signals_watch opens a signalfd
// over the same set, and signals_ready reads it and calls the stored action as ordinary loop code,
// outside any signal handler. signals_hold has to run first, since it fills the set that
// signals_watch uses.
static int signal_descriptor = -1;
static Watch signal_watch;
static SignalAction reload_action = nullptr;
static SignalAction reopen_action = nullptr;
static SignalAction stop_action = nullptr;
static void no_upgrade(int);
// Starts as a function that does nothing, so SIGUSR2 is harmless until signals_on_upgrade sets an
// action.
static SignalAction upgrade_action = no_upgrade;

// The signals the loop takes: those the process was not started with ignored.
static sigset_t taken;

void signals_hold() {
    sigemptyset(&taken);
    for (int number : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&taken, number);
    }
    // Blocked signals stay pending for the descriptor instead of taking their default action, and
    // threads started later inherit the mask.
    sigprocmask(SIG_BLOCK, &taken, nullptr);
}

// Every signal waiting is taken.
static void signals_ready(Watch*) {
    signalfd_siginfo info;
    while (read(signal_descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int number = static_cast<int>(info.ssi_signo);
        if (number == SIGHUP)
            reload_action(number);
        else if (number == SIGUSR1)
            reopen_action(number);
        else if (number == SIGUSR2)
            upgrade_action(number);
        else
            stop_action(number);
    }
}

static void no_upgrade(int) {}

void signals_on_upgrade(SignalAction on_upgrade) { upgrade_action = on_upgrade; }

bool signals_watch(SignalAction on_reload, SignalAction on_reopen, SignalAction on_stop) {
    signal_descriptor = signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_descriptor < 0) {
        // Without a descriptor nobody would read the blocked signals, so they are let through
        // again.
        sigprocmask(SIG_UNBLOCK, &taken, nullptr);
        return false;
    }
    reload_action = on_reload;
    reopen_action = on_reopen;
    stop_action = on_stop;
    watch_init(&signal_watch, signal_descriptor, ORDER_LISTENER, signals_ready, nullptr);
    loop_watch(&signal_watch, WANT_READ);
    return true;
}
