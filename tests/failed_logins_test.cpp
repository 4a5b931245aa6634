// SPDX-License-Identifier: MIT
// Failed logins per remote address, inside a network namespace of this test's own,
// whose lo carries remote-looking addresses: 10.99.0.2, 10.99.0.3, and every address
// of 2001:db8::/32. Clients connect from one of them to the same address, where the
// proxy listens.
#include "core/failed_logins.h"
#include "core/timers.h"
#include "support/fixtures.h"
#include "support/own_network.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const auto* network =
    own_network({"10.99.0.2/32", "10.99.0.3/32", "2001:db8::2/128", "local 2001:db8::/32"});

const char A[] = "10.99.0.2";
const char B[] = "10.99.0.3";
const char C[] = "2001:db8::2";
// Other addresses of C's /64, and of another.
const char C2[] = "2001:db8::3";
const char C3[] = "2001:db8::ffff:0:0:4";
const char D[] = "2001:db8:0:1::2";

// The nth /64 of 2001:db8:100::/40, one address of it.
std::string nth_prefix(int n, int host = 1) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:1%02x:%x::%x", (n >> 16) & 0xff, n & 0xffff, host);
    return text;
}

const std::string BANNED_LINE = "ERROR :Too many failed passwords, try again later\n";
const std::string CROWDED_LINE = "ERROR :Too many unregistered connections from your address\n";

Peer connect_from(const char* address, unsigned port) { return connect_within(address, port); }

// The binary with a client password, a tarpit short enough for many guesses, and
// a short reverse lookup: the addresses have no names.
struct Proxy {
    ProxyProcess process;
    explicit Proxy(const std::vector<std::string>& hooks = {}, const std::string& extra = "") {
        std::vector<std::string> env = {"QEL_TEST_TARPIT_MS=20", "QEL_TEST_REVERSE_LOOKUP_MS=200"};
        env.insert(env.end(), hooks.begin(), hooks.end());
        EXPECT_TRUE(process.start("D {port} 5000 pw\nS boss\nL {dir}/act.log\n" + extra, env));
        EXPECT_TRUE(process.wait_listening()) << process.console();
    }
    unsigned port() const { return process.port; }
    std::string log() const { return read_file(process.dir.file("act.log")); }
};

// What a new connection from the address meets: "admitted" when it is asked for its
// password, else the line it got before the close.
std::string greeting(Proxy& proxy, const char* address) {
    Peer client = connect_from(address, proxy.port());
    if (client.socket < 0) return "no connection";
    client.send_all("NICK joe\r\n");
    std::string line = read_line_blocking(client, 2000ms);
    if (line == notice("joe", "You need to say /quote PASS <password>")) return "admitted";
    if (!wait_closed_blocking(client, 2000ms)) return "not closed after: " + line;
    return line;
}

enum Step {
    WRONG_PASS,      // a connection that gives one wrong PASS
    THREE_WRONG,     // a connection that gives three, the last closing it
    RIGHT_PASS,      // a connection that registers with the right PASS
    WRONG_MAIN,      // a connection that registers, then gives one wrong MAIN
    RIGHT_MAIN,      // a connection that registers and becomes supervisor
    EXPECT_ADMITTED, // a new connection is asked for its password
    EXPECT_BANNED,   // a new connection gets the ERROR line and the close
};

struct Action {
    Step step;
    const char* address;
};

void perform(Proxy& proxy, const Action& action) {
    SCOPED_TRACE(std::string("from ") + action.address);
    if (action.step == EXPECT_ADMITTED) {
        EXPECT_EQ(greeting(proxy, action.address), "admitted");
        return;
    }
    if (action.step == EXPECT_BANNED) {
        EXPECT_EQ(greeting(proxy, action.address), BANNED_LINE);
        return;
    }
    Peer client = connect_from(action.address, proxy.port());
    ASSERT_GE(client.socket, 0);
    const std::string registered = "PASS pw\r\nNICK joe\r\nUSER joe 0 * :Joe\r\n";
    switch (action.step) {
    case WRONG_PASS:
        client.send_all("NICK joe\r\nPASS wrong\r\n");
        EXPECT_NE(read_line_containing(client, "Failed Pass!!"), "");
        break;
    case THREE_WRONG:
        client.send_all("NICK joe\r\nPASS one\r\nPASS two\r\nPASS three\r\n");
        EXPECT_TRUE(wait_closed_blocking(client));
        break;
    case RIGHT_PASS:
        client.send_all(registered);
        EXPECT_NE(read_line_containing(client, "type /quote conn"), "");
        break;
    case WRONG_MAIN:
        client.send_all(registered + "MAIN wrong\r\n");
        EXPECT_NE(read_line_containing(client, "Failed Main!!"), "");
        break;
    default: // RIGHT_MAIN
        client.send_all(registered + "MAIN boss\r\n");
        EXPECT_NE(read_line_containing(client, "Welcome Supervisor!!"), "");
        break;
    }
}

