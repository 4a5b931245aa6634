// SPDX-License-Identifier: MIT
// Proxy records over local socket pairs, for tests that drive the loop by hand.
// One end of each pair goes into a record (the proxy's lists own and close it);
// the other end stays with the test as a Peer.
#pragma once
#include "core/client_intake.h"
#include "core/lists.h"
#include "core/relay.h"
#include "protocol/protocol.h"
#include "support/fixtures.h"
#include "util/bounded.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

inline int pair_for_test(Peer* test_end) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return -1;
    }
    *test_end = Peer(ends[1]);
    return ends[0];
}

inline ClientConn* add_pair_client(Peer* test_end, uint32_t flags = 0) {
    use_protocol(&client_line_protocol);
    ClientConn* client = append_client(&ClientList);
    half_attach(&client->conn.client, pair_for_test(test_end), ORDER_CLIENT, nullptr,
                &client->conn);
    session_of(client)->flags = flags;
    line_buffer_reset(&client->input);
    client_start_reading(client);
    return client;
}

// A link record over two sockets the test made.
inline RelayLink* add_link_of(int client_socket, int server_socket, const char* nick,
                              const char* host) {
    RelayLink* link = append_link(&LinkList);
    half_attach(&link->conn.client, client_socket, ORDER_LINK, nullptr, &link->conn);
    half_attach(&link->conn.server, server_socket, ORDER_LINK, nullptr, &link->conn);
    copy_bounded(link->nick, nick, sizeof link->nick);
    copy_bounded(link->host, host, sizeof link->host);
    start_link(link, nullptr, 0);
    return link;
}

inline RelayLink* add_pair_link(Peer* client_end, Peer* server_end, const char* nick = "joe",
                                const char* host = "localhost") {
    int client_socket = pair_for_test(client_end);
    int server_socket = pair_for_test(server_end);
    return add_link_of(client_socket, server_socket, nick, host);
}

template <typename Record> unsigned records_from(const Record* first) {
    unsigned count = 0;
    for (; first != nullptr; first = first->next)
        ++count;
    return count;
}
inline unsigned client_count() { return records_from(ClientList.next); }
inline unsigned link_count() { return records_from(LinkList.next); }
