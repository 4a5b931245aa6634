// SPDX-License-Identifier: MIT
#include "core/admission.h"
#include "core/event_loop.h"
#include "protocol/protocol.h"
#include "support/fixtures.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Tests how the proxy admits, refuses, reads and drops clients that have just connected, with the
// proxy running inside the test process. A typical test builds an InProcessProxy from config
// lines, puts clients or links in place, connects a newcomer and pumps the event loop until a
// condition holds. The outcome is then read from the global ClientList, the user count, the log
// text and the peer's end of the connection.
unsigned users() { return users_held(); }

// Walks from ClientList, whose own entry is only the head, to the end of the chain; null when no
// client is held.
ClientConn* last_client() {
    ClientConn* client = ClientList.next;
    while (client != nullptr && client->next != nullptr)
        client = client->next;
    return client;
}

// The second number of d_line is the user limit, and clients and links are how many are in place
// before the newcomer arrives.
struct LimitCase {
    const char* name;
    const char* d_line;
    int clients;
    int links;
    bool admitted;
};
// Test output names the case, not its bytes.
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class UserLimit : public testing::TestWithParam<LimitCase> {};

} // namespace

TEST_P(UserLimit, CountsClientsAndLinks) {
    const LimitCase& c = GetParam();
    InProcessProxy proxy({c.d_line});
    // A client has one far end and a link has two, so ten clients and ten links need 10 + 2 * 10 =
    // 30.
    std::vector<Peer> ends(static_cast<size_t>(c.clients + 2 * c.links));
    size_t next = 0;
    for (int i = 0; i < c.clients; ++i)
        add_pair_client(&ends[next++]);
    for (int i = 0; i < c.links; ++i, next += 2)
        add_pair_link(&ends[next], &ends[next + 1]);
    // Taken before the newcomer connects, so that both branches measure against the filled state.
    unsigned before = users();

    Peer newcomer = proxy.connect_client();
    ASSERT_GE(newcomer.socket, 0);
    if (c.admitted) {
        // Admission happens inside the event loop, so the count rises only while the proxy is
        // pumped.
        ASSERT_TRUE(proxy.pump_until([&] { return users() == before + 1; }));
        EXPECT_NE(proxy.log_text().find(": Connection from localhost\n"), std::string::npos);
        EXPECT_TRUE(newcomer.poll_input()) << "an admitted client stays connected";
    } else {
        EXPECT_TRUE(proxy.wait_closed(newcomer));
        EXPECT_EQ(newcomer.pending, "") << "a refused client gets no notice";
        EXPECT_EQ(users(), before);
        EXPECT_EQ(proxy.log_text(), "");
    }
}

// A link counts as one user although it has two ends: under a limit of 2, a client and a link make
// 1 + 1 = 2 and refuse the newcomer, while one link alone leaves a place.
INSTANTIATE_TEST_SUITE_P(Cases, UserLimit,
                         testing::Values(LimitCase{"ClientAndLinkFillTwo", "D 0 2", 1, 1, false},
                                         LimitCase{"TwoLinksFillTwo", "D 0 2", 0, 2, false},
                                         LimitCase{"OneClientLeavesRoom", "D 0 2", 1, 0, true},
                                         LimitCase{"OneLinkLeavesRoom", "D 0 2", 0, 1, true},
                                         LimitCase{"ZeroIsUnlimited", "D 0 0", 10, 10, true}),
                         case_name);

// Refusing a newcomer for the user limit holds up nobody already admitted.
TEST(Admission, ARefusalLeavesWaitingClientsServed) {
    InProcessProxy proxy({"D 0 2"});
    Peer waiting, link_client, link_server;
    ClientConn* client = add_pair_client(&waiting);
    add_pair_link(&link_client, &link_server);
    ASSERT_TRUE(waiting.send_all("NICK joe\n"));
    Peer refused = proxy.connect_client();
    ASSERT_TRUE(proxy.pump_until(
        [&] { return !refused.poll_input() && session_of(client)->nick[0] != '\0'; }));
    EXPECT_STREQ(session_of(client)->nick, "joe");
    EXPECT_EQ(users(), 2u);
}