struct Case {
    const char* name;
    std::vector<Action> actions;
    std::vector<const char*> banned; // as the log names them when banned, once each
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case CASES[] = {
    {"three wrong PASS on three connections",
     {{WRONG_PASS, A}, {WRONG_PASS, A}, {EXPECT_ADMITTED, A}, {WRONG_PASS, A}, {EXPECT_BANNED, A}},
     {A}},
    {"three wrong PASS on one connection", {{THREE_WRONG, A}, {EXPECT_BANNED, A}}, {A}},
    {"three wrong MAIN",
     {{WRONG_MAIN, A}, {WRONG_MAIN, A}, {WRONG_MAIN, A}, {EXPECT_BANNED, A}},
     {A}},
    {"wrong MAIN and wrong PASS count together",
     {{WRONG_MAIN, A}, {WRONG_MAIN, A}, {WRONG_PASS, A}, {EXPECT_BANNED, A}},
     {A}},
    // Every MAIN comes after a right PASS: knowing the client password proves nothing
    // of the supervisor's.
    {"a right PASS forgets wrong PASS, not wrong MAIN",
     {{WRONG_PASS, A},
      {WRONG_MAIN, A},
      {WRONG_MAIN, A},
      {EXPECT_ADMITTED, A},
      {WRONG_PASS, A},
      {EXPECT_BANNED, A}},
     {A}},
    {"a right PASS forgets the wrong ones",
     {{WRONG_PASS, A},
      {WRONG_PASS, A},
      {RIGHT_PASS, A},
      {WRONG_PASS, A},
      {WRONG_PASS, A},
      {EXPECT_ADMITTED, A}},
     {}},
    {"a right MAIN forgets the wrong ones",
     {{WRONG_MAIN, A},
      {WRONG_MAIN, A},
      {RIGHT_MAIN, A},
      {WRONG_MAIN, A},
      {WRONG_MAIN, A},
      {EXPECT_ADMITTED, A}},
     {}},
    {"the ban leaves other addresses alone",
     {{THREE_WRONG, A},
      {EXPECT_BANNED, A},
      {EXPECT_ADMITTED, B},
      {EXPECT_ADMITTED, C},
      {RIGHT_PASS, B},
      {EXPECT_BANNED, A}},
     {A}},
    {"an IPv6 address bans its /64",
     {{THREE_WRONG, C}, {EXPECT_BANNED, C}, {EXPECT_BANNED, C3}, {EXPECT_ADMITTED, D}},
     {"2001:db8::/64"}},
    {"three addresses of one /64 add up",
     {{WRONG_PASS, C},
      {WRONG_PASS, C2},
      {WRONG_PASS, C3},
      {EXPECT_BANNED, C},
      {EXPECT_ADMITTED, D}},
     {"2001:db8::/64"}},
    {"an IPv6 address just past the /64 is another",
     {{WRONG_PASS, C}, {WRONG_PASS, C2}, {WRONG_PASS, D}, {EXPECT_ADMITTED, C3}},
     {}},
    {"failures of other addresses do not add up",
     {{WRONG_PASS, A}, {WRONG_PASS, B}, {WRONG_PASS, C}, {EXPECT_ADMITTED, A}},
     {}},
    {"loopback is never banned",
     {{THREE_WRONG, "127.0.0.1"},
      {WRONG_MAIN, "127.0.0.1"},
      {EXPECT_ADMITTED, "127.0.0.1"},
      {THREE_WRONG, "127.0.0.5"},
      {EXPECT_ADMITTED, "127.0.0.5"},
      {THREE_WRONG, "::1"},
      {EXPECT_ADMITTED, "::1"}},
     {}},
};

class FailedLogins : public testing::TestWithParam<Case> {};

TEST_P(FailedLogins, BanTheAddressAfterThreeFailures) {
    REQUIRE_NAMESPACE();
    const Case& c = GetParam();
    Proxy proxy;
    for (const Action& action : c.actions)
        perform(proxy, action);
    std::string log = proxy.log();
    EXPECT_EQ(count_of(log, "Banned "), c.banned.size()) << log;
    for (const char* address : c.banned)
        EXPECT_EQ(count_of(log, std::string(": Banned ") + address +
                                    " for 60 s after failed passwords\n"),
                  1u)
            << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedLogins, testing::ValuesIn(CASES), case_name);

TEST(FailedLogins, TheBanEnds) {
    REQUIRE_NAMESPACE();
    Proxy proxy({"QEL_TEST_BAN_MS=700"});
    perform(proxy, {THREE_WRONG, A});
    auto banned_at = std::chrono::steady_clock::now();
    perform(proxy, {EXPECT_BANNED, A});
    ASSERT_TRUE(wait_until([&] { return greeting(proxy, A) == "admitted"; }, 5000ms));
    // The proxy keeps time in whole milliseconds: its ban may end up to one early.
    EXPECT_GE(std::chrono::steady_clock::now() - banned_at, 699ms);
    // Its count starts afresh.
    perform(proxy, {WRONG_PASS, A});
    perform(proxy, {EXPECT_ADMITTED, A});
}

TEST(FailedLogins, FailuresOutsideTheWindowAreForgotten) {
    REQUIRE_NAMESPACE();
    Proxy proxy({"QEL_TEST_FAILURE_WINDOW_MS=1000"});
    perform(proxy, {WRONG_PASS, A});
    perform(proxy, {WRONG_PASS, A});
    auto after_window = std::chrono::steady_clock::now() + 1050ms;
    wait_until([&] { return std::chrono::steady_clock::now() >= after_window; }, 2000ms);
    perform(proxy, {WRONG_PASS, A});
    perform(proxy, {EXPECT_ADMITTED, A});
    // Three within the window still ban.
    perform(proxy, {WRONG_PASS, A});
    perform(proxy, {WRONG_PASS, A});
    perform(proxy, {EXPECT_BANNED, A});
}

// Refused connections do not lengthen the ban, nor log it again.
TEST(FailedLogins, TheBanIsLoggedOnce) {
    REQUIRE_NAMESPACE();
    Proxy proxy;
    perform(proxy, {THREE_WRONG, A});
    for (int i = 0; i < 5; ++i)
        perform(proxy, {EXPECT_BANNED, A});
    EXPECT_EQ(count_of(proxy.log(), "Banned "), 1u);
}

// A client of the TLS port cannot read a plain line: a banned one is only closed.
TEST(FailedLogins, TheTlsPortClosesWithoutTheLine) {
    REQUIRE_NAMESPACE();
    TestPki pki;
    ASSERT_TRUE(pki.create()) << pki.error;
    CertFiles cert = pki.server_cert("proxy", {"IP:127.0.0.1"});
    unsigned tls_port = free_port();
    Proxy proxy({}, "T " + std::to_string(tls_port) + " " + cert.cert + " " + cert.key + "\n");
    perform(proxy, {THREE_WRONG, A});
    Peer client = connect_from(A, tls_port);
    ASSERT_GE(client.socket, 0);
    EXPECT_TRUE(wait_closed_blocking(client));
    EXPECT_EQ(client.pending, "");
}

// What a new unregistered connection from the address meets: "admitted" when VN is
// answered, else the line before the close.
std::string unregistered(unsigned port, const char* address, std::vector<Peer>& kept) {
    Peer client = connect_from(address, port);
    if (client.socket < 0) return "no connection";
    client.send_all("VN\r\n");
    std::string line = read_line_blocking(client, 2000ms);
    if (line.find("Nulling out Vhost") != std::string::npos) {
        kept.push_back(std::move(client));
        return "admitted";
    }
    if (!wait_closed_blocking(client, 2000ms)) return "not closed after: " + line;
    return line;
}

// What a new connection from the address meets when it registers without a client
// password: "registered" once it is told to connect, else the line before the close.
std::string registered(unsigned port, const char* address, std::vector<Peer>& kept) {
    Peer client = connect_from(address, port);
    if (client.socket < 0) return "no connection";
    client.send_all("NICK joe\r\nUSER joe 0 * :Joe\r\n");
    std::string line = read_line_blocking(client, 2000ms);
    if (line.find("Level two") != std::string::npos) {
        if (read_line_blocking(client, 2000ms).find("type /quote conn") == std::string::npos)
            return "no second notice";
        kept.push_back(std::move(client));
        return "registered";
    }
    if (!wait_closed_blocking(client, 2000ms)) return "not closed after: " + line;
    return line;
}

TEST(UnregisteredCap, TenPerAddressLoopbackExempt) {
    REQUIRE_NAMESPACE();
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 100\nS boss\n", {"QEL_TEST_REVERSE_LOOKUP_MS=200"}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    std::vector<Peer> from_a, others;
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS; ++i)
        ASSERT_EQ(unregistered(proxy.port, A, from_a), "admitted") << i;
    EXPECT_EQ(unregistered(proxy.port, A, from_a), CROWDED_LINE);
    EXPECT_EQ(unregistered(proxy.port, B, others), "admitted");
    EXPECT_EQ(unregistered(proxy.port, C, others), "admitted");
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS + 2; ++i)
        ASSERT_EQ(unregistered(proxy.port, "127.0.0.1", others), "admitted") << i;

    // One that registers still counts: it holds a place until it links.
    from_a[0].send_all("NICK joe\r\nUSER joe 0 * :Joe\r\n");
    ASSERT_NE(read_line_containing(from_a[0], "type /quote conn"), "");
    EXPECT_EQ(unregistered(proxy.port, A, from_a), CROWDED_LINE);
    // One that has gone no longer counts.
    from_a[1].close_now();
    EXPECT_TRUE(
        wait_until([&] { return unregistered(proxy.port, A, from_a) == "admitted"; }, 3000ms));
    EXPECT_EQ(unregistered(proxy.port, A, from_a), CROWDED_LINE);
}

