// SPDX-License-Identifier: MIT
// The TLS port's handshakes: bounded per /64 and in all, and closed at their deadline.
// Through the binary, inside a network namespace of this test's own whose lo carries
// every address of 2001:db8::/32.
#include "support/fixtures.h"
#include "support/own_network.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

namespace {

const auto* network = own_network({"local 2001:db8::/32"});

struct TlsProxy {
    TestPki pki;
    CertFiles cert;
    unsigned tls_port = 0;
    ProxyProcess process;

    explicit TlsProxy(const std::vector<std::string>& hooks = {}) {
        EXPECT_TRUE(pki.create()) << pki.error;
        cert = pki.server_cert("proxy", {"IP:127.0.0.1"});
        tls_port = free_port();
        std::string config = "D {port} 6000\nS boss\nL {dir}/act.log\nT " +
                             std::to_string(tls_port) + " " + cert.cert + " " + cert.key + "\n";
        std::vector<std::string> env = {"QEL_TEST_REVERSE_LOOKUP_MS=200"};
        env.insert(env.end(), hooks.begin(), hooks.end());
        EXPECT_TRUE(process.start(config, env));
        EXPECT_TRUE(process.wait_listening()) << process.console();
    }
    std::string log() const { return read_file(process.dir.file("act.log")); }
};

// A connection admitted to a handshake fails it on a plain line and is logged; one
// closed at accept is not.
bool handshake_was_admitted(TlsProxy& proxy, const char* from, const std::string& shown) {
    size_t before = count_of(proxy.log(), "TLS handshake failed from " + shown + "\n");
    Peer probe = connect_within(from, proxy.tls_port);
    if (probe.socket < 0) return false;
    probe.send_all("NICK x\r\n");
    EXPECT_TRUE(wait_closed_blocking(probe, 3000ms)) << from;
    return wait_until(
        [&] { return count_of(proxy.log(), "TLS handshake failed from " + shown + "\n") > before; },
        500ms);
}

TEST(Handshakes, TenPerSlash64LoopbackExempt) {
    REQUIRE_NAMESPACE();
    TlsProxy proxy;
    std::vector<Peer> held;
    for (int i = 1; i <= 10; ++i) {
        held.push_back(
            connect_within(("2001:db8:1:2::" + std::to_string(i)).c_str(), proxy.tls_port));
        ASSERT_GE(held.back().socket, 0);
    }
    for (int i = 0; i < 12; ++i)
        held.push_back(Peer::connect_to(proxy.tls_port));
    // The listener's queue is first come, first served: the probes below come after.
    EXPECT_FALSE(handshake_was_admitted(proxy, "2001:db8:1:2::ffff", "2001:db8:1:2::ffff"));
    EXPECT_TRUE(handshake_was_admitted(proxy, "2001:db8:1:3::1", "2001:db8:1:3::1"));
    EXPECT_TRUE(handshake_was_admitted(proxy, "127.0.0.1", "127.0.0.1"));
    EXPECT_EQ(count_of(proxy.log(),
                       ": TLS handshakes from 2001:db8:1:2::/64 at their bound (10): new ones "
                       "closed\n"),
              1u)
        << proxy.log();
    // One that ends makes room.
    held[0].close_now();
    EXPECT_TRUE(wait_until(
        [&] { return handshake_was_admitted(proxy, "2001:db8:1:2::ffff", "2001:db8:1:2::ffff"); },
        5000ms));
}

bool still_open(Peer& peer) {
    peer.poll_input();
    return !peer.closed;
}

TEST(Handshakes, AGlobalBoundInFlight) {
    REQUIRE_NAMESPACE();
    TlsProxy proxy({"QEL_TEST_TLS_HANDSHAKES=3"});
    std::vector<Peer> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(Peer::connect_to(proxy.tls_port));
    // The source that holds every slot gets none more...
    EXPECT_FALSE(handshake_was_admitted(proxy, "127.0.0.1", "127.0.0.1"));
    EXPECT_EQ(count_of(proxy.log(),
                       ": TLS handshakes at their bound (3 in flight): new TLS clients closed\n"),
              1u)
        << proxy.log();
    // ...while another source takes the slot of its oldest.
    EXPECT_TRUE(handshake_was_admitted(proxy, "2001:db8:5::1", "2001:db8:5::1"));
    EXPECT_TRUE(wait_closed_blocking(held[0], 1000ms));
    EXPECT_TRUE(still_open(held[1]));
    EXPECT_TRUE(still_open(held[2]));
    EXPECT_NE(proxy.log().find(": TLS handshakes at their bound (3 in flight): the oldest of "
                               "127.0.0.1 closed for newcomers\n"),
              std::string::npos)
        << proxy.log();
    // A finished handshake no longer counts. The client is done before the proxy
    // has read its last flight: a reply shows the proxy is done too.
    TlsPeer done = TlsPeer::connect_to(proxy.tls_port);
    EXPECT_TRUE(done.ready()) << done.error;
    ASSERT_TRUE(done.send_all("NICK done\r\nUSER d 0 * :D\r\n"));
    EXPECT_NE(done.read_line(), "");
    EXPECT_TRUE(handshake_was_admitted(proxy, "127.0.0.1", "127.0.0.1"));
}

// Whose slot a newcomer takes at the bound in all: the oldest of the /64 that holds
// the most, or where the newcomer's own /64 holds as many, of the /48 that does;
// none when its own source holds the most.
TEST(Handshakes, AtTheBoundTheSourceHoldingTheMostGivesUpItsOldest) {
    REQUIRE_NAMESPACE();
    struct Case {
        const char* name;
        std::vector<const char*> holders;
        const char* newcomer;
        int displaced; // the holder closed, -1 for none: the newcomer is refused
    };
    const Case cases[] = {
        {"the /64 holding the most",
         {"2001:db8:a:1::1", "2001:db8:a:1::2", "2001:db8:a:2::1", "2001:db8:b:1::1"},
         "2001:db8:c:1::1",
         0},
        {"the /48 where its /64 holds as many",
         {"2001:db8:a:1::1", "2001:db8:a:2::1", "2001:db8:a:3::1", "2001:db8:b:1::1"},
         "2001:db8:b:1::2",
         0},
        {"the newcomer's own source holds the most",
         {"2001:db8:a:1::1", "2001:db8:a:1::2", "2001:db8:a:1::3", "2001:db8:a:1::4"},
         "2001:db8:a:1::5",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsProxy proxy({"QEL_TEST_TLS_HANDSHAKES=4"});
        std::vector<Peer> holders;
        for (const char* from : c.holders) {
            holders.push_back(connect_within(from, proxy.tls_port));
            ASSERT_GE(holders.back().socket, 0);
        }
        EXPECT_EQ(handshake_was_admitted(proxy, c.newcomer, c.newcomer), c.displaced >= 0);
        if (c.displaced >= 0) {
            EXPECT_TRUE(wait_closed_blocking(holders[size_t(c.displaced)], 1000ms));
        }
        for (size_t i = 0; i < holders.size(); ++i) {
            if (static_cast<int>(i) != c.displaced) {
                EXPECT_TRUE(still_open(holders[i])) << i;
            }
        }
    }
}

// No one source holds every slot: 1 200 silent connections from 120 /64s of one /48
// hold the 1 000 slots, and a TLS newcomer from another /48 takes the slot of the
// oldest and completes at once.
TEST(Handshakes, AFloodFromOneSlash48CannotHoldEverySlot) {
    REQUIRE_NAMESPACE();
    TlsProxy proxy;
    std::vector<Peer> flood;
    for (int n = 0; n < 120; ++n)
        for (int host = 1; host <= 10; ++host) {
            char from[64];
            snprintf(from, sizeof from, "2001:db8:7:%x::%x", n, host);
            flood.push_back(connect_within(from, proxy.tls_port));
            ASSERT_GE(flood.back().socket, 0);
        }
    // Past the thousand slots, each took the slot of the oldest of a /64 holding ten,
    // or was closed: ten per /64 at most, a thousand in all.
    size_t closed = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            closed = 0;
            for (Peer& peer : flood)
                closed += still_open(peer) ? 0 : 1;
            return closed >= 200;
        },
        10000ms))
        << closed;
    auto start = std::chrono::steady_clock::now();
    TlsPeer newcomer = TlsPeer::begin_over(connect_within("2001:db8:8::1", proxy.tls_port));
    EXPECT_TRUE(newcomer.handshake(1000ms)) << newcomer.error;
    EXPECT_TRUE(newcomer.ready()) << newcomer.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_NE(proxy.log().find(": TLS handshakes at their bound (1000 in flight): the oldest of "
                               "2001:db8:7::/64 closed for newcomers\n"),
              std::string::npos)
        << proxy.log();
}

TEST(Handshakes, ClosedAtTheirDeadline) {
    REQUIRE_NAMESPACE();
    TlsProxy proxy({"QEL_TEST_TLS_HANDSHAKE_DEADLINE_MS=600"});
    Peer silent = Peer::connect_to(proxy.tls_port);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.send_all(std::string("\x16\x03\x01", 3)));
    EXPECT_TRUE(wait_closed_blocking(silent, 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    EXPECT_TRUE(wait_until(
        [&] { return count_of(proxy.log(), ": TLS handshake failed from 127.0.0.1\n") == 1; }));
}

} // namespace
