// SPDX-License-Identifier: MIT
#include "core/connector.h"
#include "core/failure_texts.h"
#include "support/records.h"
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

// A registered client of the proxy asks for the server from the vhost (none when
// nullptr); the notice that follows "Making reality" tells the outcome.
std::string conn_from(InProcessProxy& proxy, Peer& client, const char* vhost, unsigned port) {
    std::string lines = vhost != nullptr ? std::string("VIP ") + vhost + "\r\n" : "VN\r\n";
    client.send_all(lines + "CONN 127.0.0.1 " + std::to_string(port) + "\r\n");
    proxy.next_line(client); // the vhost's notice
    proxy.next_line(client); // Making reality through ...
    return proxy.next_line(client);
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
        InProcessProxy proxy;
        Peer client = register_client(proxy, "joe");
        const char* vhost = c.vhost != nullptr && c.vhost[0] == '\0' ? nullptr : c.vhost;
        EXPECT_EQ(conn_from(proxy, client, vhost, upstream.port),
                  notice("joe", "Suceeded connection"));
        ASSERT_EQ(link_count(), 1u);
        int socket = link_server_socket(LinkList.next);
        EXPECT_TRUE(socket_is_open(socket));
        EXPECT_EQ(peer_text(socket), "127.0.0.1");
        Peer server = upstream.accept_one();
        ASSERT_GE(server.socket, 0);
        EXPECT_EQ(peer_text(server.socket), c.seen_from);
        // The accepted connection is the one linked, not some other.
        EXPECT_EQ(peer_port(server.socket), net_local_port(socket));
    }
}

// A failure gives its notice, reaches no listener and leaves no descriptor open.
TEST(Connector, FailuresGiveTheirNoticeAndKeepNoSocket) {
    const char* bind_failed = "Failed Connection (Supplied Vhost is not on this system)";
    struct Case {
        const char* name;
        const char* vhost;
        bool to_listener; // the port asked is the listener's, else an unused one
        unsigned port_offset;
        const char* notice;
    };
    const Case cases[] = {
        // The bind fails before anything is sent anywhere.
        {"vhost not on this machine", "198.51.100.7", true, 0, bind_failed},
        {"refused port", nullptr, false, 0, "Failed Connection"},
        // Cut to 16 bits these would be the listener's own port.
        {"port above 65535", nullptr, true, 65536, "Failed Connection"},
        // A foreign vhost is told as such, whatever the port.
        {"foreign vhost and port above 65535", "198.51.100.7", true, 65536, bind_failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener upstream;
        InProcessProxy proxy;
        Peer client = register_client(proxy, "joe");
        unsigned port = (c.to_listener ? upstream.port : free_port()) + c.port_offset;
        int before = open_descriptors();
        EXPECT_EQ(conn_from(proxy, client, c.vhost, port), notice("joe", c.notice));
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_EQ(client_count(), 1u);
        // The connect has settled: a connection it made would be queued already.
        Peer server = upstream.accept_one(100ms);
        EXPECT_LT(server.socket, 0);
    }
}

// Every kind of failure has its own words: one without a row would be logged
// and told as a plain failed connect.
TEST(FailureTexts, EveryKindHasItsRowAndTheSystemSaysWhyAConnectFailed) {
    for (int kind = UPSTREAM_UNRESOLVED; kind <= UPSTREAM_QUEUE_FULL; ++kind) {
        const FailureText* text = failure_text(static_cast<UpstreamFailure>(kind));
        EXPECT_EQ(text->kind, kind);
        EXPECT_NE(text->log, nullptr);
    }
    ConnectFailure refused{};
    refused.kind = UPSTREAM_FAILED;
    EXPECT_STREQ(failure_detail(&refused), "connect failed");
    refused.error = ECONNREFUSED;
    EXPECT_STREQ(failure_detail(&refused), strerror(ECONNREFUSED));
    ConnectFailure tls{};
    tls.kind = UPSTREAM_TLS_FAILED;
    copy_bounded(tls.reason, "certificate not trusted", sizeof tls.reason);
    EXPECT_STREQ(failure_detail(&tls), "certificate not trusted");
}
