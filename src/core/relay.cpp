#include "core/relay.h"

#include "core/teardown.h"
#include "util/buffers.h"
#include "util/net.h"

#include <cstdlib>
#include <cstring>

int stall_deadline_ms = STALL_DEADLINE_MS;

// One side of a link as the relay sees it: its socket, its TLS session if any,
// and what the turn found ready on it.
struct Side {
    int socket;
    TlsSession* tls;
    uint32_t ready;
};

static uint32_t receive_waits(const TlsSession* tls) {
    return tls != nullptr ? tls_receive_waits_for(tls) : WANT_READ;
}

static uint32_t send_waits(const TlsSession* tls) {
    return tls != nullptr ? tls_send_waits_for(tls) : WANT_WRITE;
}

static uint32_t side_interest(const TlsSession* tls, const PendingBytes* outgoing,
                              const PendingBytes* incoming) {
    uint32_t interest = 0;
    if (incoming == nullptr) interest |= receive_waits(tls);
    if (outgoing != nullptr) interest |= send_waits(tls);
    return interest;
}

uint32_t client_side_interest(const RelayLink* link) {
    return side_interest(link->client_tls, link->to_client, link->to_server);
}

uint32_t server_side_interest(const RelayLink* link) {
    return side_interest(link->server_tls, link->to_server, link->to_client);
}

static ssize_t side_recv(const Side* side, void* bytes, size_t length) {
    return side->tls != nullptr ? tls_recv(side->tls, bytes, length)
                                : net_recv(side->socket, bytes, length);
}

static ssize_t side_send(const Side* side, const void* bytes, size_t length) {
    return side->tls != nullptr ? tls_send(side->tls, bytes, length)
                                : net_send(side->socket, bytes, length);
}

static void link_stalled(Timer* timer) {
    close_link(static_cast<RelayLink*>(timer->owner), NO_SOCKET, LINK_CLOSED_LOG);
}

// Keeps what the destination could not take; false when there is no memory for it.
static bool hold_bytes(RelayLink* link, PendingBytes** held, const char* bytes, ssize_t length) {
    auto* pending = static_cast<PendingBytes*>(malloc(sizeof(PendingBytes)));
    if (pending == nullptr) return false;
    pending->offset = 0;
    pending->length = static_cast<int32_t>(length);
    memcpy(pending->data, bytes, static_cast<size_t>(length));
    timer_init(&pending->stall, link_stalled, link);
    timer_arm(&pending->stall, stall_deadline_ms);
    *held = pending;
    return true;
}

// Sends what is held; false when the destination failed. Progress moves the
// stall deadline; all sent frees the buffer.
static bool flush_held(const Side* destination, PendingBytes** held) {
    PendingBytes* pending = *held;
    ssize_t sent = side_send(destination, pending->data + pending->offset,
                             static_cast<size_t>(pending->length));
    if (sent == NET_AGAIN) return true;
    if (sent <= 0) return false;
    pending->offset += static_cast<int32_t>(sent);
    pending->length -= static_cast<int32_t>(sent);
    if (pending->length > 0) {
        timer_arm(&pending->stall, stall_deadline_ms);
        return true;
    }
    timer_cancel(&pending->stall);
    free(pending);
    *held = nullptr;
    return true;
}

// Sends bytes on, holding what does not fit; the socket found dead, or NO_SOCKET.
static int pass_on(RelayLink* link, const Side* destination, PendingBytes** held, const char* bytes,
                   ssize_t length) {
    ssize_t sent = side_send(destination, bytes, static_cast<size_t>(length));
    if (sent == NET_AGAIN) sent = 0;
    if (sent < 0) return destination->socket;
    if (sent < length && !hold_bytes(link, held, bytes + sent, length - sent))
        return destination->socket;
    return NO_SOCKET;
}

// One direction of a link, at most one chunk; returns the socket found dead, or
// NO_SOCKET. A hung-up socket is tried as if ready: the call tells what is left.
static int relay_direction(RelayLink* link, const Side* source, const Side* destination,
                           PendingBytes** held) {
    if (*held != nullptr) {
        uint32_t can_send = send_waits(destination->tls) | READY_HUNG_UP;
        if ((destination->ready & can_send) && !flush_held(destination, held))
            return destination->socket;
        return NO_SOCKET;
    }
    if ((source->ready & (receive_waits(source->tls) | READY_HUNG_UP)) == 0) return NO_SOCKET;
    ssize_t received = side_recv(source, receive_buffer, RELAY_CHUNK);
    if (received == NET_AGAIN) return NO_SOCKET;
    if (received <= 0) return source->socket;
    return pass_on(link, destination, held, receive_buffer, received);
}

// Bytes a TLS session has already taken from its socket are not told of again.
static void serve_buffered(Watch* watch, const TlsSession* tls, const PendingBytes* incoming) {
    if (tls != nullptr && incoming == nullptr && tls_has_buffered(tls))
        loop_ready_again(watch, WANT_READ);
}

static void update_interest(RelayLink* link) {
    loop_watch(&link->client_watch, client_side_interest(link));
    loop_watch(&link->server_watch, server_side_interest(link));
    serve_buffered(&link->client_watch, link->client_tls, link->to_server);
    serve_buffered(&link->server_watch, link->server_tls, link->to_client);
}

// Both sockets' events of the turn are served together, client to server first.
static void link_ready(Watch* watch) {
    auto* link = static_cast<RelayLink*>(watch->owner);
    Side client = {link->client_socket, link->client_tls, link->client_watch.fired};
    Side server = {link->server_socket, link->server_tls, link->server_watch.fired};
    link->client_watch.fired = link->server_watch.fired = 0;
    // A reset ends the link at once, also while that socket's direction is held.
    int dead = (client.ready & READY_ERROR)   ? client.socket
               : (server.ready & READY_ERROR) ? server.socket
                                              : NO_SOCKET;
    if (dead == NO_SOCKET) dead = relay_direction(link, &client, &server, &link->to_server);
    if (dead == NO_SOCKET) dead = relay_direction(link, &server, &client, &link->to_client);
    if (dead != NO_SOCKET) {
        close_link(link, dead, LINK_CLOSED_LOG);
        return;
    }
    update_interest(link);
}

bool start_link(RelayLink* link, const char* early, int early_length,
                PendingBytes* unsent_to_client) {
    watch_init(&link->client_watch, link->client_socket, ORDER_LINK, link_ready, link);
    watch_init(&link->server_watch, link->server_socket, ORDER_LINK, link_ready, link);
    if (unsent_to_client != nullptr) {
        timer_init(&unsent_to_client->stall, link_stalled, link);
        timer_arm(&unsent_to_client->stall, stall_deadline_ms);
        link->to_client = unsent_to_client;
    }
    Side server = {link->server_socket, link->server_tls, 0};
    if (early_length > 0 &&
        pass_on(link, &server, &link->to_server, early, early_length) != NO_SOCKET)
        return false;
    update_interest(link);
    return true;
}

void relay_last_try(RelayLink* link, int dead) {
    Side client = {link->client_socket, link->client_tls, 0};
    Side server = {link->server_socket, link->server_tls, 0};
    if (link->to_client != nullptr && dead != link->client_socket)
        flush_held(&client, &link->to_client);
    if (link->to_server != nullptr && dead != link->server_socket)
        flush_held(&server, &link->to_server);
    if (dead != link->client_socket) tls_say_goodbye(link->client_tls);
    if (dead != link->server_socket) tls_say_goodbye(link->server_tls);
}