// Without a client password NICK and USER register at once: registered clients that
// have not linked are capped as the others, a supervisor or a link is not.
TEST(UnregisteredCap, RegisteredButUnlinkedClientsCountSupervisorsAndLinksDoNot) {
    REQUIRE_NAMESPACE();
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 100\nS boss\n", {"QEL_TEST_REVERSE_LOOKUP_MS=200"}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    std::vector<Peer> from_a, others;
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS; ++i)
        ASSERT_EQ(registered(proxy.port, A, from_a), "registered") << i;
    EXPECT_EQ(registered(proxy.port, A, from_a), CROWDED_LINE);
    EXPECT_EQ(registered(proxy.port, B, others), "registered");
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS + 2; ++i)
        ASSERT_EQ(registered(proxy.port, "127.0.0.1", others), "registered") << i;

    from_a[0].send_all("MAIN boss\r\n");
    ASSERT_NE(read_line_containing(from_a[0], "Welcome Supervisor!!"), "");
    EXPECT_EQ(registered(proxy.port, A, from_a), "registered");
    EXPECT_EQ(registered(proxy.port, A, from_a), CROWDED_LINE);

    Listener upstream;
    from_a[1].send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n");
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    ASSERT_NE(read_line_containing(from_a[1], "Suceeded connection"), "");
    EXPECT_TRUE(
        wait_until([&] { return registered(proxy.port, A, from_a) == "registered"; }, 3000ms));
    EXPECT_EQ(registered(proxy.port, A, from_a), CROWDED_LINE);
}

