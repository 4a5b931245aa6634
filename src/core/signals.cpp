#include "core/signals.h"

#include "core/event_loop.h"

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

static int signal_descriptor = -1;
static Watch signal_watch;
static SignalAction reload_action = nullptr;
static SignalAction stop_action = nullptr;

static sigset_t held_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void signals_hold() {
    sigset_t set = held_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Every signal waiting is taken, in the order they came.
static void signals_ready(Watch* watch) {
    watch->fired = 0;
    signalfd_siginfo info;
    while (read(signal_descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int number = static_cast<int>(info.ssi_signo);
        if (number == SIGHUP)
            reload_action(number);
        else
            stop_action(number);
    }
}

bool signals_watch(SignalAction on_reload, SignalAction on_stop) {
    sigset_t set = held_signals();
    signal_descriptor = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_descriptor < 0) {
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    reload_action = on_reload;
    stop_action = on_stop;
    watch_init(&signal_watch, signal_descriptor, ORDER_LISTENER, signals_ready, nullptr);
    loop_watch(&signal_watch, WANT_READ);
    return true;
}
