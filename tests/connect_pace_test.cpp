// SPDX-License-Identifier: MIT
// Connects paced per local address and server address: those over the pace wait
// in arrival order while their clients stay usable; a server's refusal cools the
// pair down, and a CONN to it then fails at once without reaching it.
#include "core/connect_pace.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

const char MAKING[] = "Making reality through 127.0.0.1 port ";
const char SUCCEEDED[] = "Suceeded connection";

std::string conn_line(const Listener& upstream) {
    return "CONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n";
}

std::string waiting(int seconds) {
    return "Waiting " + std::to_string(seconds) +
           " s before connecting: 127.0.0.1 limits connects from this address";
}

// Accepts what the proxy sends to the upstream within the limit, turning the proxy.
std::vector<Peer> accept_all(InProcessProxy& proxy, Listener& upstream, size_t most, Millis limit) {
    std::vector<Peer> accepted;
    auto deadline = Clock::now() + limit;
    while (accepted.size() < most && Clock::now() < deadline) {
        proxy.turn(5ms);
        Peer peer = upstream.accept_one(1ms);
        if (peer.socket >= 0) accepted.push_back(std::move(peer));
    }
    return accepted;
}

TEST(ConnectPace, ConnectsOverThePaceWaitInOrderAndGoWhenTheWindowAllows) {
    InProcessProxy proxy({"R 2 2"});
    Listener upstream;
    std::vector<Peer> clients;
    for (const char* nick : {"a", "b", "c", "d"})
        clients.push_back(register_client(proxy, nick));
    auto start = Clock::now();
    // One after another, so that the order of arrival is known.
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string nick(1, char('a' + i));
        clients[i].send_all(conn_line(upstream));
        EXPECT_EQ(proxy.next_line(clients[i]),
                  notice(nick, MAKING + std::to_string(upstream.port)));
        if (i >= 2) {
            EXPECT_EQ(proxy.next_line(clients[i]), notice(nick, waiting(2)));
        }
    }
    EXPECT_EQ(accept_all(proxy, upstream, 4, 1000ms).size(), 2u);
    // The two that waited go once the first two leave the window, c first.
    std::vector<Peer> later = accept_all(proxy, upstream, 2, 3000ms);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_GE(Clock::now() - start, 1900ms);
    // Their replays follow as the proxy turns.
    EXPECT_EQ(proxy.next_line(later[0]), "NICK c\n");
    EXPECT_EQ(proxy.next_line(later[1]), "NICK d\n");
    EXPECT_EQ(proxy.next_line(clients[2]), notice("c", SUCCEEDED));
}

TEST(ConnectPace, AWaitingClientIsServedAndANewConnReplacesItsQueuedOne) {
    InProcessProxy proxy({"R 1 2"});
    Listener upstream, other("127.0.0.2");
    Peer first = register_client(proxy, "first");
    first.send_all(conn_line(upstream));
    ASSERT_EQ(accept_all(proxy, upstream, 1, 1000ms).size(), 1u);
    Peer queued = register_client(proxy, "q");
    queued.send_all(conn_line(upstream));
    proxy.next_line(queued);
    EXPECT_EQ(proxy.next_line(queued), notice("q", waiting(2)));
    queued.send_all("VN\r\n");
    EXPECT_EQ(proxy.next_line(queued), notice("q", "Nulling out Vhost to system internal default"));
    // Waiting twice for one server holds one place; the later CONN is the one kept.
    queued.send_all(conn_line(upstream));
    proxy.next_line(queued);
    EXPECT_EQ(proxy.next_line(queued), notice("q", waiting(2)));
    std::vector<Peer> went = accept_all(proxy, upstream, 2, 3000ms);
    ASSERT_EQ(went.size(), 1u);
    EXPECT_EQ(proxy.next_line(went[0]), "NICK q\n");
    // Another server is another pair: no wait.
    Peer elsewhere = register_client(proxy, "e");
    elsewhere.send_all("CONN 127.0.0.2 " + std::to_string(other.port) + "\r\n");
    proxy.next_line(elsewhere);
    EXPECT_EQ(proxy.next_line(elsewhere), notice("e", SUCCEEDED));
}