TEST(UnregisteredCap, TenPerIpv6Slash64) {
    REQUIRE_NAMESPACE();
    Proxy proxy;
    std::vector<Peer> kept;
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS; ++i)
        ASSERT_EQ(unregistered(proxy.port(), nth_prefix(5, i + 1).c_str(), kept), "admitted") << i;
    EXPECT_EQ(unregistered(proxy.port(), "2001:db8:100:5:ffff::1", kept), CROWDED_LINE);
    EXPECT_EQ(unregistered(proxy.port(), nth_prefix(6).c_str(), kept), "admitted");
}

// A connection from each address at once, each sending the text: the proxy's lookups
// and tarpits for them run side by side.
std::vector<Peer> open_all(unsigned port, int first, int count, const std::string& text) {
    std::vector<Peer> peers;
    for (int n = first; n < first + count; ++n) {
        peers.push_back(connect_from(nth_prefix(n).c_str(), port));
        if (peers.back().socket >= 0) peers.back().send_all(text);
    }
    return peers;
}

constexpr int BATCH = 100;

// Silent connections from each address of first..first+count at once.
std::vector<Peer> open_silent(unsigned port, int first, int count) {
    std::vector<Peer> peers;
    for (int n = first; n < first + count; ++n)
        peers.push_back(connect_from(nth_prefix(n).c_str(), port));
    return peers;
}

// The connections the proxy refused, by their line and close, once that many have
// been; the others stay open and silent.
std::vector<int> refused_ones(std::vector<Peer>& peers, size_t expected) {
    std::vector<int> refused;
    wait_until(
        [&] {
            refused.clear();
            for (size_t n = 0; n < peers.size(); ++n) {
                peers[n].poll_input();
                if (peers[n].closed) refused.push_back(static_cast<int>(n));
            }
            return refused.size() >= expected;
        },
        10000ms);
    return refused;
}

// Another /48 than nth_prefix's 2001:db8:100::/48.
const char OTHER_SLASH48[] = "2001:db8:200::1";

