// SPDX-License-Identifier: MIT
#include "core/event_loop.h"
#include "core/relay.h"
#include "support/fixtures.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes of every value, line ends and zero bytes among them, in an order that
// differs per direction.
std::string payload(size_t size, unsigned salt) {
    // The explicit length keeps the zero bytes, where a plain C string would end at the first one.
    // It also means the result is never shorter than six bytes.
    std::string bytes("\r\n\0\r\0\n", 6);
    // 131 is odd, so any 256 values of i that share the same i / 256 produce every byte value
    // once. The i / 256 term shifts the next block by one: with salt 0, i = 0 gives 0 and i = 256
    // gives 1. A lost or repeated block of 256 bytes therefore shows up in the comparison.
    for (size_t i = 0; bytes.size() < size; ++i)
        bytes.push_back(static_cast<char>((i * 131 + i / 256 + salt) & 0xFF));
    return bytes;
}

// Sends what the socket takes without waiting; returns the new offset.
size_t push_some(const Peer& peer, const std::string& bytes, size_t offset) {
    while (offset < bytes.size()) {
        // The test and the proxy share a thread, so a send that waited for room would wait for a
        // proxy that is not running. MSG_NOSIGNAL turns a closed peer into an error return instead
        // of a SIGPIPE.
        ssize_t sent = send(peer.socket, bytes.data() + offset, bytes.size() - offset,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) break;
        offset += static_cast<size_t>(sent);
    }
    return offset;
}

// Builds a link over real TCP connections, which the reset cases need. The listener serves just to
// make the two pairs and goes out of scope on return.
RelayLink* add_tcp_link(Peer* client_end, Peer* server_end, const char* nick, const char* host) {
    Listener listener;
    int client_socket = tcp_pair(listener, client_end);
    int server_socket = tcp_pair(listener, server_end);
    return add_link_of(client_socket, server_socket, nick, host);
}

} // namespace

TEST(Relay, CopiesEveryByteValueBothWaysUnchangedAtMostOneChunkPerTurn) {
    InProcessProxy proxy;
    Peer client, server;
    add_pair_link(&client, &server);
    // The different salts make the two streams differ, so bytes sent back the wrong way would not
    // compare equal.
    const std::string up = payload(512 * 1024, 0), down = payload(512 * 1024, 77);
    size_t up_sent = 0, down_sent = 0;
    size_t most_per_turn = 0;

    bool done = wait_until(
        [&] {
            up_sent = push_some(client, up, up_sent);
            down_sent = push_some(server, down, down_sent);
            // The sizes are taken before the turn, and both ends are drained after it, so the
            // growth is what that turn delivered.
            size_t up_before = server.pending.size(), down_before = client.pending.size();
            proxy.turn(5ms);
            server.poll_input();
            client.poll_input();
            most_per_turn = std::max({most_per_turn, server.pending.size() - up_before,
                                      client.pending.size() - down_before});
            return server.pending.size() >= up.size() && client.pending.size() >= down.size();
        },
        60000ms);
    ASSERT_TRUE(done) << "up " << server.pending.size() << " down " << client.pending.size();
    // Compared inside EXPECT_TRUE, so a mismatch does not print half a megabyte of bytes.
    EXPECT_TRUE(server.pending == up);
    EXPECT_TRUE(client.pending == down);
    EXPECT_LE(most_per_turn, size_t{RELAY_CHUNK});
}