TEST(ConnectPace, AClientThatLeavesLeavesTheQueueAndTheNextMovesUp) {
    InProcessProxy proxy({"R 1 2"});
    Listener upstream;
    Peer first = register_client(proxy, "first");
    first.send_all(conn_line(upstream));
    ASSERT_EQ(accept_all(proxy, upstream, 1, 1000ms).size(), 1u);
    Peer gone = register_client(proxy, "gone");
    gone.send_all(conn_line(upstream));
    Peer stays = register_client(proxy, "stays");
    stays.send_all(conn_line(upstream));
    proxy.next_line(stays);
    EXPECT_EQ(proxy.next_line(stays), notice("stays", waiting(4)));
    gone.close_now();
    std::vector<Peer> went = accept_all(proxy, upstream, 2, 3000ms);
    ASSERT_EQ(went.size(), 1u);
    EXPECT_EQ(proxy.next_line(went[0]), "NICK stays\n");
    EXPECT_TRUE(proxy.pump_until([] { return pace_pairs_held() == 0; }, 3000ms));
}

TEST(ConnectPace, WithoutAnRLineEveryConnectGoesAtOnce) {
    InProcessProxy proxy;
    Listener upstream;
    std::vector<Peer> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(register_client(proxy, "n" + std::to_string(i)));
        clients.back().send_all(conn_line(upstream));
    }
    EXPECT_EQ(accept_all(proxy, upstream, 12, 3000ms).size(), 12u);
    EXPECT_EQ(pace_pairs_held(), 0u);
}

// What a scripted server sends on a new link before it closes (or not), and
// whether the pair then cools down.
struct Refusal {
    const char* name;
    std::vector<std::string> lines;
    bool server_closes;
    bool cools;
    const char* reason;
};

const Refusal REFUSALS[] = {
    {"ErrorThenClose",
     {"ERROR :Closing Link: (K-Lined)\r\n"},
     true,
     true,
     "Closing Link: (K-Lined)"},
    {"ErrorWithSourceThenClose",
     {":irc.test NOTICE * :*** Looking up your hostname\r\n",
      ":irc.test ERROR :Closing Link: 127.0.0.1 (Z-lined)\r\n"},
     true,
     true,
     "Closing Link: 127.0.0.1 (Z-lined)"},
    {"BannedNumeric",
     {":irc.test 465 n :You are banned from this server: spam\r\n"},
     false,
     true,
     "You are banned from this server: spam"},
    {"NotPrivilegedNumeric",
     {":irc.test 463 n :Your host isn't among the privileged\r\n"},
     false,
     true,
     "Your host isn't among the privileged"},
    {"ControlBytesCleaned",
     {"ERROR :bad\x01news\x1b[31m\r\n"},
     true,
     true,
     "bad\\x01news\\x1b[31m"},
    {"WelcomeThenError",
     {":irc.test 001 n :Welcome\r\n", "ERROR :Closing Link: (Quit)\r\n"},
     true,
     false,
     ""},
    {"ErrorButTheServerStays", {"ERROR :not really\r\n"}, false, false, ""},
    {"ErrorInsideANotice", {":irc.test NOTICE n :ERROR :Closing Link\r\n"}, true, false, ""},
    {"OtherNumeric", {":irc.test 433 * n :Nickname is already in use\r\n"}, true, false, ""},
    // Past the watched bytes an ERROR is no longer read: the close counts only as a
    // quick close, the first of three.
    {"ErrorAfterTheWatchedBytes",
     [] {
         std::vector<std::string> lines(20,
                                        ":irc.test NOTICE n :" + std::string(460, 'x') + "\r\n");
         lines.push_back("ERROR :Closing Link: (K-Lined)\r\n");
         return lines;
     }(),
     true, false, ""},
};