// More remote /64s of one /48 than the table holds, each with a silent connection:
// the table keeps its own, then the /48's record holds ten more, and the /48 is shut
// out while the world is not.
TEST(FullAddressTable, SilentConnectionsFromOneSlash48ShutOutOnlyThatSlash48) {
    REQUIRE_NAMESPACE();
    Proxy proxy;
    const int holders = 1100;
    std::vector<Peer> held;
    for (int first = 0; first < holders; first += BATCH) {
        std::vector<Peer> batch = open_silent(proxy.port(), first, BATCH);
        for (Peer& peer : batch) {
            ASSERT_GE(peer.socket, 0);
            held.push_back(std::move(peer));
        }
    }
    // Accepted in the order they connected: the table's, then ten in the /48's record.
    const int admitted = ADDRESS_TABLE_SIZE + UNREGISTERED_PER_ADDRESS;
    std::vector<int> refused = refused_ones(held, holders - admitted);
    ASSERT_EQ(refused.size(), size_t(holders - admitted));
    for (size_t i = 0; i < refused.size(); ++i) {
        ASSERT_EQ(refused[i], admitted + static_cast<int>(i));
        EXPECT_EQ(held[size_t(refused[i])].pending, CROWDED_LINE);
    }
    EXPECT_EQ(count_of(proxy.log(), "Address table full: "), 1u) << proxy.log();
    EXPECT_NE(proxy.log().find("Address table full: 2001:db8:100:400::/64 and other new "
                               "addresses of 2001:db8:100::/48 share its record\n"),
              std::string::npos)
        << proxy.log();

    perform(proxy, {RIGHT_PASS, OTHER_SLASH48});
    std::vector<Peer> mine;
    EXPECT_EQ(unregistered(proxy.port(), nth_prefix(holders).c_str(), mine), CROWDED_LINE);
    // An address the table holds is judged by its own record.
    EXPECT_EQ(unregistered(proxy.port(), nth_prefix(3, 2).c_str(), mine), "admitted");
}

// The same with bans: each /64 of one /48 banned, more than the table holds. The
// /48's record takes the failures past the table and bans the /48 alone.
TEST(FullAddressTable, BansFromOneSlash48ShutOutOnlyThatSlash48) {
    REQUIRE_NAMESPACE();
    Proxy proxy;
    const int guessers = 1100;
    for (int first = 0; first < guessers; first += BATCH) {
        std::vector<Peer> batch = open_all(proxy.port(), first, BATCH,
                                           "NICK joe\r\nPASS one\r\nPASS two\r\nPASS three\r\n");
        for (Peer& peer : batch)
            ASSERT_TRUE(wait_closed_blocking(peer, 5000ms)) << first;
    }
    std::string log = proxy.log();
    EXPECT_EQ(count_of(log, "::/64 for 60 s after failed passwords\n"), size_t(ADDRESS_TABLE_SIZE))
        << log;
    EXPECT_EQ(count_of(log, ": Banned 2001:db8:100::/48 for 60 s after failed passwords\n"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "(table full)"), 0u) << log;

    perform(proxy, {EXPECT_BANNED, nth_prefix(guessers).c_str()});
    perform(proxy, {EXPECT_BANNED, nth_prefix(5).c_str()});
    perform(proxy, {RIGHT_PASS, OTHER_SLASH48});
    perform(proxy, {EXPECT_ADMITTED, "2001:db8:300::1"});
}

TEST(FullAddressTable, ABanOutlastsFailuresFromManyOtherSlash64s) {
    REQUIRE_NAMESPACE();
    Proxy proxy;
    perform(proxy, {THREE_WRONG, C});
    for (int first = 0; first < 1200; first += BATCH) {
        std::vector<Peer> batch =
            open_all(proxy.port(), first, BATCH, "NICK joe\r\nPASS wrong\r\n");
        for (Peer& peer : batch)
            ASSERT_NE(read_line_containing(peer, "Failed Pass!!"), "") << first;
    }
    perform(proxy, {EXPECT_BANNED, C});
    perform(proxy, {EXPECT_BANNED, C2});
}

// The table itself, by its calls: bounded, the address least recently seen making
// room, never one that holds a ban or connections, and newcomers past that sharing
// one overflow record under the same limits.
NetAddress nth_address(int n) {
    return net_ipv4(htonl(0x0a000000u | static_cast<uint32_t>(n))); // 10.0.x.y
}

NetAddress ipv6_address(const char* text) {
    NetAddress address{};
    address.family = AF_INET6;
    inet_pton(AF_INET6, text, address.bytes);
    return address;
}

struct TableReset {
    ~TableReset() { failed_logins_reset(); }
};

void wait_a_moment() {
    int64_t later = clock_now_ms() + 2;
    wait_until([&] { return clock_now_ms() >= later; });
}

TEST(AddressTable, KeyedOnTheWholeIpv4AddressOrTheIpv6Slash64) {
    TableReset reset;
    struct Case {
        const char* first;
        const char* second;
        bool same;
        const char* shown;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false, "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7", true, "192.0.2.7"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false, "192.0.2.7"},
        {"192.0.2.7", "192.0.2.8", false, "192.0.2.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        failed_logins_reset();
        NetAddress first, second;
        ASSERT_TRUE(net_parse_address(c.first, &first));
        ASSERT_TRUE(net_parse_address(c.second, &second));
        login_failed(&first, LOGIN_PASS);
        login_failed(&first, LOGIN_PASS);
        login_failed(&second, LOGIN_PASS);
        EXPECT_EQ(address_verdict(&first), c.same ? ADDRESS_BANNED : ADDRESS_ADMITTED);
        EXPECT_EQ(addresses_held(), c.same ? 1u : 2u);
        char text[ADDRESS_TEXT_SIZE + 4];
        format_counted_address(&first, text, sizeof text);
        EXPECT_STREQ(text, c.shown);
    }
    // Loopback stays exempt, however it is written.
    NetAddress loopback = ipv6_address("::1");
    for (int i = 0; i < 2 * BAN_FAILURES; ++i)
        login_failed(&loopback, LOGIN_PASS);
    EXPECT_EQ(address_verdict(&loopback), ADDRESS_ADMITTED);
}

