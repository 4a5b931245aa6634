// SPDX-License-Identifier: MIT
// Many users at once through the real binary: every link is served whatever their
// number, and a user limit admits exactly as many users as it names.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/resource.h>

namespace {

constexpr int MANY_LINKS = 500;
constexpr int LIMIT = 50;
// The proxy listens with a small backlog: clients arrive a few at a time, each
// batch linked before the next, so that no connect waits for a dropped SYN's retry.
constexpr int BATCH = 8;
const char USER_LINE[] = "USER a b c :Relayed by QEL\n";

std::string nick_of(int index) { return "u" + std::to_string(index); }

// Both ends of every link live in this process; the rest is a margin.
bool raise_descriptor_limit(rlim_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string log_of(const ProxyProcess& proxy) { return read_file(proxy.dir.file("qel.log")); }

// Waits for the proxy's own start line, which follows its listen: no probe
// connection is made, so the log holds only the test's users.
void start_proxy(ProxyProcess& proxy, unsigned max_users) {
    std::string config = "D {port} " + std::to_string(max_users) + "\nS sup\nL {dir}/qel.log\n";
    ASSERT_TRUE(proxy.start(config));
    ASSERT_TRUE(wait_until(
        [&] { return log_of(proxy).find(": QEL started. pid ") != std::string::npos; }, 5000ms))
        << proxy.console();
}

// The upstream's side of a new link: its registration names the client it belongs to.
testing::AssertionResult take_upstream(Listener& upstream, std::vector<ProxiedLink>& links,
                                       int first, int count) {
    Peer server = upstream.accept_one();
    if (server.socket < 0) return testing::AssertionFailure() << "no connection upstream";
    std::string nick = read_line_blocking(server);
    std::string user = read_line_blocking(server);
    if (nick.rfind("NICK u", 0) != 0 || user != USER_LINE)
        return testing::AssertionFailure() << "upstream got " << nick << user;
    int index = std::atoi(nick.c_str() + 6);
    if (index < first || index >= first + count ||
        links[static_cast<size_t>(index)].server.socket >= 0)
        return testing::AssertionFailure() << "unexpected " << nick;
    links[static_cast<size_t>(index)].server = std::move(server);
    return testing::AssertionSuccess();
}

// Links clients first..first+count-1 to the upstream: all connect and send their
// lines at once, then each upstream connection is matched to its client by nick.
testing::AssertionResult link_batch(unsigned proxy_port, Listener& upstream,
                                    std::vector<ProxiedLink>& links, int first, int count) {
    std::string conn = "CONN 127.0.0.1 " + std::to_string(upstream.port) + "\n";
    for (int i = first; i < first + count; ++i) {
        Peer& client = links[static_cast<size_t>(i)].client;
        client = Peer::connect_to(proxy_port);
        if (client.socket < 0 || !client.send_all("NICK " + nick_of(i) + "\nUSER a b c d\n" + conn))
            return testing::AssertionFailure() << "client " << i << " could not connect";
    }
    for (int i = 0; i < count; ++i) {
        auto taken = take_upstream(upstream, links, first, count);
        if (!taken) return taken;
    }
    for (int i = first; i < first + count; ++i)
        if (read_line_containing(links[static_cast<size_t>(i)].client, ":Suceeded connection",
                                 3000ms)
                .empty())
            return testing::AssertionFailure() << "client " << i << " not linked";
    return testing::AssertionSuccess();
}

testing::AssertionResult link_all(unsigned proxy_port, Listener& upstream,
                                  std::vector<ProxiedLink>& links) {
    int total = static_cast<int>(links.size());
    for (int first = 0; first < total; first += BATCH) {
        auto linked =
            link_batch(proxy_port, upstream, links, first, std::min(BATCH, total - first));
        if (!linked) return linked;
    }
    return testing::AssertionSuccess();
}

// Every line is sent before any is read: all links carry bytes at the same time.
testing::AssertionResult carry_lines_both_ways(std::vector<ProxiedLink>& links) {
    auto up = [](size_t i) { return "PRIVMSG #c :up " + std::to_string(i) + "\r\n"; };
    auto down = [](size_t i) { return "PRIVMSG #c :down " + std::to_string(i) + "\r\n"; };
    for (size_t i = 0; i < links.size(); ++i)
        if (!links[i].client.send_all(up(i)) || !links[i].server.send_all(down(i)))
            return testing::AssertionFailure() << "link " << i << " could not send";
    for (size_t i = 0; i < links.size(); ++i) {
        std::string at_server = read_line_blocking(links[i].server);
        std::string at_client = read_line_blocking(links[i].client);
        if (at_server != up(i) || at_client != down(i))
            return testing::AssertionFailure() << "link " << i << ": upstream got '" << at_server
                                               << "', client got '" << at_client << "'";
    }
    return testing::AssertionSuccess();
}

const char READY_NOTICE[] = "type /quote conn [server] <port> <pass> to connect";

} // namespace

TEST(Capacity, FiveHundredLinksAtOnceEachCarryALineBothWays) {
    if (!raise_descriptor_limit(2 * MANY_LINKS + 100))
        GTEST_SKIP() << "the hard descriptor limit is below what both ends of " << MANY_LINKS
                     << " links need";
    ProxyProcess proxy;
    ASSERT_NO_FATAL_FAILURE(start_proxy(proxy, 0));
    Listener upstream;
    std::vector<ProxiedLink> links(MANY_LINKS);
    ASSERT_TRUE(link_all(proxy.port, upstream, links));
    // Two sockets per link, all open at once in the proxy.
    EXPECT_GE(process_descriptor_count(proxy.pid), 2 * MANY_LINKS);
    EXPECT_TRUE(carry_lines_both_ways(links));
    EXPECT_TRUE(process_alive(proxy.pid)) << proxy.console();
}

TEST(Capacity, TheUserLimitRefusesTheNextUserQuietlyUntilOneGoes) {
    ProxyProcess proxy;
    ASSERT_NO_FATAL_FAILURE(start_proxy(proxy, LIMIT));
    Listener upstream;
    std::vector<ProxiedLink> links(LIMIT);
    ASSERT_TRUE(link_all(proxy.port, upstream, links));
    ASSERT_TRUE(carry_lines_both_ways(links));
    std::string before = log_of(proxy);
    EXPECT_EQ(count_of(before, ": Connection from localhost\n"), size_t(LIMIT));

    Peer refused = Peer::connect_to(proxy.port);
    ASSERT_GE(refused.socket, 0);
    EXPECT_TRUE(wait_closed_blocking(refused, 2000ms))
        << "the user over the limit is closed at once";
    EXPECT_EQ(refused.pending, "") << "a refused user gets no notice";

    // A link that goes writes one line; had the refusal logged anything, it would
    // stand before that line.
    links[0].client.close_now();
    ASSERT_TRUE(wait_until([&] {
        return log_of(proxy).find("connection closed on u0@localhost") != std::string::npos;
    }));
    std::string after = log_of(proxy);
    ASSERT_EQ(after.substr(0, before.size()), before);
    std::string added = after.substr(before.size());
    EXPECT_EQ(count_of(added, "\n"), 1u) << added;
    EXPECT_NE(added.find(": connection closed on u0@localhost\n"), std::string::npos) << added;

    // The place the link left is taken by a new user, who registers and links.
    ProxiedLink newcomer;
    ASSERT_TRUE(link_through(proxy.port, upstream, newcomer, "late"));
    EXPECT_TRUE(echo_round_trip(newcomer, "PRIVMSG #c :late\r\n"));
    EXPECT_TRUE(echo_round_trip(links[1], "PRIVMSG #c :still here\r\n"));
    // And the limit holds again, for a user that has not even linked yet.
    Peer extra = Peer::connect_to(proxy.port);
    EXPECT_TRUE(wait_closed_blocking(extra, 2000ms)) << "the limit is full again";
    EXPECT_EQ(extra.pending, "");
    EXPECT_TRUE(process_alive(proxy.pid)) << proxy.console();
}

// An unlinked user holds a place as a linked one does, and frees it on leaving.
TEST(Capacity, AWaitingUserCountsAndItsPlaceIsFreedWhenItLeaves) {
    ProxyProcess proxy;
    ASSERT_NO_FATAL_FAILURE(start_proxy(proxy, LIMIT));
    Listener upstream;
    std::vector<ProxiedLink> links(LIMIT - 1);
    ASSERT_TRUE(link_all(proxy.port, upstream, links));
    Peer waiting = Peer::connect_to(proxy.port);
    ASSERT_TRUE(waiting.send_all("NICK wait\nUSER a b c d\n"));
    EXPECT_EQ(read_line_containing(waiting, READY_NOTICE, 3000ms), notice("wait", READY_NOTICE));

    Peer refused = Peer::connect_to(proxy.port);
    EXPECT_TRUE(wait_closed_blocking(refused, 2000ms));
    EXPECT_EQ(refused.pending, "");

    waiting.close_now();
    // The waiting user's leaving is not logged: a new user is admitted once the
    // proxy has seen it go, so try until one is.
    Peer admitted;
    ASSERT_TRUE(wait_until(
        [&] {
            Peer attempt = Peer::connect_to(proxy.port);
            if (attempt.socket < 0 || !attempt.send_all("NICK next\nUSER a b c d\n")) return false;
            if (read_line_blocking(attempt, 500ms).empty()) return false;
            admitted = std::move(attempt);
            return true;
        },
        5000ms));
    EXPECT_EQ(read_line_blocking(admitted), notice("next", READY_NOTICE));
}
