// SPDX-License-Identifier: MIT
// Hashed passwords checked off the loop, through the binary, inside a network
// namespace of this test's own whose lo carries every address of 2001:db8::/32.
#include "support/fixtures.h"
#include "support/own_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

const auto* network = own_network({"local 2001:db8::/32"});

// One address of the nth /64 of 2001:db8:4000::/34.
std::string slash64(int high, int low, int host = 1) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:%x:%x::%x", 0x4000 + high, low, host);
    return text;
}

// The binary with a yescrypt client password and a SHA-512 supervisor password.
struct Proxy {
    ProxyProcess process;
    explicit Proxy(const std::vector<std::string>& hooks = {}) {
        std::vector<std::string> env = {"QEL_TEST_REVERSE_LOOKUP_MS=200"};
        env.insert(env.end(), hooks.begin(), hooks.end());
        std::string client = crypt_hash("right", "$y$"), boss = crypt_hash("boss", "$6$");
        EXPECT_EQ(client.rfind("$y$", 0), 0u) << client;
        EXPECT_TRUE(
            process.start("D {port} 5000 " + client + "\nS " + boss + "\nL {dir}/act.log\n", env));
        EXPECT_TRUE(process.wait_listening()) << process.console();
    }
    unsigned port() const { return process.port; }
    std::string log() const { return read_file(process.dir.file("act.log")); }
};

// Many clients whose checks wait behind each other go before their answers: the
// answers find nobody, and a later client's lines wait for its own checks and are
// answered in order.
TEST(PasswordChecks, LinesWaitForTheirCheckAndClosedClientsAreLeftAlone) {
    REQUIRE_NAMESPACE();
    Proxy proxy;
    std::vector<Peer> doomed;
    for (int i = 0; i < 40; ++i) {
        doomed.push_back(connect_within(slash64(1, i).c_str(), proxy.port()));
        ASSERT_GE(doomed.back().socket, 0);
        doomed.back().send_all("NICK x\r\nPASS wrong\r\n");
    }
    // Once the first is answered the others wait or are under way.
    ASSERT_NE(read_line_containing(doomed[0], "Failed Pass!!"), "");
    for (Peer& peer : doomed)
        peer.reset_now();

    Peer ann = connect_within(slash64(2, 0).c_str(), proxy.port());
    ASSERT_GE(ann.socket, 0);
    ann.send_all("NICK ann\r\nPASS right\r\nUSER ann 0 * :Ann\r\nVN\r\nMAIN boss\r\nVN\r\n");
    const char* expected[] = {
        "You need to say /quote PASS <password>",
        "Wecome to QEL, the irc proxy",
        "Level two, lets connect to something real now",
        "type /quote conn [server] <port> <pass> to connect",
        "Nulling out Vhost to system internal default",
        "Welcome Supervisor!!",
        "Nulling out Vhost to system internal default",
    };
    for (const char* text : expected)
        EXPECT_EQ(read_line_blocking(ann, 10000ms), notice("ann", text));
    EXPECT_NE(proxy.log().find(": Supervisor login by ann@2001:db8:4002::1\n"), std::string::npos)
        << proxy.log();
}

// With no room to wait, a check is answered as a wrong password would be, and
// counts as none: no ban, no close after three, one log line.
TEST(PasswordChecks, AFullQueueAnswersAsAWrongPasswordWithoutCounting) {
    REQUIRE_NAMESPACE();
    Proxy proxy({"QEL_TEST_PASSWORD_QUEUE_BOUND=0", "QEL_TEST_TARPIT_MS=20"});
    const std::string from = slash64(3, 0);
    for (const char* password : {"wrong", "wrong", "right", "wrong"}) {
        Peer client = connect_within(from.c_str(), proxy.port());
        ASSERT_GE(client.socket, 0);
        client.send_all(std::string("NICK joe\r\nPASS ") + password + "\r\n");
        ASSERT_NE(read_line_containing(client, "You need to say"), "");
        EXPECT_EQ(read_line_blocking(client), notice("joe", "Failed Pass!!")) << password;
    }
    Peer many = connect_within(from.c_str(), proxy.port());
    ASSERT_GE(many.socket, 0);
    many.send_all("NICK joe\r\nPASS one\r\nPASS two\r\nPASS three\r\nPASS four\r\nVN\r\n");
    EXPECT_EQ(count_of(read_line_containing(many, "Nulling out Vhost"), "Nulling"), 1u);

    Peer after = connect_within(from.c_str(), proxy.port());
    after.send_all("NICK joe\r\n");
    EXPECT_EQ(read_line_blocking(after), notice("joe", "You need to say /quote PASS <password>"));
    std::string log = proxy.log();
    EXPECT_EQ(count_of(log, "Banned "), 0u) << log;
    EXPECT_EQ(count_of(log, "Failed pass from"), 0u) << log;
    EXPECT_EQ(count_of(log, ": Password checks full (0 waiting): new ones answered as wrong\n"), 1u)
        << log;
}