TEST(AddressTable, BoundedTheOldestMakingRoom) {
    TableReset reset;
    NetAddress first = nth_address(1);
    login_failed(&first, LOGIN_PASS);
    login_failed(&first, LOGIN_PASS);
    wait_a_moment();
    for (int n = 2; n <= ADDRESS_TABLE_SIZE + 100; ++n) {
        NetAddress address = nth_address(n);
        login_failed(&address, LOGIN_PASS);
        ASSERT_LE(addresses_held(), size_t(ADDRESS_TABLE_SIZE));
    }
    EXPECT_EQ(addresses_held(), size_t(ADDRESS_TABLE_SIZE));
    // The first address made room: its two failures are gone.
    login_failed(&first, LOGIN_PASS);
    EXPECT_EQ(address_verdict(&first), ADDRESS_ADMITTED);
    // A recent one still has its failure.
    NetAddress recent = nth_address(ADDRESS_TABLE_SIZE + 100);
    login_failed(&recent, LOGIN_MAIN);
    login_failed(&recent, LOGIN_MAIN);
    EXPECT_EQ(address_verdict(&recent), ADDRESS_BANNED);
}

// However many other addresses fail, the ban stays until its time is up.
TEST(AddressTable, EvictionNeverEndsABan) {
    TableReset reset;
    ban_ms = 300;
    NetAddress banned = ipv6_address("2001:db8:7::1");
    for (int i = 0; i < BAN_FAILURES; ++i)
        login_failed(&banned, LOGIN_PASS);
    int64_t banned_at = clock_now_ms();
    wait_a_moment();
    for (int n = 1; n <= ADDRESS_TABLE_SIZE + 200; ++n) {
        NetAddress address = nth_address(n);
        login_failed(&address, LOGIN_PASS);
    }
    EXPECT_EQ(addresses_held(), size_t(ADDRESS_TABLE_SIZE));
    EXPECT_EQ(address_verdict(&banned), ADDRESS_BANNED);
    ASSERT_TRUE(wait_until([&] { return address_verdict(&banned) == ADDRESS_ADMITTED; }, 2000ms));
    EXPECT_GE(clock_now_ms(), banned_at + 299);
}

struct FullTable {
    TableReset reset;
    std::vector<ClientConn> holders = std::vector<ClientConn>(ADDRESS_TABLE_SIZE);
    // Every record holds one unregistered connection: none may go.
    FullTable() {
        for (int n = 0; n < ADDRESS_TABLE_SIZE; ++n) {
            holders[size_t(n)].conn.client.address = nth_address(n + 1);
            count_unregistered(&holders[size_t(n)]);
        }
    }
    ~FullTable() {
        for (auto& holder : holders)
            release_unregistered(&holder);
    }
};

TEST(AddressTable, AddressesWithConnectionsStay) {
    TableReset reset;
    std::vector<ClientConn> clients(UNREGISTERED_PER_ADDRESS);
    for (auto& client : clients) {
        client.conn.client.address = nth_address(1);
        count_unregistered(&client);
    }
    EXPECT_EQ(address_verdict(&clients[0].conn.client.address), ADDRESS_CROWDED);
    wait_a_moment();
    for (int n = 2; n <= ADDRESS_TABLE_SIZE + 100; ++n) {
        NetAddress address = nth_address(n);
        login_failed(&address, LOGIN_PASS);
    }
    EXPECT_EQ(address_verdict(&clients[0].conn.client.address), ADDRESS_CROWDED);
    for (auto& client : clients)
        release_unregistered(&client);
    EXPECT_EQ(address_verdict(&clients[0].conn.client.address), ADDRESS_ADMITTED);
}

