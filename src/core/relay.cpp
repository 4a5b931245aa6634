#include "core/relay.h"

#include "core/teardown.h"
#include "util/buffers.h"
#include "util/net.h"

#include <cstdlib>
#include <cstring>

int stall_deadline_ms = STALL_DEADLINE_MS;

static uint32_t side_interest(const PendingBytes* outgoing, const PendingBytes* incoming) {
    uint32_t interest = 0;
    if (incoming == nullptr) interest |= WANT_READ;
    if (outgoing != nullptr) interest |= WANT_WRITE;
    return interest;
}

uint32_t client_side_interest(const RelayLink* link) {
    return side_interest(link->to_client, link->to_server);
}

uint32_t server_side_interest(const RelayLink* link) {
    return side_interest(link->to_server, link->to_client);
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
static bool flush_held(int destination, PendingBytes** held) {
    PendingBytes* pending = *held;
    ssize_t sent = net_send(destination, pending->data + pending->offset,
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
static int pass_on(RelayLink* link, int destination, PendingBytes** held, const char* bytes,
                   ssize_t length) {
    ssize_t sent = net_send(destination, bytes, static_cast<size_t>(length));
    if (sent == NET_AGAIN) sent = 0;
    if (sent < 0) return destination;
    if (sent < length && !hold_bytes(link, held, bytes + sent, length - sent)) return destination;
    return NO_SOCKET;
}

// One direction of a link, at most one chunk; returns the socket found dead, or NO_SOCKET.
static int relay_direction(RelayLink* link, int source, uint32_t source_ready, int destination,
                           uint32_t destination_ready, PendingBytes** held) {
    // A hung-up socket is tried as if ready: the send or receive tells what is left.
    if (*held != nullptr) {
        if ((destination_ready & (WANT_WRITE | READY_HUNG_UP)) && !flush_held(destination, held))
            return destination;
        return NO_SOCKET;
    }
    if ((source_ready & (WANT_READ | READY_HUNG_UP)) == 0) return NO_SOCKET;
    ssize_t received = net_recv(source, receive_buffer, RELAY_CHUNK);
    if (received == NET_AGAIN) return NO_SOCKET;
    if (received <= 0) return source;
    return pass_on(link, destination, held, receive_buffer, received);
}

static void update_interest(RelayLink* link) {
    loop_watch(&link->client_watch, client_side_interest(link));
    loop_watch(&link->server_watch, server_side_interest(link));
}

// Both sockets' events of the turn are served together, client to server first.
static void link_ready(Watch* watch) {
    auto* link = static_cast<RelayLink*>(watch->owner);
    uint32_t client_ready = link->client_watch.fired;
    uint32_t server_ready = link->server_watch.fired;
    link->client_watch.fired = link->server_watch.fired = 0;
    // A reset ends the link at once, also while that socket's direction is held.
    int dead = (client_ready & READY_ERROR)   ? link->client_socket
               : (server_ready & READY_ERROR) ? link->server_socket
                                              : NO_SOCKET;
    if (dead == NO_SOCKET)
        dead = relay_direction(link, link->client_socket, client_ready, link->server_socket,
                               server_ready, &link->to_server);
    if (dead == NO_SOCKET)
        dead = relay_direction(link, link->server_socket, server_ready, link->client_socket,
                               client_ready, &link->to_client);
    if (dead != NO_SOCKET) {
        close_link(link, dead, LINK_CLOSED_LOG);
        return;
    }
    update_interest(link);
}

bool start_link(RelayLink* link, const char* early, int early_length) {
    watch_init(&link->client_watch, link->client_socket, ORDER_LINK, link_ready, link);
    watch_init(&link->server_watch, link->server_socket, ORDER_LINK, link_ready, link);
    if (early_length > 0 &&
        pass_on(link, link->server_socket, &link->to_server, early, early_length) != NO_SOCKET)
        return false;
    update_interest(link);
    return true;
}

void relay_last_try(RelayLink* link, int dead) {
    if (link->to_client != nullptr && dead != link->client_socket)
        flush_held(link->client_socket, &link->to_client);
    if (link->to_server != nullptr && dead != link->server_socket)
        flush_held(link->server_socket, &link->to_server);
}