struct AuthCase {
    const char* name;
    const char* d_line;
    uint32_t flags;
};
// Test output names the case, not its bytes.
void PrintTo(const AuthCase& c, std::ostream* out) { *out << c.name; }

class AdmissionFlags : public testing::TestWithParam<AuthCase> {};

TEST_P(AdmissionFlags, AuthedOnlyWithoutAClientPassword) {
    InProcessProxy proxy({GetParam().d_line});
    Peer peer = proxy.admit_client();
    ASSERT_NE(last_client(), nullptr);
    EXPECT_EQ(session_of(last_client())->flags, GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Passwords, AdmissionFlags,
                         testing::Values(AuthCase{"NoPassword", "D 0 0", CF_AUTHED},
                                         AuthCase{"PasswordConfigured", "D 0 0 secret", 0u}),
                         case_name);

TEST(Admission, RecordStartsWithDefaultVhostAndPeerHost) {
    InProcessProxy proxy({"X 127.0.0.5"});
    Peer peer = proxy.admit_client();
    ClientConn* client = last_client();
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->vhost, "127.0.0.5");
    EXPECT_STREQ(client->peer_host, "localhost");
    EXPECT_STREQ(session_of(client)->nick, "");
    EXPECT_EQ(client->input.length, 0);
    EXPECT_EQ(peer.pending, "") << "no notice at admission";
}

// Bytes a newcomer sent at once wait until its name is known: its first line
// comes after "Connection from", even when it took a number a closed link had.
TEST(Admission, ANewClientIsReadOnlyOnceItIsNamed) {
    InProcessProxy proxy;
    Peer link_client, link_server;
    add_pair_link(&link_client, &link_server);
    link_client.close_now();
    Peer newcomer = proxy.connect_client();
    ASSERT_TRUE(newcomer.send_all("NICK early\n"));
    ASSERT_TRUE(proxy.pump_until([] { return link_count() == 0 && ClientList.next != nullptr; }));
    ClientConn* client = ClientList.next;
    ASSERT_TRUE(proxy.pump_until([&] { return session_of(client)->nick[0] != '\0'; }));
    EXPECT_STREQ(session_of(client)->nick, "early");
    EXPECT_STREQ(client->peer_host, "localhost");
}

TEST(Admission, AClientThatClosesBeforeLinkingGoesWithoutALogLine) {
    InProcessProxy proxy;
    Peer peer = proxy.admit_client();
    ASSERT_TRUE(peer.send_all("NICK gone\n"));
    ASSERT_TRUE(proxy.pump_until([] { return session_of(ClientList.next)->nick[0] != '\0'; }));
    int socket = client_socket(ClientList.next);
    std::string log_before = proxy.log_text();
    peer.close_now();
    ASSERT_TRUE(proxy.pump_until([] { return ClientList.next == nullptr; }));
    EXPECT_FALSE(socket_is_open(socket));
    EXPECT_EQ(proxy.log_text(), log_before);
}

// How the first of two ready clients ends: closing, or a line too long.
class FirstClientDropped : public testing::TestWithParam<bool> {};

TEST_P(FirstClientDropped, TheOtherIsStillRead) {
    InProcessProxy proxy;
    Peer first, second;
    add_pair_client(&first);
    ClientConn* later = add_pair_client(&second);
    if (GetParam())
        first.close_now();
    else
        ASSERT_TRUE(first.send_all(std::string(LINE_BUFFER_SIZE, 'x')));
    ASSERT_TRUE(second.send_all("NICK second\n"));

    ASSERT_TRUE(proxy.pump_until(
        [&] { return client_count() == 1 && session_of(later)->nick[0] != '\0'; }));
    EXPECT_EQ(ClientList.next, later);
    EXPECT_STREQ(session_of(later)->nick, "second");
    EXPECT_TRUE(proxy.wait_closed(first));
    EXPECT_EQ(proxy.log_text(), "") << "a dropped client leaves no log line";
}

INSTANTIATE_TEST_SUITE_P(Ways, FirstClientDropped, testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "Closes" : "LineTooLong");
                         });

