/*
 * Builds the event loop's read set from hand-made client and link records and checks which sockets
 * get a place, then runs real turns to see what the choice means for waiting clients. The records
 * sit in the global ClientList and LinkList, so each test first creates an InProcessProxy and then
 * adds its socket pairs. Places go to the listener, then to clients in list order, then to links.
 * highest_socket is compared after each build and also covers sockets that got no place. The last
 * tests break or interrupt the wait itself, in a child process.
 */
#include "core/event_loop.h"
#include "support/fixtures.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A snapshot taken when constructed: records changed afterwards need a new Watched. Tests read
// highest_socket only after building one.
struct Watched {
    ReadSet set;
    Watched() { build_read_set(&set); }
    bool holds(int socket) const { return read_set_holds(&set, socket); }
};

// n clients over socket pairs; the test keeps their far ends.
std::vector<Peer> add_clients(int n) {
    // Sized once, so the address handed to add_pair_client stays valid while the remaining ends
    // are filled.
    std::vector<Peer> ends(static_cast<size_t>(n));
    for (auto& end : ends)
        add_pair_client(&end);
    return ends;
}

// ClientList itself is only the head, so the walk starts at its next. The result keeps list order,
// which lets a test treat back() as the client left out.
std::vector<int> client_sockets() {
    std::vector<int> sockets;
    for (ClientConn* c = ClientList.next; c != nullptr; c = c->next)
        sockets.push_back(c->socket);
    return sockets;
}

} // namespace

TEST(ReadSet, EmptyListsWatchOnlyTheListener) {
    InProcessProxy proxy;
    Watched watched;
    // Fatal on a mismatch, because the next check reads entry 0.
    ASSERT_EQ(watched.set.count, 1);
    EXPECT_EQ(watched.set.sockets[0], listener_socket);
    EXPECT_EQ(highest_socket, listener_socket);
}

TEST(ReadSet, SixtyThreeClientsFillTheSetAndCrowdOutLinks) {
    InProcessProxy proxy;
    // The listener and 63 clients make 64 entries, so the link added next finds no place.
    auto ends = add_clients(63);
    Peer link_client, link_server;
    RelayLink* link = add_pair_link(&link_client, &link_server);

    Watched watched;
    EXPECT_EQ(watched.set.count, READ_SET_LIMIT);
    EXPECT_EQ(watched.set.sockets[0], listener_socket);
    for (int socket : client_sockets())
        EXPECT_TRUE(watched.holds(socket)) << socket;
    EXPECT_FALSE(watched.holds(link->client_socket));
    EXPECT_FALSE(watched.holds(link->server_socket));
    // Neither link socket is watched, yet both count here. They were opened last, so they lie
    // above the clients' numbers.
    EXPECT_EQ(highest_socket, std::max(link->client_socket, link->server_socket));
}

TEST(ReadSet, TheSixtyFourthClientIsNotWatched) {
    InProcessProxy proxy;
    auto ends = add_clients(64);
    auto sockets = client_sockets();

    Watched watched;
    EXPECT_EQ(watched.set.count, READ_SET_LIMIT);
    // Indexes 0 to 62 fit beside the listener; index 63, the last, does not.
    for (int i = 0; i < 63; ++i)
        EXPECT_TRUE(watched.holds(sockets[static_cast<size_t>(i)]));
    EXPECT_FALSE(watched.holds(sockets.back()));
    EXPECT_EQ(highest_socket, *std::max_element(sockets.begin(), sockets.end()));
}

TEST(ReadSet, SetFillingInsideALinkWatchesOnlyItsClientSide) {
    InProcessProxy proxy;
    // The listener and 62 clients take 63 places, leaving one for a link that has two sockets.
    auto ends = add_clients(62);
    Peer link_client, link_server;
    RelayLink* link = add_pair_link(&link_client, &link_server);

    Watched watched;
    EXPECT_EQ(watched.set.count, READ_SET_LIMIT);
    EXPECT_TRUE(watched.holds(link->client_socket));
    EXPECT_FALSE(watched.holds(link->server_socket));
}

