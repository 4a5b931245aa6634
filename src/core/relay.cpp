// SPDX-License-Identifier: MIT
#include "core/relay.h"

#include "core/client_protocol.h"
#include "core/connect_pace.h"
#include "core/metric_counters.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstring>

int stall_deadline_ms = STALL_DEADLINE_MS;

uint32_t half_interest(const Half* half, const Half* peer) {
    uint32_t interest = 0;
    if (peer->held == nullptr) interest |= half_receive_waits(half);
    if (half->held != nullptr) interest |= half_send_waits(half);
    return interest;
}

static void link_stalled(Timer* timer) {
    close_connection(owner_connection(timer->owner), CLOSE_LINK_ENDED);
}

// Held bytes that make no progress for the stall deadline end the link.
static void arm_stall(RelayLink* link, Half* half) {
    if (half->held == nullptr) return;
    timer_init(&half->held->stall, link_stalled, &link->conn);
    timer_arm(&half->held->stall, stall_deadline_ms);
}

// Sends bytes on, holding what does not fit; false when the destination failed.
// Bytes held anew start the stall deadline.
static bool pass_on(RelayLink* link, Half* destination, const char* bytes, ssize_t length) {
    bool was_held = destination->held != nullptr;
    if (half_send_or_hold(destination, bytes, length) != HALF_SENT) return false;
    if (!was_held) arm_stall(link, destination);
    return true;
}

// Sends what is held for the destination; progress moves its stall deadline on.
static bool flush_to(Half* destination) {
    int32_t before = destination->held->length;
    if (!half_flush(destination)) return false;
    if (destination->held != nullptr && destination->held->length < before)
        timer_arm(&destination->held->stall, stall_deadline_ms);
    return true;
}

// What the filter gives of the server's bytes towards a negotiated client.
static char filtered[RELAY_CHUNK];

static ServerLineFilter* filter_of(RelayLink* link, const Half* source) {
    return source == &link->conn.server && link->filter.active ? &link->filter : nullptr;
}

// One direction of a link, at most one chunk; the half found dead, or nullptr. A
// hung-up socket is tried as if ready: the call tells what is left.
static Half* relay_direction(RelayLink* link, Half* source, Half* destination) {
    if (destination->held != nullptr) {
        uint32_t can_send = half_send_waits(destination) | READY_HUNG_UP;
        if ((destination->watch.fired & can_send) && !flush_to(destination)) return destination;
        return nullptr;
    }
    if ((source->watch.fired & (half_receive_waits(source) | READY_HUNG_UP)) == 0) return nullptr;
    ServerLineFilter* filter = filter_of(link, source);
    int room = RELAY_CHUNK - (filter != nullptr ? server_filter_backlog(filter) : 0);
    ssize_t received = half_recv(source, receive_buffer, static_cast<size_t>(room));
    if (received == NET_AGAIN) return nullptr;
    if (received <= 0) return source;
    if (refusal_watches > 0 && source == &link->conn.server)
        refusal_watch_bytes(half_socket(source), receive_buffer, received);
    count_metric(source == &link->conn.client ? METRIC_BYTES_TO_SERVER : METRIC_BYTES_TO_CLIENT,
                 static_cast<uint64_t>(received));
    if (received == RELAY_CHUNK) half_stream_flows(destination);
    const char* bytes = receive_buffer;
    if (filter != nullptr) {
        received = client_protocol->filter_server_bytes(filter, receive_buffer,
                                                        static_cast<int>(received), filtered);
        bytes = filtered;
        if (received == 0) return nullptr;
    }
    return pass_on(link, destination, bytes, received) ? nullptr : destination;
}

// A half reads while nothing waits for its peer.
static void update_interest(RelayLink* link) {
    Half* client = &link->conn.client;
    Half* server = &link->conn.server;
    half_watch(client, half_interest(client, server), server->held == nullptr);
    half_watch(server, half_interest(server, client), client->held == nullptr);
}

// Both halves' events of the turn are served together, client to server first.
static void link_ready(Watch* watch) {
    RelayLink* link = owner_link(watch->owner);
    Half* client = &link->conn.client;
    Half* server = &link->conn.server;
    // A reset ends the link at once, also while that socket's direction is held.
    Half* dead = (client->watch.fired & READY_ERROR)   ? client
                 : (server->watch.fired & READY_ERROR) ? server
                                                       : nullptr;
    if (dead == nullptr) dead = relay_direction(link, client, server);
    if (dead == nullptr) dead = relay_direction(link, server, client);
    if (dead != nullptr) {
        close_connection(&link->conn, CLOSE_LINK_ENDED, dead);
        return;
    }
    update_interest(link);
}

bool start_link(RelayLink* link, const char* early, int early_length, const char* to_client,
                int to_client_length) {
    Half* client = &link->conn.client;
    Half* server = &link->conn.server;
    client->watch.on_ready = server->watch.on_ready = link_ready;
    client->watch.owner = server->watch.owner = &link->conn;
    client->watch.order = server->watch.order = ORDER_LINK;
    client->watch.paired = &server->watch;
    server->watch.paired = &client->watch;
    arm_stall(link, client);
    arm_stall(link, server);
    if (early_length > 0 && !pass_on(link, server, early, early_length)) return false;
    if (to_client_length > 0 && !pass_on(link, client, to_client, to_client_length)) return false;
    update_interest(link);
    return true;
}

static void log_link(const ClientConn* client) {
    format_bounded(log_buffer, sizeof log_buffer, "Conn to %s from %s@%s", client->command->text,
                   client_protocol->session_nick(client), client->peer_host);
    log_event(proxy_config, log_buffer);
}

void announce_link_made(ClientConn* client) {
    log_link(client);
    client_protocol->announce_link(client);
}

// The server's bytes read before the link, through the filter a chunk at a time.
static int filter_all(ServerLineFilter* filter, const char* bytes, int length, char* out) {
    int written = 0;
    for (int at = 0; at < length;) {
        int piece = RELAY_CHUNK - server_filter_backlog(filter);
        if (piece > length - at) piece = length - at;
        int given = client_protocol->filter_server_bytes(filter, bytes + at, piece, filtered);
        memcpy(out + written, filtered, static_cast<size_t>(given));
        written += given;
        at += piece;
    }
    return written;
}

void join_halves(ClientConn* client, const char* to_client, int to_client_length) {
    RelayLink* link = client->conn.closing ? nullptr : append_link(&LinkList);
    if (link == nullptr) {
        close_connection(&client->conn, CLOSE_NO_MEMORY);
        return;
    }
    copy_bounded(link->nick, client_protocol->session_nick(client), sizeof link->nick);
    copy_bounded(link->host, client->peer_host, sizeof link->host);
    // A client that negotiated is read for the server's capability lists from now on.
    link->filter.active = client->phase != nullptr;
    char cleaned[SERVER_LINE_LIMIT];
    if (link->filter.active && to_client_length > 0) {
        to_client_length = filter_all(&link->filter, to_client, to_client_length, cleaned);
        to_client = cleaned;
    }
    half_move(&link->conn.client, &client->conn.client, link_ready, &link->conn);
    half_move(&link->conn.server, &client->conn.server, link_ready, &link->conn);
    const PendingBytes* early = client->unread;
    bool started = early == nullptr ? start_link(link, nullptr, 0, to_client, to_client_length)
                                    : start_link(link, early->data + early->offset, early->length,
                                                 to_client, to_client_length);
    retire_connection(&client->conn);
    if (!started) close_connection(&link->conn, CLOSE_LINK_ENDED, &link->conn.server);
}
