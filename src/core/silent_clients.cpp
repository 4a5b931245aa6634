// SPDX-License-Identifier: MIT
#include "core/silent_clients.h"

#include "core/teardown.h"
#include "core/timers.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

int silent_close_ms = SILENT_CLOSE_MS;
static int64_t logged_at = -1;

void client_heard(ClientConn* client) { client->heard_at = clock_now_ms(); }

// A client whose lines are read, or that waits for its name or its handshake; any
// other state came from a line.
static bool may_go(const ClientConn* client, int64_t now) {
    if (client->conn.closing || client->sent_line) return false;
    if (client->state != CLIENT_NAMING && client->state != CLIENT_HANDSHAKING &&
        client->state != CLIENT_REGISTERING)
        return false;
    return now - client->heard_at >= silent_close_ms;
}

static void log_closed(const ClientConn* client, int64_t now) {
    if (logged_at >= 0 && now - logged_at < 60 * 1000) return;
    logged_at = now;
    char address[ADDRESS_TEXT_SIZE];
    net_format_address(&client->conn.client.address, address, sizeof address);
    format_bounded(log_buffer, sizeof log_buffer,
                   "Silent connection from %s closed after %lli s to make room", address,
                   static_cast<long long>((now - client->heard_at) / 1000));
    log_event(proxy_config, log_buffer);
}

// The list is in order of admission: on equal silence the first admitted goes.
bool close_longest_silent() {
    int64_t now = clock_now_ms();
    ClientConn* longest = nullptr;
    for (ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        if (may_go(client, now) && (longest == nullptr || client->heard_at < longest->heard_at))
            longest = client;
    if (longest == nullptr) return false;
    log_closed(longest, now);
    close_connection(&longest->conn, CLOSE_SILENT);
    return true;
}

void silent_clients_reset() {
    logged_at = -1;
    silent_close_ms = SILENT_CLOSE_MS;
}
