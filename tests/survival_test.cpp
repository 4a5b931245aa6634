// SPDX-License-Identifier: MIT
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

// Runs the proxy as a child process and checks that it outlives peers that vanish in mid-transfer,
// a client that leaves before its notices are sent, and a stop and continue. Each test starts a
// ProxyProcess, waits until it listens, disturbs it, then has another client get an answer, since
// a process that merely exists may still be hung. Tests that need a relay get both of its ends
// from link_through, which registers a client and sends its CONN to a local Listener.
const char CONFIG[] = "D {port} 0\nS supersecret\nL {dir}/activity.log\n";
const char READY_NOTICE[] = "type /quote conn [server] <port> <pass> to connect";

// With WNOHANG, waitpid gives 0 only while the child runs unchanged. Once it has ended, the first
// call reaps it and returns its pid and later calls return -1, so the answer stays false however
// often it is asked.
bool alive(int pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// Sends whatever the socket takes right now, without waiting.
void send_some(Peer& peer, const std::string& bytes) {
    // MSG_NOSIGNAL keeps a send to a closed connection from killing the test with SIGPIPE. The
    // result is dropped because the bytes are only filler: a partial or refused send is fine.
    send(peer.socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool registers(Peer& client, const std::string& nick) {
    if (!client.send_all("NICK " + nick + "\nUSER a b c d\n")) return false;
    // The notice must be the first or second line the proxy sends; anything later counts as
    // failure.
    for (int i = 0; i < 2; ++i) {
        std::string line = read_line_blocking(client);
        if (line.find(READY_NOTICE) != std::string::npos) return true;
    }
    return false;
}

// A fresh client still gets through registration: the proxy serves.
void expect_serving(ProxyProcess& proxy) {
    ASSERT_TRUE(alive(proxy.pid)) << proxy.console();
    Peer fresh = Peer::connect_to(proxy.port);
    ASSERT_GE(fresh.socket, 0);
    EXPECT_TRUE(registers(fresh, "fresh"));
}

struct Linked {
    Peer client;
    Peer server;
};

Linked link_through(ProxyProcess& proxy, Listener& upstream, const std::string& nick) {
    Linked linked;
    linked.client = Peer::connect_to(proxy.port);
    // On failure the server side stays a default Peer, so callers check server.socket before they
    // use the link.
    if (!registers(linked.client, nick)) return linked;
    linked.client.send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + "\n");
    linked.server = upstream.accept_one();
    // Taking these two lines here means the next line read from the server is one the client sent
    // after linking.
    read_line_blocking(linked.server); // NICK
    read_line_blocking(linked.server); // USER
    return linked;
}

struct FloodCase {
    const char* name;
    bool client_floods; // else the server floods and the client goes
};
// Test output names the case, not its bytes.
void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class PeerClosesMidFlood : public testing::TestWithParam<FloodCase> {};

} // namespace

TEST_P(PeerClosesMidFlood, ProxySurvivesAndKeepsServing) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start(CONFIG));
    ASSERT_TRUE(proxy.wait_listening());
    Listener upstream;
    Linked linked = link_through(proxy, upstream, "flood");
    ASSERT_GE(linked.server.socket, 0);
    Peer& flooding = GetParam().client_floods ? linked.client : linked.server;
    Peer& closing = GetParam().client_floods ? linked.server : linked.client;

    // Twenty chunks offer 20 x 64 KiB = 1.25 MiB, of which the socket takes what fits.
    const std::string chunk(64 * 1024, 'x');
    // Let bytes pile up towards the peer that stops reading, then close it with
    // data unread, which resets the connection under the proxy's sends.
    for (int i = 0; i < 20; ++i)
        send_some(flooding, chunk);
    closing.close_now();
    // Sending goes on during the wait so that the proxy keeps having bytes for the closed peer. A
    // dead proxy also ends the wait, so the next assertion reports it without using up the 10 s.
    bool torn_down = wait_until(
        [&] {
            send_some(flooding, chunk);
            return !flooding.poll_input() || !alive(proxy.pid);
        },
        10000ms);
    flooding.pending.clear();
    ASSERT_TRUE(alive(proxy.pid)) << proxy.console();
    EXPECT_TRUE(torn_down) << "the flooding side is closed with the link";
    EXPECT_TRUE(wait_until([&] {
        return read_file(proxy.dir.file("activity.log")).find("connection closed on flood@") !=
               std::string::npos;
    }));
    expect_serving(proxy);
}

INSTANTIATE_TEST_SUITE_P(Directions, PeerClosesMidFlood,
                         testing::Values(FloodCase{"ClientFloodsServerCloses", true},
                                         FloodCase{"ServerFloodsClientCloses", false}),
                         case_name);

TEST(Survival, NoticesToAClientThatHasGone) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 0 secret\nS supersecret\n"));
    ASSERT_TRUE(proxy.wait_listening());
    Peer client = Peer::connect_to(proxy.port);
    // Every NICK draws a password prompt; the client is gone before they are sent.
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "NICK n" + std::to_string(i) + "\n";
    ASSERT_TRUE(client.send_all(lines));
    client.close_now();
    Peer second = Peer::connect_to(proxy.port);
    ASSERT_TRUE(second.send_all("NICK again\n"));
    EXPECT_NE(read_line_blocking(second).find("NOTICE again :You need to say /quote PASS"),
              std::string::npos);
    EXPECT_TRUE(alive(proxy.pid)) << proxy.console();
}

TEST(Survival, StopAndContinueWithClientsConnected) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start(CONFIG));
    ASSERT_TRUE(proxy.wait_listening());
    Listener upstream;
    Linked linked = link_through(proxy, upstream, "linked");
    ASSERT_GE(linked.server.socket, 0);
    Peer waiting = Peer::connect_to(proxy.port);
    // The first and last match differ only when the log holds two entries, one for each client;
    // with one entry or none the positions are equal. So the waiting client is accepted before the
    // stop.
    ASSERT_TRUE(wait_until([&] {
        return read_file(proxy.dir.file("activity.log")).find("Connection from") !=
               read_file(proxy.dir.file("activity.log")).rfind("Connection from");
    }));

    ASSERT_EQ(kill(proxy.pid, SIGSTOP), 0);
    // The signal may take effect after kill returns. WUNTRACED makes waitpid report the stop
    // itself; without this wait the proxy could still read the lines sent below.
    ASSERT_TRUE(wait_until([&] {
        int status = 0;
        return waitpid(proxy.pid, &status, WNOHANG | WUNTRACED) == proxy.pid && WIFSTOPPED(status);
    }));
    // Input that arrives while the proxy is stopped waits in the kernel for it.
    ASSERT_TRUE(waiting.send_all("NICK late\nUSER a b c d\n"));
    ASSERT_TRUE(linked.client.send_all("PRIVMSG #c :while stopped\r\n"));
    // The kernel completes this connect from the listen queue, though the proxy cannot accept it
    // until SIGCONT.
    Peer during = Peer::connect_to(proxy.port);
    ASSERT_GE(during.socket, 0);
    ASSERT_EQ(kill(proxy.pid, SIGCONT), 0);

    std::string first = read_line_blocking(waiting);
    std::string second = read_line_blocking(waiting);
    EXPECT_NE(second.find(READY_NOTICE), std::string::npos) << first << second;
    EXPECT_EQ(read_line_blocking(linked.server), "PRIVMSG #c :while stopped\r\n");
    EXPECT_TRUE(registers(during, "during"));
    expect_serving(proxy);
}
