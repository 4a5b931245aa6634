// SPDX-License-Identifier: MIT
#include "core/core_reset.h"

#include "core/admission.h"
#include "core/balancer_intake.h"
#include "core/connect_pace.h"
#include "core/failed_logins.h"
#include "core/handshakes.h"
#include "core/ident_server.h"
#include "core/lists.h"
#include "core/lookups.h"
#include "core/memory_return.h"
#include "core/metrics.h"
#include "core/metrics_endpoint.h"
#include "core/password_checks.h"
#include "core/silent_clients.h"
#include "core/teardown.h"
#include "util/tls.h"

// Connections first, as they hold what the modules count; the loop after the
// modules that leave it; the records' memory and the socket index last.
void core_reset() {
    close_every_connection();
    balancer_intake_reset();
    metrics_endpoint_reset();
    metrics_reset();
    failed_logins_reset();
    pace_reset();
    ident_reset();
    lookups_reset();
    password_checks_reset();
    handshakes_reset();
    admission_reset();
    tls_reset();
    silent_clients_reset();
    event_loop_reset();
    free_retired_records();
    memory_return_reset();
    halves_reset();
}
