#include "core/relay.h"

#include "startup/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

static short side_interest(const PendingBytes* outgoing, const PendingBytes* incoming) {
    short interest = 0;
    if (incoming->length == 0) interest |= WANT_READ;
    if (outgoing->length > 0) interest |= WANT_WRITE;
    return interest;
}

short client_side_interest(const RelayLink* link) {
    return side_interest(&link->to_client, &link->to_server);
}

short server_side_interest(const RelayLink* link) {
    return side_interest(&link->to_server, &link->to_client);
}

// Sends what is held; false when the destination failed.
static bool flush_pending(int destination, PendingBytes* pending) {
    while (pending->length > 0) {
        ssize_t sent = net_send(destination, pending->data + pending->offset,
                                static_cast<size_t>(pending->length));
        if (sent == NET_AGAIN) return true;
        if (sent <= 0) return false;
        pending->offset += static_cast<int32_t>(sent);
        pending->length -= static_cast<int32_t>(sent);
    }
    pending->offset = 0;
    return true;
}

static void hold_pending(PendingBytes* pending, const char* bytes, ssize_t length) {
    pending->offset = 0;
    pending->length = static_cast<int32_t>(length);
    for (ssize_t i = 0; i < length; ++i)
        pending->data[i] = bytes[i];
}

// One direction of a link; returns the socket found dead, or NO_SOCKET.
static int relay_direction(int source, int destination, PendingBytes* pending, ReadSet* set) {
    if (pending->length > 0) {
        if (socket_writable(set, destination) && !flush_pending(destination, pending))
            return destination;
        return NO_SOCKET;
    }
    if (!socket_readable(set, source)) return NO_SOCKET;
    ssize_t received = net_recv(source, receive_buffer, RELAY_CHUNK);
    if (received == NET_AGAIN) return NO_SOCKET;
    if (received <= 0) return source;
    ssize_t sent = net_send(destination, receive_buffer, static_cast<size_t>(received));
    if (sent == NET_AGAIN) sent = 0;
    if (sent < 0) return destination;
    if (sent < received) hold_pending(pending, receive_buffer + sent, received - sent);
    return NO_SOCKET;
}

int relay_links(RelayLink* first, ReadSet* set) {
    for (RelayLink* link = first; link != nullptr; link = link->next) {
        int dead = relay_direction(link->client_socket, link->server_socket, &link->to_server, set);
        if (dead != NO_SOCKET) return dead;
        dead = relay_direction(link->server_socket, link->client_socket, &link->to_client, set);
        if (dead != NO_SOCKET) return dead;
    }
    return NO_SOCKET;
}

// Bytes still held for the side that survives get one last chance to leave.
static void flush_before_teardown(RelayLink* link, int dead) {
    if (dead == link->server_socket)
        flush_pending(link->client_socket, &link->to_client);
    else
        flush_pending(link->server_socket, &link->to_server);
}

void relay_step(ReadSet* set) {
    int dead = relay_links(LinkList.next, set);
    if (dead == NO_SOCKET) return;
    int partner = partner_socket(LinkList.next, dead);
    RelayLink* link = find_link(LinkList.next, dead);
    format_bounded(log_buffer, sizeof log_buffer, "connection closed on %s@%s", link->nick,
                   link->host);
    log_event(proxy_config, log_buffer);
    flush_before_teardown(link, dead);
    net_close(dead);
    net_close(partner);
    remove_link(&LinkList, dead);
}