// Clients of the test's own, counted against their addresses as admission does.
struct Counted {
    std::vector<ClientConn> clients;
    explicit Counted(size_t capacity) { clients.reserve(capacity); }
    ClientConn* add(const NetAddress& address) {
        clients.emplace_back();
        clients.back().conn.client.address = address;
        count_unregistered(&clients.back());
        return &clients.back();
    }
    ~Counted() {
        for (auto& client : clients)
            release_unregistered(&client);
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

NetAddress parsed(const std::string& text) {
    NetAddress address{};
    EXPECT_TRUE(net_parse_address(text.c_str(), &address)) << text;
    return address;
}

// The nth /64 of the /48 2001:db8:<p>::/48.
NetAddress member_of(int p, int n) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:%x:%x::1", p, n);
    return parsed(text);
}

// Newcomers to a full table are counted in a record of their prefix: ten from one
// prefix, then that prefix is crowded while another prefix is not.
TEST(AddressTable, AFullTableCountsNewcomersInTheirPrefix) {
    struct Case {
        const char* name;
        std::string (*newcomer)(int n);
        const char* other_prefix;
    };
    const Case cases[] = {
        {"IPv6 /64s of one /48",
         [](int n) {
             char text[64];
             snprintf(text, sizeof text, "2001:db8:100:%x::1", n);
             return std::string(text);
         },
         "2001:db8:101::1"},
        {"IPv4 addresses of one /24", [](int n) { return "192.0.2." + std::to_string(n + 1); },
         "192.0.3.1"},
        {"IPv4-mapped addresses of one /24",
         [](int n) { return "::ffff:198.18.0." + std::to_string(n + 1); }, "::ffff:198.18.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullTable full;
        Counted newcomers(UNREGISTERED_PER_ADDRESS);
        for (int i = 0; i < UNREGISTERED_PER_ADDRESS; ++i) {
            NetAddress address = parsed(c.newcomer(i));
            ASSERT_EQ(address_verdict(&address), ADDRESS_ADMITTED) << i;
            EXPECT_TRUE(newcomers.add(address)->counted_unregistered);
        }
        EXPECT_EQ(addresses_held_of_width(0), size_t(ADDRESS_TABLE_SIZE));
        EXPECT_EQ(addresses_held_of_width(1), 1u);
        NetAddress same = parsed(c.newcomer(UNREGISTERED_PER_ADDRESS));
        EXPECT_EQ(address_verdict(&same), ADDRESS_CROWDED);
        NetAddress other = parsed(c.other_prefix);
        EXPECT_EQ(address_verdict(&other), ADDRESS_ADMITTED);
        // Addresses of their own are judged by their own records.
        EXPECT_EQ(address_verdict(&full.holders[0].conn.client.address), ADDRESS_ADMITTED);

        // A record of a newcomer's own, made once there is room, is not charged for
        // the connection the prefix's record holds.
        release_unregistered(&full.holders[0]);
        ClientConn own{};
        own.conn.client.address = newcomers.clients[0].conn.client.address;
        count_unregistered(&own);
        EXPECT_EQ(addresses_held_of_width(0), size_t(ADDRESS_TABLE_SIZE));
        release_unregistered(&newcomers.clients[0]);
        EXPECT_EQ(addresses_held_of_width(0), size_t(ADDRESS_TABLE_SIZE));
        EXPECT_EQ(address_verdict(&same), ADDRESS_ADMITTED);
        release_unregistered(&own);
        EXPECT_EQ(addresses_held_of_width(0), size_t(ADDRESS_TABLE_SIZE) - 1);
    }
}

// Each width full of records that hold connections sends a newcomer to the next:
// /64, /48, /32, and then the one overflow record, shared by all under an address's
// limits, its ban included.
TEST(AddressTable, AFullWidthSendsNewcomersToTheNextOne) {
    FullTable full;
    Counted slash48s(256 + 64 + 2 * UNREGISTERED_PER_ADDRESS);
    for (int p = 0; p < PREFIX_TABLE_SIZES[1]; ++p)
        slash48s.add(member_of(0x1000 + p, 0));
    EXPECT_EQ(addresses_held_of_width(1), size_t(PREFIX_TABLE_SIZES[1]));
    // A new /48 of 2001:db8::/32 is counted in the /32's record.
    slash48s.add(member_of(0xf000, 0));
    EXPECT_EQ(addresses_held_of_width(2), 1u);
    for (int q = 1; q < PREFIX_TABLE_SIZES[2]; ++q)
        slash48s.add(parsed("2001:" + std::to_string(q) + "::1"));
    EXPECT_EQ(addresses_held_of_width(2), size_t(PREFIX_TABLE_SIZES[2]));
    EXPECT_EQ(addresses_held(),
              size_t(ADDRESS_TABLE_SIZE + PREFIX_TABLE_SIZES[1] + PREFIX_TABLE_SIZES[2]));

    // Every width is full: newcomers from anywhere new share one record.
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS; ++i) {
        NetAddress address = parsed("3fff:" + std::to_string(i + 1) + "::1");
        ASSERT_EQ(address_verdict(&address), ADDRESS_ADMITTED) << i;
        slash48s.add(address);
    }
    NetAddress another = parsed("3fff:ff::1");
    EXPECT_EQ(address_verdict(&another), ADDRESS_CROWDED);
    // The /32 still judges its own newcomers.
    NetAddress in_slash32 = member_of(0xf001, 0);
    EXPECT_EQ(address_verdict(&in_slash32), ADDRESS_ADMITTED);

    for (int i = 0; i < BAN_FAILURES; ++i)
        login_failed(&another, LOGIN_PASS);
    NetAddress elsewhere = parsed("3fff:fe::1");
    EXPECT_EQ(address_verdict(&elsewhere), ADDRESS_BANNED);
    EXPECT_EQ(address_verdict(&in_slash32), ADDRESS_ADMITTED);
    // A right password from one of them proves nothing of the others.
    login_succeeded(&elsewhere, LOGIN_PASS);
    EXPECT_EQ(address_verdict(&another), ADDRESS_BANNED);
}

// A prefix's record lets in 10 more unlinked connections for each member seen
// registering, each member once, up to 100; silent newcomers earn nothing.
TEST(AddressTable, APrefixEarnsRoomFromMembersThatRegister) {
    FullTable full;
    Counted newcomers(PREFIX_UNREGISTERED_LIMIT + 1);
    int next = 0;
    auto fill = [&] {
        for (;;) {
            NetAddress address = member_of(0x500, next);
            if (address_verdict(&address) != ADDRESS_ADMITTED) return;
            newcomers.add(address);
            ++next;
        }
    };
    struct Step {
        int registering; // member number, -1 for none
        int admitted;    // in the prefix's record after it
    };
    const Step steps[] = {
        {-1, 10}, {0, 20}, {0, 20}, {1, 30}, {2, 40},  {3, 50},
        {4, 60},  {5, 70}, {6, 80}, {7, 90}, {8, 100}, {9, 100},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.registering);
        if (step.registering >= 0) {
            NetAddress member = member_of(0x500, step.registering);
            address_registered(&member);
        }
        fill();
        EXPECT_EQ(next, step.admitted);
    }
    // Another prefix starts from ten.
    Counted others(UNREGISTERED_PER_ADDRESS + 1);
    int admitted = 0;
    for (NetAddress address = member_of(0x501, 0); address_verdict(&address) == ADDRESS_ADMITTED;
         address = member_of(0x501, ++admitted))
        others.add(address);
    EXPECT_EQ(admitted, UNREGISTERED_PER_ADDRESS);
}

