// SPDX-License-Identifier: MIT
#include "core/connector.h"
#include "support/fixtures.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

unsigned peer_port(int socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return 0;
    return ntohs(peer.sin_port);
}

int open_descriptors() { return process_descriptor_count(getpid()); }

// Binds and connects as CONN does, waiting for the connect to settle; the socket,
// or the UPSTREAM_ code.
int connect_from(const char* local, const char* server, unsigned port) {
    NetAddress from = address_from(local);
    NetAddress to = address_from(server);
    int socket = upstream_socket(to.family, &from);
    if (socket < 0) return socket;
    int result = upstream_connect(socket, &to, port);
    if (result == 0) {
        pollfd entry{socket, POLLOUT, 0};
        poll(&entry, 1, 3000);
        result = upstream_connected(socket);
    }
    if (result == 0) return socket;
    net_close(socket);
    return result;
}

} // namespace

// Each connection reaches the listener, from the vhost's address when one is usable.
TEST(Connector, ConnectsFromTheChosenLocalAddress) {
    struct Case {
        const char* name;
        const char* vhost;
        const char* server;
        const char* seen_from;
    };
    const Case cases[] = {
        {"no vhost", nullptr, "127.0.0.1", "127.0.0.1"},
        {"empty vhost", "", "127.0.0.1", "127.0.0.1"},
        {"vhost 127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.2"},
        {"vhost 127.0.0.3", "127.0.0.3", "127.0.0.1", "127.0.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener upstream;
        int socket = connect_from(c.vhost, c.server, upstream.port);
        ASSERT_GE(socket, 0);
        EXPECT_TRUE(socket_is_open(socket));
        EXPECT_EQ(peer_text(socket), "127.0.0.1");
        Peer server = upstream.accept_one();
        ASSERT_GE(server.socket, 0);
        EXPECT_EQ(peer_text(server.socket), c.seen_from);
        // The accepted connection is the one returned, not some other.
        EXPECT_EQ(peer_port(server.socket), net_local_port(socket));
        net_close(socket);
        EXPECT_TRUE(wait_closed_blocking(server));
    }
}

// A failure gives its code, reaches no listener and leaves no descriptor open.
TEST(Connector, FailuresGiveTheirCodeAndKeepNoSocket) {
    struct Case {
        const char* name;
        const char* vhost;
        const char* server;
        bool to_listener; // the port asked is the listener's, else an unused one
        unsigned port_offset;
        int result; // 0: any negative result
    };
    const Case cases[] = {
        // The bind fails before anything is sent anywhere.
        {"vhost not on this machine", "198.51.100.7", "127.0.0.1", true, 0, UPSTREAM_BIND_FAILED},
        {"refused port", nullptr, "127.0.0.1", false, 0, UPSTREAM_FAILED},
        // Cut to 16 bits these would be the listener's own port.
        {"port above 65535", nullptr, "127.0.0.1", true, 65536, UPSTREAM_FAILED},
        {"port far above 65535", nullptr, "127.0.0.1", true, 0xffff0000u, UPSTREAM_FAILED},
        // A foreign vhost is told as such, whatever the port.
        {"foreign vhost and port above 65535", "198.51.100.7", "127.0.0.1", true, 65536,
         UPSTREAM_BIND_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener upstream;
        unsigned port = (c.to_listener ? upstream.port : free_port()) + c.port_offset;
        int before = open_descriptors();
        int result = connect_from(c.vhost, c.server, port);
        if (c.result == 0)
            EXPECT_LT(result, 0);
        else
            EXPECT_EQ(result, c.result);
        EXPECT_EQ(open_descriptors(), before);
        // The connect has settled: a connection it made would be queued already.
        Peer server = upstream.accept_one(100ms);
        EXPECT_LT(server.socket, 0);
    }
}
