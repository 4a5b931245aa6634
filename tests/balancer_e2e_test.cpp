// SPDX-License-Identifier: MIT
// Two proxies behind Debian's haproxy, with send-proxy and send-proxy-v2, to the
// real IRC server: each proxy sees, logs, lists, bans and caps every client by its
// own address, and keeps those across an upgrade. Its own program, for the network
// namespace whose lo carries the clients' remote-looking addresses.
#include "support/fixtures.h"
#include "support/haproxy.h"
#include "support/own_network.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

const auto* network = own_network(
    {"203.0.113.1/32", "203.0.113.2/32", "203.0.113.3/32", "203.0.113.4/32", "203.0.113.5/32",
     "203.0.113.6/32", "203.0.113.7/32", "203.0.113.8/32", "203.0.113.100/32", "127.0.0.2/32"});
const char BALANCER[] = "203.0.113.100";
const char PROXY_CONFIG[] = "D {port} 0 pw\nS boss\nL {dir}/act.log\nF 127.0.0.1\n";

// Two proxies, and a frontend for each proxy and each version of the header.
struct Balanced : testing::Test {
    IrcServer server;
    ProxyProcess proxies[2];
    Haproxy haproxy;

    void SetUp() override {
        REQUIRE_NAMESPACE();
        REQUIRE_IRC_SERVER();
        REQUIRE_HAPROXY();
        setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
        ASSERT_TRUE(server.start()) << read_file(server.dir.file("ngircd.out"));
        std::vector<HaproxyRoute> routes;
        for (ProxyProcess& proxy : proxies) {
            ASSERT_TRUE(start_upgradable_proxy(proxy, PROXY_CONFIG)) << proxy.console();
            for (bool v2 : {false, true})
                routes.push_back({BALANCER, 0, proxy.port, v2});
        }
        ASSERT_TRUE(haproxy.start(routes)) << haproxy.output();
    }

    unsigned frontend(int proxy, bool v2) const {
        return haproxy.routes[static_cast<size_t>(proxy * 2 + (v2 ? 1 : 0))].port;
    }
    std::string log(int proxy) const { return read_file(proxies[proxy].dir.file("act.log")); }
    bool log_has(int proxy, const std::string& needle, Millis limit = 5000ms) const {
        return ::log_has(proxies[proxy], needle, limit);
    }

    // From the client's own address, through haproxy.
    Peer through(int proxy, bool v2, const char* client) const {
        return Peer::connect_from(client, frontend(proxy, v2), BALANCER);
    }
    Peer registered(int proxy, bool v2, const char* client, const std::string& nick) const {
        Peer peer = through(proxy, v2, client);
        peer.send_all("NICK " + nick + "\r\nUSER " + nick + " 0 * :r\r\nPASS pw\r\n");
        EXPECT_NE(read_line_containing(peer, "type /quote conn"), "") << nick;
        return peer;
    }
    Peer linked(int proxy, bool v2, const char* client, const std::string& nick) const {
        Peer peer = registered(proxy, v2, client, nick);
        peer.send_all("CONN 127.0.0.1 " + std::to_string(server.port) + "\r\n");
        EXPECT_NE(read_line_containing(peer, " 001 " + nick), "") << nick;
        return peer;
    }
    // The supervisor's BWHO, from a loopback address no F line trusts.
    std::string listing(int proxy) const {
        Peer boss = Peer::connect_from("127.0.0.2", proxies[proxy].port, "127.0.0.1");
        boss.send_all("NICK boss\r\nUSER b 0 * :b\r\nPASS pw\r\nMAIN boss\r\n");
        EXPECT_NE(read_line_containing(boss, "Welcome Supervisor!!"), "");
        boss.send_all("BWHO\r\nVN\r\n");
        std::string lines;
        for (std::string line = read_line_blocking(boss); !line.empty();
             line = read_line_blocking(boss)) {
            if (line.find("Vhost") != std::string::npos) break;
            lines += line;
        }
        return lines;
    }
};