// All input is queued before the first turn, so after turn n a side has n chunks or its whole
// payload, whichever is smaller. Six turns have to carry 5000 bytes, so the test needs a
// RELAY_CHUNK of at least 834.
TEST(Relay, EachTurnMovesAtMostOneChunkPerDirection) {
    InProcessProxy proxy;
    Peer client, server;
    add_pair_link(&client, &server);
    const std::string up = payload(5000, 1), down = payload(3000, 2);
    ASSERT_TRUE(client.send_all(up));
    ASSERT_TRUE(server.send_all(down));

    for (size_t turn = 1; turn <= 6; ++turn) {
        proxy.turn(20ms);
        server.poll_input();
        client.poll_input();
        EXPECT_EQ(server.pending.size(), std::min(turn * RELAY_CHUNK, up.size())) << turn;
        EXPECT_EQ(client.pending.size(), std::min(turn * RELAY_CHUNK, down.size())) << turn;
    }
    EXPECT_TRUE(server.pending == up);
    EXPECT_TRUE(client.pending == down);
}

TEST(Relay, HeldBytesWaitForASlowReaderWhileTheOtherDirectionFlows) {
    InProcessProxy proxy;
    Peer client, server;
    RelayLink* link = add_pair_link(&client, &server);
    const std::string down = payload(1024 * 1024, 5);
    size_t sent = 0;

    // The client reads nothing until the proxy has to hold bytes for it.
    ASSERT_TRUE(proxy.pump_until([&] {
        sent = push_some(server, down, sent);
        return link->conn.client.held != nullptr;
    }));
    // While bytes are held for the client, the proxy must not ask to read from the server.
    // Otherwise the held data would grow with whatever the server sends.
    EXPECT_EQ(half_interest(&link->conn.server, &link->conn.client) & WANT_READ, 0u);

    ASSERT_TRUE(client.send_all("PING :still here\r\n"));
    EXPECT_EQ(proxy.next_line(server), "PING :still here\r\n");

    // Now the client reads, so the held bytes drain and the rest of the stream follows. The final
    // comparison shows that nothing was lost or reordered around the pause.
    ASSERT_TRUE(proxy.pump_until(
        [&] {
            sent = push_some(server, down, sent);
            client.poll_input();
            return client.pending.size() >= down.size();
        },
        60000ms));
    EXPECT_TRUE(client.pending == down);
    EXPECT_EQ(link_count(), 1u);
}

struct CloseCase {
    const char* name;
    bool server_closes;
    bool reset;
};
// Test output names the case, not its bytes.
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class RelayClose : public testing::TestWithParam<CloseCase> {};

// An orderly close and a reset, from either side, must end the same way: both proxy sockets
// closed, one log line, and nothing written to the surviving side.
TEST_P(RelayClose, TearsTheLinkDownAndLogsIt) {
    InProcessProxy proxy;
    Peer client, server;
    RelayLink* link = add_tcp_link(&client, &server, "alice", "client.host");
    // The descriptors are saved now because the link record is gone by the time they are checked.
    int proxy_client = link_client_socket(link), proxy_server = link_server_socket(link);
    Peer& closing = GetParam().server_closes ? server : client;
    Peer& surviving = GetParam().server_closes ? client : server;

    if (GetParam().reset)
        closing.reset_now();
    else
        closing.close_now();
    ASSERT_TRUE(proxy.pump_until([] { return link_count() == 0; }));
    EXPECT_FALSE(socket_is_open(proxy_client));
    EXPECT_FALSE(socket_is_open(proxy_server));
    EXPECT_EQ(count_of(proxy.log_text(), ": connection closed on alice@client.host\n"), 1u);
    EXPECT_TRUE(wait_closed_blocking(surviving));
    EXPECT_EQ(surviving.pending, "") << "nothing is said about the close";
}

INSTANTIATE_TEST_SUITE_P(Sides, RelayClose,
                         testing::Values(CloseCase{"ClientCloses", false, false},
                                         CloseCase{"ServerCloses", true, false},
                                         CloseCase{"ClientResets", false, true},
                                         CloseCase{"ServerResets", true, true}),
                         case_name);

