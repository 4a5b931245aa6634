// SPDX-License-Identifier: MIT
#include "core/teardown.h"

#include "core/client_protocol.h"
#include "core/connect_pace.h"
#include "core/failed_logins.h"
#include "core/handshakes.h"
#include "core/ident_server.h"
#include "core/metric_counters.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

// A link's log line names its nick and host.
static const char* link_log_format(CloseReason reason) {
    if (reason == CLOSE_LINK_ENDED) return "connection closed on %s@%s";
    if (reason == CLOSE_BKILL) return "BKILL to %s@%s";
    if (reason == CLOSE_UPGRADE) return "Upgrade closed the TLS link of %s@%s";
    return nullptr;
}

static void log_close(Connection* connection, CloseReason reason) {
    if (connection->kind == CONNECTION_LINK) {
        const char* format = link_log_format(reason);
        if (format == nullptr) return;
        RelayLink* link = link_of(connection);
        format_bounded(log_buffer, sizeof log_buffer, format, link->nick, link->host);
    } else if (reason == CLOSE_TLS_HANDSHAKE) {
        // Nothing is known of the client yet but its address.
        char address[ADDRESS_TEXT_SIZE];
        net_format_address(&connection->client.address, address, sizeof address);
        format_bounded(log_buffer, sizeof log_buffer, "TLS handshake failed from %s", address);
    } else {
        return;
    }
    log_event(proxy_config, log_buffer);
}

// What is held for a side still there gets one send, without waiting.
static void last_try(Half* half, const Half* dead) {
    if (half == dead || half_socket(half) < 0) return;
    half_flush(half);
}

void close_connection(Connection* connection, CloseReason reason, const Half* dead) {
    if (connection->closing) return;
    count_close(reason);
    if (reason == CLOSE_TLS_HANDSHAKE) count_metric(METRIC_TLS_HANDSHAKES_FAILED);
    log_close(connection, reason);
    // An upgrade closes a TLS client as cleanly as a link: its notice, then the goodbye.
    bool clean = connection->kind == CONNECTION_LINK || reason == CLOSE_UPGRADE;
    if (clean) {
        last_try(&connection->client, dead);
        last_try(&connection->server, dead);
    }
    if (refusal_links_watched > 0)
        refusal_watch_closed(half_socket(&connection->server), dead == &connection->server);
    ident_forget(half_socket(&connection->server));
    half_close(&connection->server, clean && dead != &connection->server);
    half_close(&connection->client, clean && dead != &connection->client);
    if (connection->kind == CONNECTION_CLIENT) pace_forget_client(client_of(connection));
    retire_connection(connection);
}

void close_server_half(ClientConn* client) {
    if (refusal_links_watched > 0) refusal_watch_closed(half_socket(&client->conn.server), false);
    ident_forget(half_socket(&client->conn.server));
    half_close(&client->conn.server, false);
}

void close_unadmitted(int socket) { net_close(socket); }

void retire_connection(Connection* connection) {
    if (connection->closing) return;
    if (connection->kind == CONNECTION_CLIENT) {
        ClientConn* client = client_of(connection);
        release_unregistered(client);
        release_handshake(client);
        if (client->session != nullptr) client_protocol->forget_session(client);
    }
    unlist_connection(connection);
}

template <typename Record> static void close_list(Record* first) {
    while (first != nullptr) {
        Record* next = first->next;
        close_connection(&first->conn, CLOSE_SHUTDOWN);
        first = next;
    }
}

void close_every_connection() {
    close_list(ClientList.next);
    close_list(LinkList.next);
}
