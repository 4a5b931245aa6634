// SPDX-License-Identifier: MIT
// A connect waiting for its pace, a pair cooling down after a refusal and the
// ident of a link all cross an upgrade: the wait runs out its time left, the
// refused server is still not tried, and the link is still answered for.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

std::string conn(const Listener& server, const char* address = "127.0.0.1") {
    return std::string("CONN ") + address + " " + std::to_string(server.port) + "\r\n";
}

Peer registered(unsigned port, const std::string& nick) {
    Peer client = Peer::connect_to(port);
    client.send_all("NICK " + nick + "\r\nUSER " + nick + " 0 * :r\r\n");
    read_line_containing(client, "type /quote conn");
    return client;
}

unsigned peer_port(int socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    return ntohs(peer.sin_port);
}

std::string ident_answer(unsigned ident_port, unsigned here, unsigned there) {
    Peer query = Peer::connect_to(ident_port);
    query.send_all(std::to_string(here) + " , " + std::to_string(there) + "\r\n");
    return read_line_blocking(query);
}

TEST(UpgradePace, AWaitingConnectACoolDownAndAnIdentCarryOn) {
    setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
    ProxyProcess proxy;
    unsigned ident_port = free_port();
    ASSERT_TRUE(start_upgradable_proxy(proxy, "D {port} 0\nS boss\nL {dir}/act.log\nR 1 8 600\nN " +
                                                  std::to_string(ident_port) + "\n"))
        << proxy.console();
    Listener upstream, refusing("127.0.0.2");

    Peer first = registered(proxy.port, "first");
    first.send_all(conn(upstream));
    Peer first_server = upstream.accept_one();
    ASSERT_GE(first_server.socket, 0);
    unsigned here = peer_port(first_server.socket);
    std::string answer = std::to_string(here) + " , " + std::to_string(upstream.port) +
                         " : USERID : UNIX : first\r\n";
    ASSERT_EQ(ident_answer(ident_port, here, upstream.port), answer);
    Peer waits = registered(proxy.port, "waits");
    waits.send_all(conn(upstream));
    ASSERT_FALSE(read_line_containing(waits, "Waiting 8 s before connecting").empty());
    auto waiting_at = std::chrono::steady_clock::now();

    Peer refused = registered(proxy.port, "refused");
    refused.send_all(conn(refusing, "127.0.0.2"));
    Peer refusing_side = refusing.accept_one();
    ASSERT_GE(refusing_side.socket, 0);
    read_line_blocking(refusing_side); // NICK
    refusing_side.send_all("ERROR :Closing Link: (K-Lined)\r\n");
    refusing_side.close_now();
    ASSERT_TRUE(log_has(proxy, "Cool-down of * -> 127.0.0.2 for 600 s: Closing Link: (K-Lined)"));
    // Far enough into the wait that a wait started afresh would show.
    wait_until([&] { return std::chrono::steady_clock::now() - waiting_at > 3000ms; }, 4000ms);
    ASSERT_EQ(kill(proxy.pid, SIGUSR2), 0);
    ASSERT_TRUE(log_has(proxy, "QEL upgraded")) << read_file(proxy.dir.file("act.log"));

    EXPECT_EQ(ident_answer(ident_port, here, upstream.port), answer);
    // The waiting connect goes once its time is up, not again from the start.
    Peer waited = upstream.accept_one(10000ms);
    ASSERT_GE(waited.socket, 0);
    EXPECT_EQ(read_line_blocking(waited), "NICK waits\n");
    EXPECT_LT(std::chrono::steady_clock::now() - waiting_at, 9500ms);
    EXPECT_FALSE(read_line_containing(waits, "Suceeded connection").empty());

    Peer again = registered(proxy.port, "again");
    again.send_all(conn(refusing, "127.0.0.2"));
    std::string failed = read_line_containing(again, "Failed Connection");
    EXPECT_NE(failed.find("Failed Connection (127.0.0.2 refused this address 0 min ago: Closing "
                          "Link: (K-Lined); try again after "),
              std::string::npos)
        << failed;
    EXPECT_LT(refusing.accept_one(300ms).socket, 0);
    again.send_all("MAIN boss\r\nBWHO\r\n");
    EXPECT_FALSE(read_line_containing(again, "(cool) * -> 127.0.0.2 until ").empty());
}

} // namespace