// Each proxy logs and lists the client's own address, whichever header carried it.
TEST_F(Balanced, EachProxyLogsAndListsTheClientsOwnAddress) {
    const char* clients[2][2] = {{"203.0.113.1", "203.0.113.2"}, {"203.0.113.3", "203.0.113.4"}};
    std::vector<Peer> links;
    for (int proxy = 0; proxy < 2; ++proxy)
        for (bool v2 : {false, true}) {
            const char* client = clients[proxy][v2 ? 1 : 0];
            std::string nick = std::string("n") + (v2 ? "two" : "one") + std::to_string(proxy);
            links.push_back(linked(proxy, v2, client, nick));
            EXPECT_TRUE(log_has(proxy, "Connection from " + std::string(client) + "\n"));
            EXPECT_TRUE(log_has(proxy, "Conn to 127.0.0.1 from " + nick + "@" + client + "\n"));
        }
    for (int proxy = 0; proxy < 2; ++proxy) {
        std::string listed = listing(proxy);
        for (const char* client : clients[proxy])
            EXPECT_NE(listed.find(std::string("@") + client + "]"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("127.0.0.1"), std::string::npos) << "never the balancer: " << listed;
        EXPECT_EQ(log(proxy).find("Connection from localhost"), std::string::npos) << log(proxy);
    }
    // The relay runs through the balancer as through nothing.
    links[0].send_all("PING :through\r\n");
    EXPECT_NE(read_line_containing(links[0], "PONG"), "");
}

// Three wrong passwords ban their client on the proxy that saw them, and nobody
// else behind the same balancer.
TEST_F(Balanced, WrongPasswordsBanThatClientOnly) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Peer guesser = through(1, attempt % 2 == 1, "203.0.113.5");
        guesser.send_all("NICK g\r\nUSER a b c d\r\nPASS wrong\r\n");
        ASSERT_NE(read_line_containing(guesser, "Failed Pass!!"), "");
    }
    ASSERT_TRUE(log_has(1, "Banned 203.0.113.5 for 60 s after failed passwords"));
    for (bool v2 : {false, true}) {
        Peer banned = through(1, v2, "203.0.113.5");
        EXPECT_EQ(read_line_blocking(banned),
                  "ERROR :Too many failed passwords, try again later\n");
    }
    registered(1, true, "203.0.113.6", "other");
    // The other proxy keeps bans of its own.
    registered(0, true, "203.0.113.5", "elsewhere");
}

// The cap of 10 unlinked connections counts each client behind the balancer.
TEST_F(Balanced, TheCapCountsEachClient) {
    std::vector<Peer> crowd;
    for (int i = 0; i < 10; ++i) {
        crowd.push_back(through(0, i % 2 == 0, "203.0.113.7"));
        crowd.back().send_all("NICK c" + std::to_string(i) + "\r\n");
        ASSERT_NE(read_line_containing(crowd.back(), "You need to say"), "") << i;
    }
    Peer eleventh = through(0, false, "203.0.113.7");
    EXPECT_EQ(read_line_blocking(eleventh),
              "ERROR :Too many unregistered connections from your address\n");
    registered(0, false, "203.0.113.8", "room");
}

// The handover carries each client's own address: its link goes on, listed as
// before, and a ban on it outlasts the upgrade.
TEST_F(Balanced, AnUpgradeKeepsEachClientsAddress) {
    Peer link = linked(0, true, "203.0.113.1", "stays");
    for (int attempt = 0; attempt < 3; ++attempt) {
        Peer guesser = through(0, false, "203.0.113.5");
        guesser.send_all("NICK g\r\nUSER a b c d\r\nPASS wrong\r\n");
        ASSERT_NE(read_line_containing(guesser, "Failed Pass!!"), "");
    }
    ASSERT_TRUE(log_has(0, "Banned 203.0.113.5"));
    ASSERT_EQ(kill(proxies[0].pid, SIGUSR2), 0);
    ASSERT_TRUE(log_has(0, "QEL upgraded", 20000ms)) << log(0);
    EXPECT_NE(log(0).find(": 1 links and"), std::string::npos) << log(0);

    Peer refused = through(0, true, "203.0.113.5");
    EXPECT_EQ(read_line_blocking(refused), "ERROR :Too many failed passwords, try again later\n");
    EXPECT_NE(listing(0).find("[stays@203.0.113.1]"), std::string::npos);
    link.send_all("PING :after\r\n");
    EXPECT_NE(read_line_containing(link, "PONG"), "");
    registered(0, true, "203.0.113.6", "fresh");
}

} // namespace
