// SPDX-License-Identifier: MIT
// Signals reach the loop as the readiness of a descriptor, through a signalfd:
// nothing runs inside a signal handler, and a signal is served between the other
// work of a turn, never in the middle of it.
#pragma once

using SignalAction = void (*)(int number);

// Blocks SIGHUP, SIGUSR1, SIGUSR2, SIGTERM and SIGINT, whose default would end the process at once:
// from now on they wait until the loop takes them. One the process was started
// with ignored stays ignored, as a shell starts its background jobs with SIGINT
// and nohup with SIGHUP.
void signals_hold();
// The loop takes them: on_reload for SIGHUP, on_reopen for SIGUSR1 (the log was
// rotated), on_stop for SIGTERM and SIGINT. False when the descriptor cannot be
// made; they are then let go to their defaults again.
bool signals_watch(SignalAction on_reload, SignalAction on_reopen, SignalAction on_stop);
// SIGUSR2, held and taken with the others, goes to on_upgrade.
void signals_on_upgrade(SignalAction on_upgrade);
