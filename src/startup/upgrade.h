// SPDX-License-Identifier: MIT
// SIGUSR2 upgrades in place: the binary at the path read at start is run twice
// first (--check on the running config, then --handover-format), each within a
// deadline and without holding up the loop. Then the TLS connections are closed,
// the state goes into a memfd, and the process execs the new binary, which takes
// every plain connection over. A refusal at any step changes nothing.
#pragma once
#include "settings/config.h"

// A check that takes longer than this refuses the upgrade.
constexpr int UPGRADE_CHECK_MS = 10000;
// The bound in force: UPGRADE_CHECK_MS, shortened by tests.
extern int upgrade_check_ms;

// The version this binary reports; QEL_TEST_VERSION replaces it (tests).
const char* reported_version();
// The absolute path the process was started from, taken once at start.
void remember_binary(const char* argv0);
// --handover-format <n>: answers whether this binary reads format n, and exits.
void answer_handover_format(int argc, char** argv);
// --check-handover <fd>: reads the handover in fd with the reader take-over runs,
// checking its descriptors against those listed on standard input (int32 each),
// touching no socket; exits 0 when take-over would restore every record, else 1
// with the reason on standard error.
void answer_check_handover(int argc, char** argv);
// The marker of an exec by the old image: the handover's descriptor, and the
// arguments after it moved up in place of the marker; NO_SOCKET without it.
int take_over_marker(int* argc, char** argv);

// The signal's action: starts the checks, unless an upgrade is under way.
void upgrade_requested(int number);
// Before the proxy stops: a check under way is ended, with whatever it started.
void end_upgrade_checks();

// The new image at start, once the config is read: the ports, B address and TLS
// files stay those of the handed-over listeners, as on SIGHUP. Returns false when
// the handover cannot be read at all (nothing was restored).
bool take_over_listeners(int descriptor, ProxyConfig* config);
// Restores every connection and logs the upgrade line; without TLS contexts the
// T port closes and the rest goes on.
void take_over_connections(ProxyConfig* config, bool tls_ready);