// Stops and joins the threads however the test ends.
struct JoinAll {
    std::vector<std::thread>& threads;
    std::atomic<bool>& stop;
    ~JoinAll() {
        stop = true;
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
    }
};

Millis elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

// 100 guessers, each moving to a fresh /64 every three connections: the thread is
// busy throughout, the loop is not, and the round-robin lets a newcomer through.
TEST(PasswordChecks, AGuessingFloodStallsNeitherLinksNorARightPassword) {
    REQUIRE_NAMESPACE();
    Proxy proxy;
    Listener upstream;
    ProxiedLink link;
    link.client = Peer::connect_to(proxy.port());
    link.client.send_all("NICK joe\r\nUSER joe 0 * :Joe\r\nPASS right\r\nCONN 127.0.0.1 " +
                         std::to_string(upstream.port) + "\r\n");
    link.server = upstream.accept_one(10000ms);
    ASSERT_GE(link.server.socket, 0);
    ASSERT_NE(read_line_containing(link.server, "USER joe"), "");
    ASSERT_NE(read_line_containing(link.client, "Suceeded connection"), "");

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < 100; ++g)
        guessers.emplace_back([&, g] {
            for (int round = 0; !stop; ++round)
                for (int i = 0; i < 3 && !stop; ++i) {
                    Peer guess = connect_within(slash64(0x100 + g, round).c_str(), proxy.port());
                    if (guess.socket < 0) continue;
                    guess.send_all("NICK x\r\nPASS wrong\r\n");
                    if (read_line_containing(guess, "Failed Pass!!", 4000ms) != "") ++answered;
                }
        });
    JoinAll join_guessers{guessers, stop};

    auto flood_start = std::chrono::steady_clock::now();
    std::future<Millis> newcomer = std::async(std::launch::async, [&] {
        wait_until([&] { return elapsed_since(flood_start) >= 2000ms; }, 3000ms);
        Peer ann = connect_within(slash64(0x7000, 0).c_str(), proxy.port());
        auto asked = std::chrono::steady_clock::now();
        ann.send_all("NICK ann\r\nUSER ann 0 * :Ann\r\nPASS right\r\n");
        if (read_line_containing(ann, "type /quote conn", 20000ms) == "") return Millis(-1);
        return elapsed_since(asked);
    });

    std::vector<double> trips;
    int lost = 0;
    while (elapsed_since(flood_start) < 8000ms) {
        auto sent = std::chrono::steady_clock::now();
        if (!echo_round_trip(link, "PING :" + std::to_string(trips.size()) + "\r\n", 2000ms)) {
            ++lost;
            break;
        }
        trips.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    Millis newcomer_took = newcomer.get();
    stop = true;
    for (std::thread& guesser : guessers)
        guesser.join();

    ASSERT_EQ(lost, 0);
    ASSERT_FALSE(trips.empty());
    std::sort(trips.begin(), trips.end());
    double p50 = trips[trips.size() / 2], p99 = trips[trips.size() * 99 / 100];
    printf("guessing flood: %d wrong passwords answered in 8 s; linked user's round trip over "
           "%zu trips: p50 %.2f ms, p99 %.2f ms, max %.2f ms; right password from a fresh "
           "address in %lld ms\n",
           answered.load(), trips.size(), p50, p99, trips.back(),
           static_cast<long long>(newcomer_took.count()));
    EXPECT_LT(p99, 100.0);
    EXPECT_GE(newcomer_took.count(), 0) << "the right password was not answered";
    EXPECT_LT(newcomer_took, 15000ms);
    // The flood was real: the thread checked guesses throughout.
    EXPECT_GE(answered.load(), 50);
}

} // namespace