TEST(ReadSet, HighestSocketCoversSocketsLeftOut) {
    InProcessProxy proxy;
    auto ends = add_clients(64);
    // Give the left-out records numbers far above every watched one.
    ClientConn* last = ClientList.next;
    while (last->next != nullptr)
        last = last->next;
    // F_DUPFD gives the lowest free number from 900 up. The old number is closed and the record
    // takes the new one, so the connection itself stays open.
    int high_client = fcntl(last->socket, F_DUPFD, 900);
    close(last->socket);
    last->socket = high_client;
    Peer link_client, link_server;
    RelayLink* link = add_pair_link(&link_client, &link_server);
    // Starting at 950 keeps this above the client's number, so the expected maximum is known.
    int high_server = fcntl(link->server_socket, F_DUPFD, 950);
    close(link->server_socket);
    link->server_socket = high_server;

    Watched watched;
    EXPECT_FALSE(watched.holds(high_client));
    EXPECT_FALSE(watched.holds(high_server));
    EXPECT_EQ(highest_socket, high_server);

    // Once the link goes, the highest is the left-out client.
    int client_side = link->client_socket;
    // The link is not read after its removal: both sockets are closed through copies of their
    // numbers.
    remove_link(&LinkList, client_side);
    close(client_side);
    close(high_server);
    Watched again;
    EXPECT_EQ(highest_socket, high_client);
}

TEST(ReadSet, ALeftOutClientIsServedOnceAnEarlierOneGoes) {
    InProcessProxy proxy;
    auto ends = add_clients(64);
    ends.back().send_all("NICK late\n");
    ClientConn* late = ClientList.next;
    while (late->next != nullptr)
        late = late->next;

    // The late client's line is already waiting in its socket, so an empty nick after this turn
    // shows that it was not watched.
    proxy.turn(20ms);
    EXPECT_STREQ(late->nick, "");
    ends.front().close_now();
    // One turn drops the closed client, a later one reads the late client.
    EXPECT_TRUE(proxy.pump_until([&] { return client_count() == 63 && late->nick[0] != '\0'; }));
    EXPECT_STREQ(late->nick, "late");
}

using ReadSetDeathTest = testing::Test;

TEST(ReadSetDeathTest, AClosedSocketInARecordEndsTheProcessWithCodeEight) {
    EXPECT_EXIT(
        {
            InProcessProxy proxy;
            Peer far_end;
            ClientConn* client = add_pair_client(&far_end);
            close(client->socket); // left in the record: the wait must fail
            dup2(2, 1);            // the exit message goes to the console
            proxy.turn(1000ms);
            exit(0);
        },
        testing::ExitedWithCode(8), "Select call returned in error");
}

namespace {
int alarm_count = 0;
int alarm_writer = -1;
// Interrupts the wait a few times, then makes the client readable.
void on_alarm(int) {
    // The first three signals interrupt with nothing to read; only the fourth writes, so the line
    // is sent once however many signals follow.
    if (++alarm_count == 4) {
        static const char line[] = "NICK woken\n";
        ssize_t ignored = write(alarm_writer, line, sizeof line - 1);
        (void)ignored;
    }
}
} // namespace

// Runs one turn under a stream of signals; exits 0 when the turn served the client.
[[noreturn]] void turn_under_signals() {
    InProcessProxy proxy;
    Peer far_end;
    ClientConn* client = add_pair_client(&far_end);
    alarm_writer = far_end.socket;
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait sees EINTR
    sigaction(SIGALRM, &action, nullptr);
    // First signal after 5 ms, then one every 5 ms: the fourth comes at about 20 ms, far inside
    // the 5000 ms turn.
    itimerval every{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    proxy.turn(5000ms);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    bool served = alarm_count >= 4 && strcmp(client->nick, "woken") == 0;
    // Code 3 tells a turn that ended without serving the client from success.
    exit(served ? 0 : 3);
}

// EXPECT_EXIT runs the function in a child process, so its signal handler and timer do not reach
// other tests.
TEST(ReadSetDeathTest, AWaitInterruptedBySignalsIsRetried) {
    EXPECT_EXIT(turn_under_signals(), testing::ExitedWithCode(0), "");
}