// A prefix's record bans after 3 failures, 3 more for each member seen logging in,
// up to 30.
TEST(AddressTable, APrefixBansAfterFailuresThatGrowWithLogins) {
    struct Case {
        int logins;
        int failures_to_ban;
    };
    const Case cases[] = {{0, 3}, {1, 6}, {4, 15}, {9, 30}, {12, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logins);
        FullTable full;
        Counted first(1);
        first.add(member_of(0x600, 0)); // the /48's record
        for (int i = 0; i < c.logins; ++i) {
            NetAddress member = member_of(0x600, i);
            login_succeeded(&member, LOGIN_PASS);
            login_succeeded(&member, LOGIN_PASS); // counted once
        }
        NetAddress newcomer = member_of(0x600, 0x100);
        for (int i = 0; i < c.failures_to_ban - 1; ++i) {
            NetAddress guesser = member_of(0x600, 0x200 + i);
            login_failed(&guesser, LOGIN_PASS);
        }
        EXPECT_EQ(address_verdict(&newcomer), ADDRESS_ADMITTED);
        login_failed(&newcomer, LOGIN_MAIN);
        EXPECT_EQ(address_verdict(&newcomer), ADDRESS_BANNED);
        NetAddress other = member_of(0x601, 0);
        EXPECT_EQ(address_verdict(&other), ADDRESS_ADMITTED);
        EXPECT_EQ(address_verdict(&full.holders[9].conn.client.address), ADDRESS_ADMITTED);
    }
}

// Wrong passwords from connections made before the ban lengthen it.
TEST(AddressTable, FailuresDuringTheBanLengthenIt) {
    TableReset reset;
    ban_ms = 400;
    NetAddress address = nth_address(7);
    auto fail_three = [&] {
        for (int i = 0; i < BAN_FAILURES; ++i)
            login_failed(&address, LOGIN_MAIN);
    };
    fail_three();
    int64_t banned_at = clock_now_ms();
    wait_until([&] { return clock_now_ms() >= banned_at + 300; });
    fail_three();
    wait_until([&] { return clock_now_ms() >= banned_at + 500; });
    EXPECT_EQ(address_verdict(&address), ADDRESS_BANNED);
    EXPECT_TRUE(wait_until([&] { return address_verdict(&address) == ADDRESS_ADMITTED; }, 1000ms));
    EXPECT_GE(clock_now_ms(), banned_at + 700);
}

} // namespace