TEST(Relay, ClientDataReachesTheServerBeforeTheServersCloseTearsDown) {
    InProcessProxy proxy;
    Peer client, server;
    add_pair_link(&client, &server, "bob", "localhost");
    ASSERT_TRUE(client.send_all("QUIT :bye\r\n"));
    // Shutting down only the write side lets the proxy see the server's end of stream while the
    // server can still read. The client's bytes and that end are both waiting when the single turn
    // runs, so the turn must forward the bytes before it tears the link down.
    shutdown(server.socket, SHUT_WR);

    proxy.turn(100ms);
    EXPECT_EQ(link_count(), 0u);
    EXPECT_FALSE(server.poll_input());
    EXPECT_EQ(server.pending, "QUIT :bye\r\n");
    EXPECT_NE(proxy.log_text().find("connection closed on bob@localhost"), std::string::npos);
}

// One link's end holds up no other link: all are served in the same turn.
TEST(Relay, AClientCloseDoesNotHoldUpTheOtherLinks) {
    InProcessProxy proxy;
    Peer first_client, first_server, later_client, later_server;
    add_pair_link(&first_client, &first_server, "first", "localhost");
    add_pair_link(&later_client, &later_server, "later", "localhost");
    first_client.close_now();
    ASSERT_TRUE(later_client.send_all("to server\n"));
    ASSERT_TRUE(later_server.send_all("to client\n"));

    proxy.turn(100ms);
    // Fatal on purpose: the next line dereferences the first link in the list.
    ASSERT_EQ(link_count(), 1u);
    EXPECT_STREQ(LinkList.next->nick, "later");
    EXPECT_EQ(read_line_blocking(later_server, 100ms), "to server\n");
    EXPECT_EQ(read_line_blocking(later_client, 100ms), "to client\n");
    EXPECT_TRUE(wait_closed_blocking(first_server, 100ms));
}

TEST(Relay, TwoLinksClosingTogetherGoInOneTurnEachLoggedOnce) {
    InProcessProxy proxy;
    Peer a_client, a_server, b_client, b_server;
    add_pair_link(&a_client, &a_server, "amy", "one.host");
    add_pair_link(&b_client, &b_server, "ben", "two.host");
    // One link loses its client and the other its server, so the turn meets an end on both sides
    // while it goes through the list.
    a_client.close_now();
    b_server.close_now();

    proxy.turn(100ms);
    EXPECT_EQ(link_count(), 0u);
    std::string log = proxy.log_text();
    EXPECT_EQ(count_of(log, "connection closed on amy@one.host\n"), 1u);
    EXPECT_EQ(count_of(log, "connection closed on ben@two.host\n"), 1u);
    EXPECT_TRUE(wait_closed_blocking(a_server, 100ms));
    EXPECT_TRUE(wait_closed_blocking(b_client, 100ms));
}

TEST(Relay, EverythingTheServerSentBeforeClosingReachesASlowClient) {
    InProcessProxy proxy;
    Peer client, server;
    RelayLink* link = add_pair_link(&client, &server, "slow", "localhost");
    const std::string stream = payload(4 * 1024 * 1024, 9);
    size_t sent = 0;
    // The client reads nothing while the server writes until the proxy holds bytes
    // and the server's socket takes no more; then the server goes.
    ASSERT_TRUE(proxy.pump_until(
        [&] {
            size_t before = sent;
            sent = push_some(server, stream, sent);
            // Both conditions are needed. Held bytes alone could appear while the server's socket
            // still has room; a round in which sent does not move shows that the path is full up
            // to the server.
            return link->conn.client.held != nullptr && sent == before;
        },
        30000ms));
    server.close_now();

    ASSERT_TRUE(proxy.wait_closed(client, 30000ms));
    // Measured against sent, not the stream's length: the server closes with part of the 4 MiB
    // possibly never accepted by its socket. What was accepted has to arrive although the server
    // is already gone.
    EXPECT_EQ(client.pending.size(), sent);
    EXPECT_TRUE(client.pending == stream.substr(0, sent));
    EXPECT_EQ(link_count(), 0u);
    EXPECT_NE(proxy.log_text().find("connection closed on slow@localhost"), std::string::npos);
}