TEST(Admission, NoMemoryForTheRecordClosesTheConnectionQuietly) {
    InProcessProxy proxy;
    lists_fail_allocations = true;
    Peer peer = proxy.connect_client();
    bool closed = proxy.wait_closed(peer);
    // The switch is global, so it is cleared before the next client, whose record has to be
    // allocated.
    lists_fail_allocations = false;
    EXPECT_TRUE(closed);
    EXPECT_EQ(users(), 0u);
    EXPECT_EQ(proxy.log_text(), "");
    // One failed allocation must leave the proxy able to admit the next client.
    Peer next = proxy.admit_client();
    EXPECT_EQ(users(), 1u);
}

namespace {

// Lowers the descriptor limit to the lowest free number, so that the next
// descriptor the process asks for is refused; restores it when done.
struct NoFreeDescriptors {
    rlimit saved{};
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved);
        // dup takes the lowest free number, which is closed again at once and so stays free.
        int lowest_free = dup(0);
        close(lowest_free);
        // The limit is one above the highest number allowed: if 12 is the lowest free, a limit of
        // 12 permits 0 to 11, all in use. Only the soft limit changes, so it can be raised again
        // without privileges, and descriptors already open keep working.
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    // After an explicit restore this sets the same saved limit once more, which changes nothing.
    ~NoFreeDescriptors() { restore(); }
    void restore() { setrlimit(RLIMIT_NOFILE, &saved); }
};

bool listener_watched() { return !accepting_paused(); }

} // namespace

TEST(Admission, OutOfDescriptorsPausesAcceptingUntilASocketCloses) {
    InProcessProxy proxy;
    Peer leaving;
    add_pair_client(&leaving);
    // Connected before the limit drops, because the test's own end needs a descriptor as well.
    Peer newcomer = proxy.connect_client();
    {
        NoFreeDescriptors tight;
        proxy.turn(100ms);
        EXPECT_EQ(client_count(), 1u) << "the accept had no descriptor";
        // The pending connection must not make every wait return at once.
        EXPECT_FALSE(listener_watched());
        // The connection is still pending, yet the turn reports no events, since the listener is
        // not being watched.
        EXPECT_EQ(proxy.turn(20ms), 0);
        leaving.close_now();
        ASSERT_TRUE(proxy.pump_until([] { return client_count() == 0; }));
        EXPECT_TRUE(listener_watched()) << "a closed socket frees a descriptor";
        // The limit is still tight here, so the newcomer can only be accepted on a number that the
        // closed connection gave back.
        ASSERT_TRUE(proxy.pump_until([] { return client_count() == 1; }));
    }
    EXPECT_TRUE(newcomer.poll_input());
}

TEST(Admission, OutOfDescriptorsPauseEndsOnItsOwn) {
    InProcessProxy proxy;
    Peer newcomer = proxy.connect_client();
    NoFreeDescriptors tight;
    proxy.turn(100ms);
    EXPECT_FALSE(listener_watched());
    // No connection closes in this test, so accepting has to resume without that signal; raising
    // the limit only lets the later accept succeed.
    tight.restore();
    ASSERT_TRUE(proxy.pump_until([] { return client_count() == 1; }));
    EXPECT_NE(proxy.log_text().find("Connection from localhost"), std::string::npos);
}

// A connection reset before its accept, as a balancer's health check often is, has
// no peer address left: it is closed, neither admitted nor logged as a nameless client.
TEST(Admission, AConnectionResetBeforeItsAcceptIsOnlyClosed) {
    for (const char* line : {"C 6667", "F 127.0.0.1"}) {
        SCOPED_TRACE(line);
        InProcessProxy proxy({line});
        Peer gone = proxy.connect_client();
        gone.reset_now();
        Peer stays = proxy.connect_client();
        ASSERT_TRUE(stays.send_all(std::string(line)[0] == 'F' ? "PROXY UNKNOWN\r\n" : ""));
        ASSERT_TRUE(proxy.pump_until([] { return users_held() == 1; }));
        proxy.lines_for(stays);
        EXPECT_EQ(users_held(), 1u);
        EXPECT_EQ(proxy.log_text().find("Connection from \n"), std::string::npos)
            << proxy.log_text();
    }
}
