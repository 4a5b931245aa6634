// SPDX-License-Identifier: MIT
// Failed logins per remote address, inside a network namespace of this test's own,
// whose lo carries remote-looking addresses: 10.99.0.2, 10.99.0.3 and 2001:db8::2.
// Clients connect from one of them to the same address, where the proxy listens.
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

const auto* network = own_network({"10.99.0.2/32", "10.99.0.3/32", "2001:db8::2/128"});

const char A[] = "10.99.0.2";
const char B[] = "10.99.0.3";
const char C[] = "2001:db8::2";

const std::string BANNED_LINE = "ERROR :Too many failed passwords, try again later\n";
const std::string CROWDED_LINE = "ERROR :Too many unregistered connections from your address\n";

// From the address to the same address: the proxy sees it as the client's.
Peer connect_from(const char* address, unsigned port) {
    NetAddress parsed = address_from(address);
    sockaddr_storage storage{};
    socklen_t length;
    if (parsed.family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        memcpy(&six->sin6_addr, parsed.bytes, 16);
        length = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        memcpy(&four->sin_addr, parsed.bytes, 4);
        length = sizeof *four;
    }
    int fd = socket(parsed.family, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return Peer();
    }
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return Peer();
    }
    return Peer(fd);
}

// The binary with a client password, a tarpit short enough for many guesses, and
// a short reverse lookup: the addresses have no names.
struct Proxy {
    ProxyProcess process;
    explicit Proxy(const std::vector<std::string>& hooks = {}, const std::string& extra = "") {
        std::vector<std::string> env = {"QEL_TEST_TARPIT_MS=20", "QEL_TEST_REVERSE_LOOKUP_MS=200"};
        env.insert(env.end(), hooks.begin(), hooks.end());
        EXPECT_TRUE(process.start("D {port} 50 pw\nS boss\nL {dir}/act.log\n" + extra, env));
        EXPECT_TRUE(process.wait_listening()) << process.console();
    }
    unsigned port() const { return process.port; }
    std::string log() const { return read_file(process.dir.file("act.log")); }
};

std::string notice(const std::string& text) {
    return ":Qel!system@qel.proxy NOTICE joe :" + text + "\n";
}

// What a new connection from the address meets: "admitted" when it is asked for its
// password, else the line it got before the close.
std::string greeting(Proxy& proxy, const char* address) {
    Peer client = connect_from(address, proxy.port());
    if (client.socket < 0) return "no connection";
    client.send_all("NICK joe\r\n");
    std::string line = read_line_blocking(client, 2000ms);
    if (line == notice("You need to say /quote PASS <password>")) return "admitted";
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
    std::vector<const char*> banned; // the addresses the log names as banned, once each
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
    {"an IPv6 address", {{THREE_WRONG, C}, {EXPECT_BANNED, C}, {EXPECT_ADMITTED, A}}, {C}},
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

size_t count_of(const std::string& text, const std::string& needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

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

INSTANTIATE_TEST_SUITE_P(Cases, FailedLogins, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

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

    // One that registers no longer counts, so one more may come.
    from_a[0].send_all("NICK joe\r\nUSER joe 0 * :Joe\r\n");
    ASSERT_NE(read_line_containing(from_a[0], "type /quote conn"), "");
    EXPECT_EQ(unregistered(proxy.port, A, from_a), "admitted");
    EXPECT_EQ(unregistered(proxy.port, A, from_a), CROWDED_LINE);
    // Nor does one that has gone.
    from_a[1].close_now();
    EXPECT_TRUE(
        wait_until([&] { return unregistered(proxy.port, A, from_a) == "admitted"; }, 3000ms));
    EXPECT_EQ(unregistered(proxy.port, A, from_a), CROWDED_LINE);
}

// The table itself, by its calls: bounded, the address least recently seen making room,
// and never one whose connections still count.
NetAddress nth_address(int n) {
    return net_ipv4(htonl(0x0a000000u | static_cast<uint32_t>(n))); // 10.0.x.y
}

struct TableReset {
    ~TableReset() { failed_logins_reset(); }
};

void wait_a_moment() {
    int64_t later = clock_now_ms() + 2;
    wait_until([&] { return clock_now_ms() >= later; });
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

TEST(AddressTable, AddressesWithConnectionsStay) {
    TableReset reset;
    std::vector<ClientConn> clients(ADDRESS_TABLE_SIZE + UNREGISTERED_PER_ADDRESS);
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS; ++i) {
        clients[size_t(i)].address = nth_address(1);
        count_unregistered(&clients[size_t(i)]);
    }
    EXPECT_EQ(address_verdict(&clients[0].address), ADDRESS_CROWDED);
    wait_a_moment();
    for (int n = 2; n <= ADDRESS_TABLE_SIZE + 100; ++n) {
        NetAddress address = nth_address(n);
        login_failed(&address, LOGIN_PASS);
    }
    EXPECT_EQ(address_verdict(&clients[0].address), ADDRESS_CROWDED);
    for (int i = 0; i < UNREGISTERED_PER_ADDRESS; ++i)
        release_unregistered(&clients[size_t(i)]);
    EXPECT_EQ(address_verdict(&clients[0].address), ADDRESS_ADMITTED);

    // With every address holding connections, a new one is admitted uncounted.
    failed_logins_reset();
    for (int n = 0; n < ADDRESS_TABLE_SIZE; ++n) {
        clients[size_t(n)] = ClientConn{};
        clients[size_t(n)].address = nth_address(n + 1);
        count_unregistered(&clients[size_t(n)]);
    }
    ClientConn extra{};
    extra.address = nth_address(ADDRESS_TABLE_SIZE + 1);
    count_unregistered(&extra);
    EXPECT_FALSE(extra.counted_unregistered);
    EXPECT_EQ(addresses_held(), size_t(ADDRESS_TABLE_SIZE));
    for (int n = 0; n < ADDRESS_TABLE_SIZE; ++n)
        release_unregistered(&clients[size_t(n)]);
    EXPECT_EQ(addresses_held(), 0u);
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
