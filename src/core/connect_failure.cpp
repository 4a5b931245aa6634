// SPDX-License-Identifier: MIT
#include "core/connect_failure.h"

#include "core/client_intake.h"
#include "core/client_protocol.h"
#include "core/failure_texts.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstdlib>

int connect_deadline_ms = CONNECT_DEADLINE_MS;

void stop_connecting(ClientConn* client) {
    timer_cancel(&client->deadline);
    loop_unwatch(&client->conn.server.watch);
}

// The log names the server as typed, its port (a plus for TLS) and why.
static void log_failure(const ClientConn* client, const ConnectFailure* failure) {
    char why[160];
    format_bounded(why, sizeof why, failure_text(failure->kind)->log, failure_detail(failure));
    const PendingCommand* command = client->command;
    format_bounded(log_buffer, sizeof log_buffer, "Failed conn to %s port %s%u from %s@%s: %s",
                   command->text, command->tls ? "+" : "", command->port,
                   client_protocol->session_nick(client), client->peer_host, why);
    log_event(proxy_config, log_buffer);
}

void fail_connect(ClientConn* client, const ConnectFailure* failure) {
    log_failure(client, failure);
    stop_connecting(client);
    close_server_half(client);
    client_protocol->report_connect_failure(client, failure);
    free(client->command);
    client->command = nullptr;
    finish_operation(client);
}
