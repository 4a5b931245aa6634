// SPDX-License-Identifier: MIT
#include "core/core_reset.h"
#include "core/event_loop.h"
#include "core/relay.h"
#include "startup/startup.h"
#include "support/fixtures.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// n clients over socket pairs; the test keeps their far ends.
std::vector<Peer> add_clients(int n) {
    std::vector<Peer> ends(static_cast<size_t>(n));
    for (auto& end : ends)
        add_pair_client(&end);
    return ends;
}

std::vector<ClientConn*> client_records() {
    std::vector<ClientConn*> records;
    for (ClientConn* c = ClientList.next; c != nullptr; c = c->next)
        records.push_back(c);
    return records;
}

struct PairLink {
    Peer client, server;
};

// Moves a descriptor to a number at or above at, as a busy proxy's would be.
int move_high(int socket, int at) {
    int high = fcntl(socket, F_DUPFD_CLOEXEC, at);
    close(socket);
    return high;
}

} // namespace

// Far more sockets than a fixed readiness set could hold, and all of them served.
TEST(Loop, EveryClientAndLinkIsServedWhateverTheirNumber) {
    InProcessProxy proxy;
    auto ends = add_clients(300);
    std::vector<PairLink> links(150);
    for (auto& pair : links)
        add_pair_link(&pair.client, &pair.server);
    for (size_t i = 0; i < ends.size(); ++i)
        ASSERT_TRUE(ends[i].send_all("NICK n" + std::to_string(i) + "\n"));
    for (auto& pair : links) {
        ASSERT_TRUE(pair.client.send_all("up\n"));
        ASSERT_TRUE(pair.server.send_all("down\n"));
    }
    auto records = client_records();
    ASSERT_TRUE(proxy.pump_until([&] {
        size_t done = 0;
        for (auto& pair : links)
            done += pair.server.poll_input() && pair.client.poll_input() &&
                    pair.server.pending == "up\n" && pair.client.pending == "down\n";
        for (ClientConn* record : records)
            done += session_of(record)->nick[0] != '\0';
        return done == links.size() + records.size();
    }));
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(session_of(records[i])->nick, "n" + std::to_string(i));
}

TEST(Loop, ASocketNumberFarAboveAThousandIsServed) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 4200) GTEST_SKIP() << "the hard descriptor limit is too low";
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
    InProcessProxy proxy;
    Peer client_end, server_end;
    RelayLink* link = append_link(&LinkList);
    half_attach(&link->conn.client, move_high(pair_for_test(&client_end), 4000), ORDER_LINK,
                nullptr, &link->conn);
    half_attach(&link->conn.server, move_high(pair_for_test(&server_end), 4100), ORDER_LINK,
                nullptr, &link->conn);
    ASSERT_TRUE(start_link(link, nullptr, 0));
    ASSERT_TRUE(client_end.send_all("PING :high\n"));
    EXPECT_EQ(proxy.next_line(server_end), "PING :high\n");
    core_reset();
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A peer that has hung up is reported on every wait; while its link holds bytes
// for the other side, the loop must still sleep.
TEST(Loop, AHungUpServerWhoseBytesWaitDoesNotMakeTheLoopSpin) {
    InProcessProxy proxy;
    Peer client, server;
    RelayLink* link = add_pair_link(&client, &server, "late", "localhost");
    std::string stream(4 * 1024 * 1024, 'x');
    size_t sent = 0;
    ASSERT_TRUE(proxy.pump_until(
        [&] {
            size_t before = sent;
            while (sent < stream.size()) {
                ssize_t n = send(server.socket, stream.data() + sent, stream.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            return link->conn.client.held != nullptr && sent == before;
        },
        10000ms));
    server.close_now();
    // Turns with nothing to do return without events, instead of at once with one.
    int busy = 0;
    for (int i = 0; i < 5; ++i)
        busy += proxy.turn(20ms) > 0;
    EXPECT_LE(busy, 1);
    ASSERT_TRUE(proxy.wait_closed(client, 30000ms));
    EXPECT_EQ(client.pending.size(), sent) << "every byte the server sent arrives";
    EXPECT_EQ(link_count(), 0u);
}

using LoopDeathTest = testing::Test;

TEST(LoopDeathTest, AFailedWaitEndsTheProcessWithCodeEight) {
    EXPECT_EXIT(
        {
            InProcessProxy proxy;
            event_loop_break_poller();
            dup2(2, 1); // the exit message goes to the console
            run_event_loop(proxy_config);
        },
        testing::ExitedWithCode(8), "Select call returned in error");
}

namespace {
int alarm_count = 0;
int alarm_writer = -1;
// Interrupts the wait a few times, then makes the client readable.
void on_alarm(int) {
    if (++alarm_count == 4) {
        static const char line[] = "NICK woken\n";
        ssize_t ignored = write(alarm_writer, line, sizeof line - 1);
        (void)ignored;
    }
}
} // namespace

// Runs turns under a stream of signals; exits 0 when they served the client.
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
    itimerval every{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    proxy.turn(5000ms);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    bool served = alarm_count >= 4 && strcmp(session_of(client)->nick, "woken") == 0;
    exit(served ? 0 : 3);
}

TEST(LoopDeathTest, AWaitInterruptedBySignalsIsRetried) {
    EXPECT_EXIT(turn_under_signals(), testing::ExitedWithCode(0), "");
}
