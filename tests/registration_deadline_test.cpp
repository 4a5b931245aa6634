// SPDX-License-Identifier: MIT
// The registration deadline, through the binary with the deadline shortened: a client
// that has not given NICK, USER and (when asked) PASS in time is closed; a registered
// one stays, linked or not, supervisor or not.
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

const Millis DEADLINE = 400ms;
const std::string DEADLINE_HOOK = "QEL_TEST_REGISTRATION_DEADLINE_MS=400";
const std::string NOTICE = ":Qel!system@qel.proxy NOTICE joe :";

struct Case {
    const char* name;
    const char* client_password; // "" for none
    std::string lines;           // sent at once after connecting
    bool closed;
};

const Case CASES[] = {
    {"silent", "", "", true},
    {"a line that never ends", "", "NICK joe", true},
    {"NICK only", "", "NICK joe\r\n", true},
    {"USER only", "", "USER joe 0 * :Joe\r\n", true},
    {"no PASS where one is asked for", "pw", "NICK joe\r\nUSER joe 0 * :Joe\r\n", true},
    {"a wrong PASS", "pw", "NICK joe\r\nUSER joe 0 * :Joe\r\nPASS wrong\r\n", true},
    {"NICK and USER", "", "NICK joe\r\nUSER joe 0 * :Joe\r\n", false},
    {"NICK, USER and PASS", "pw", "PASS pw\r\nNICK joe\r\nUSER joe 0 * :Joe\r\n", false},
    {"supervisor", "", "NICK joe\r\nUSER joe 0 * :Joe\r\nMAIN boss\r\n", false},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RegistrationDeadline : public testing::TestWithParam<Case> {};

TEST_P(RegistrationDeadline, ClosesOnlyTheUnregistered) {
    const Case& c = GetParam();
    ProxyProcess proxy;
    std::string d_line = std::string("D {port} 5 ") + c.client_password;
    ASSERT_TRUE(proxy.start(d_line + "\nS boss\n", {DEADLINE_HOOK}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Clock::time_point connected = Clock::now();
    Peer client = Peer::connect_to(proxy.port);
    ASSERT_TRUE(client.send_all(c.lines));
    if (c.closed) {
        EXPECT_TRUE(wait_closed_blocking(client, DEADLINE + 2000ms));
        // The proxy keeps time in whole milliseconds: a deadline may end up to one early.
        EXPECT_GE(Clock::now() - connected, DEADLINE - 1ms);
        return;
    }
    // Well past the deadline the client is still there and answered.
    EXPECT_FALSE(wait_closed_blocking(client, 3 * DEADLINE));
    ASSERT_TRUE(client.send_all("VN\r\n"));
    EXPECT_NE(read_line_containing(client, "Nulling out Vhost"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationDeadline, testing::ValuesIn(CASES), case_name);

// A linked user is no longer a client: the deadline has nothing to do with it.
TEST(RegistrationDeadline, ALinkedUserStays) {
    Listener upstream;
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 5\nS boss\n", {DEADLINE_HOOK}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    ProxiedLink link;
    ASSERT_TRUE(link_through(proxy.port, upstream, link));
    EXPECT_FALSE(wait_closed_blocking(link.client, 3 * DEADLINE));
    EXPECT_TRUE(echo_round_trip(link, "PRIVMSG #c :still here\r\n"));
}

// Silent sockets that fill the user limit are closed at the deadline, and a real
// client gets in.
TEST(RegistrationDeadline, SilentSocketsGiveTheirSlotsBack) {
    ProxyProcess proxy;
    // Longer here: both slots must be seen taken before the first deadline.
    ASSERT_TRUE(proxy.start("D {port} 2\nS boss\n", {"QEL_TEST_REGISTRATION_DEADLINE_MS=1500"}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    // VN is answered before registration: an answer shows the socket was admitted. The
    // probe of wait_listening may hold a slot for a moment yet.
    auto admitted = [&](Peer& peer) {
        peer = Peer::connect_to(proxy.port);
        return peer.send_all("VN\r\n") && read_line_blocking(peer, 200ms) != "";
    };
    Peer first, second;
    ASSERT_TRUE(wait_until([&] { return admitted(first); }));
    ASSERT_TRUE(wait_until([&] { return admitted(second); }));
    Peer refused = Peer::connect_to(proxy.port);
    EXPECT_TRUE(wait_closed_blocking(refused, 300ms));
    EXPECT_TRUE(wait_closed_blocking(first, 3000ms));
    EXPECT_TRUE(wait_closed_blocking(second, 3000ms));
    Peer real = Peer::connect_to(proxy.port);
    ASSERT_TRUE(real.send_all("NICK joe\r\nUSER joe 0 * :Joe\r\n"));
    EXPECT_EQ(read_line_blocking(real), NOTICE + "Level two, lets connect to something real now\n");
}

} // namespace