class RefusalHeed : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalHeed, CoolsThePairOnlyForARefusal) {
    const Refusal& refusal = GetParam();
    InProcessProxy proxy({"R 5 60 120"});
    Listener upstream;
    LinkedClient linked = conn_through(proxy, upstream, "n");
    for (const std::string& line : refusal.lines)
        linked.server.send_all(line);
    if (refusal.server_closes) {
        linked.server.close_now();
        ASSERT_TRUE(proxy.wait_closed(linked.client));
    } else {
        ASSERT_FALSE(proxy.lines_for(linked.client).empty());
    }
    linked.client.close_now();
    proxy.lines_for(linked.server, 50ms);

    Peer again = register_client(proxy, "again");
    again.send_all(conn_line(upstream));
    proxy.next_line(again);
    std::string answer = proxy.next_line(again);
    if (refusal.cools) {
        EXPECT_NE(answer.find("Failed Connection (127.0.0.1 refused this address 0 min ago: " +
                              std::string(refusal.reason) + "; try again after "),
                  std::string::npos)
            << answer;
        EXPECT_NE(answer.find(" or choose another vhost with VIP)"), std::string::npos) << answer;
        EXPECT_TRUE(accept_all(proxy, upstream, 1, 300ms).empty());
        EXPECT_NE(proxy.log_text().find("Cool-down of * -> 127.0.0.1 for 120 s: " +
                                        std::string(refusal.reason)),
                  std::string::npos)
            << proxy.log_text();
    } else {
        EXPECT_EQ(answer, notice("again", SUCCEEDED));
        EXPECT_EQ(proxy.log_text().find("Cool-down"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(ConnectPace, RefusalHeed, testing::ValuesIn(REFUSALS), case_name);

// The server closes each new link at once, saying nothing.
bool quick_close(InProcessProxy& proxy, Listener& upstream, const std::string& nick) {
    Peer client = register_client(proxy, nick);
    client.send_all(conn_line(upstream));
    std::vector<Peer> went = accept_all(proxy, upstream, 1, 1000ms);
    if (went.size() != 1) return false;
    went[0].close_now();
    return proxy.wait_closed(client);
}

TEST(ConnectPace, ThreeQuickClosesInARowCoolThePairAndAWelcomeStartsTheCountAgain) {
    InProcessProxy proxy({"R 20 60"});
    Listener upstream;
    ASSERT_TRUE(quick_close(proxy, upstream, "a"));
    ASSERT_TRUE(quick_close(proxy, upstream, "b"));
    LinkedClient welcomed = conn_through(proxy, upstream, "w");
    welcomed.server.send_all(":irc.test 001 w :Welcome\r\n");
    proxy.next_line(welcomed.client);
    welcomed.server.close_now();
    ASSERT_TRUE(proxy.wait_closed(welcomed.client));
    ASSERT_TRUE(quick_close(proxy, upstream, "c"));
    ASSERT_TRUE(quick_close(proxy, upstream, "d"));
    EXPECT_EQ(proxy.log_text().find("Cool-down"), std::string::npos);
    ASSERT_TRUE(quick_close(proxy, upstream, "e"));
    EXPECT_NE(proxy.log_text().find("Cool-down of * -> 127.0.0.1 for 600 s: closed the link 3 "
                                    "times in a row before its welcome"),
              std::string::npos)
        << proxy.log_text();
}

TEST(ConnectPace, LinksReadPastTheirWatchedBytesStillCountTheirQuickCloses) {
    InProcessProxy proxy({"R 20 60"});
    Listener upstream;
    for (const char* nick : {"a", "b", "c"}) {
        LinkedClient linked = conn_through(proxy, upstream, nick);
        for (int i = 0; i < 20; ++i)
            linked.server.send_all(":irc.test NOTICE n :" + std::string(460, 'x') + "\r\n");
        linked.server.close_now();
        ASSERT_TRUE(proxy.wait_closed(linked.client));
    }
    EXPECT_NE(proxy.log_text().find("closed the link 3 times in a row before its welcome"),
              std::string::npos)
        << proxy.log_text();
}

TEST(ConnectPace, ACloseAfterTheQuickSpellDoesNotCount) {
    InProcessProxy proxy({"R 20 60"});
    quick_close_ms = 0;
    Listener upstream;
    for (const char* nick : {"a", "b", "c"})
        ASSERT_TRUE(quick_close(proxy, upstream, nick));
    EXPECT_EQ(proxy.log_text().find("Cool-down"), std::string::npos);
}

TEST(ConnectPace, TheCoolDownEndsListedInBwhoAndLoggedAndTheServerIsReachedAgain) {
    InProcessProxy proxy({"R 5 60 2"});
    Listener upstream;
    LinkedClient refused = conn_through(proxy, upstream, "n");
    refused.server.send_all("ERROR :Closing Link: (K-Lined)\r\n");
    refused.server.close_now();
    ASSERT_TRUE(proxy.wait_closed(refused.client));

    Peer boss = register_client(proxy, "boss");
    boss.send_all("MAIN supersecret\r\n");
    proxy.next_line(boss);
    Peer linked_client = register_client(proxy, "held");
    boss.send_all("BWHO\r\n");
    // A queued client and a link keep going while the pair cools down.
    std::string cool = proxy.next_line(boss);
    EXPECT_EQ(cool.find(":Qel!system@qel.proxy NOTICE boss :(cool) * -> 127.0.0.1 until "), 0u)
        << cool;
    EXPECT_NE(cool.find(": Closing Link: (K-Lined)\n"), std::string::npos) << cool;

    linked_client.send_all(conn_line(upstream));
    proxy.next_line(linked_client);
    EXPECT_NE(proxy.next_line(linked_client).find("Failed Connection (127.0.0.1 refused"),
              std::string::npos);
    ASSERT_TRUE(proxy.pump_until(
        [&] {
            return proxy.log_text().find("Cool-down of * -> 127.0.0.1 over") != std::string::npos;
        },
        4000ms));
    linked_client.send_all(conn_line(upstream));
    proxy.next_line(linked_client);
    EXPECT_EQ(proxy.next_line(linked_client), notice("held", SUCCEEDED));
    boss.send_all("BWHO\r\n");
    EXPECT_NE(proxy.next_line(boss).find("(FD "), std::string::npos);
    EXPECT_TRUE(proxy.lines_for(boss).empty());
}

TEST(ConnectPace, ThoseWaitingWhenThePairCoolsDownAreToldAtOnce) {
    InProcessProxy proxy({"R 1 60"});
    Listener upstream;
    LinkedClient refused = conn_through(proxy, upstream, "n");
    Peer queued = register_client(proxy, "q");
    queued.send_all(conn_line(upstream));
    proxy.next_line(queued);
    EXPECT_EQ(proxy.next_line(queued), notice("q", waiting(60)));
    refused.server.send_all(":irc.test 465 n :You are banned from this server\r\n");
    std::string told = proxy.next_line(queued);
    EXPECT_NE(told.find("Failed Connection (127.0.0.1 refused this address 0 min ago: You are "
                        "banned from this server; try again after "),
              std::string::npos)
        << told;
    EXPECT_NE(proxy.log_text().find("Failed conn to 127.0.0.1 port " +
                                    std::to_string(upstream.port) +
                                    " from q@localhost: 127.0.0.1 refused this address"),
              std::string::npos)
        << proxy.log_text();
    // The client goes on as after any failed CONN.
    queued.send_all("VN\r\n");
    EXPECT_EQ(proxy.next_line(queued), notice("q", "Nulling out Vhost to system internal default"));
}

} // namespace
