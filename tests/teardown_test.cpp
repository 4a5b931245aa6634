// SPDX-License-Identifier: MIT
// However a connection ends, with an operation in flight or bytes held, it leaves
// nothing behind: no descriptor, no record, no late callback into freed memory.
#include "core/connector.h"
#include "core/lookups.h"
#include "core/relay.h"
#include "support/fake_dns.h"
#include "support/fixtures.h"
#include "support/records.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Puts clients of the in-process proxy into a waiting or blocked state, then ends a connection or
// lets a deadline run, and checks what remains through client_count, link_count and, in the table
// test, the descriptor count. Test and proxy share one process, so that count takes in both ends
// of a connection, and the proxy's lists and deadlines are read and set directly. The proxy
// advances while a test turns it, through pump_until, next_line or turn, so bulk data is sent from
// a second thread or without blocking. Silent DNS names and FullListener supply the operations
// that never complete.
int descriptors() { return process_descriptor_count(getpid()); }

// A listener whose accept queue is full: a connect to it waits for good.
struct FullListener {
    int socket = -1;
    unsigned port = 0;
    // Kept open until the destructor, so the pending connects keep pressing on the queue. They are
    // descriptors of this process too, so they must exist before a test takes its baseline count.
    std::vector<int> fillers;
    FullListener() {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        listen(socket, 0);
        port = net_local_port(socket);
        // The condition does the work. With a backlog of 0, Linux typically completes the first
        // connect (full() is false) and leaves the second pending (true), so the loop ends with
        // two fillers; eight tries is the cap.
        for (int i = 0; i < 8 && !full(); ++i) {
        }
    }
    // One more connect; true when it stayed pending, so the queue is full.
    bool full() {
        // Not a plain query: each call opens and keeps another socket, and a pending one costs the
        // whole 200 ms wait.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        // The result is ignored because a non-blocking connect normally returns at once with
        // EINPROGRESS; the poll below tells how it went.
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        fillers.push_back(fd);
        pollfd entry{fd, POLLOUT, 0};
        // Zero means nothing happened in 200 ms. A completed or a refused connect both wake the
        // poll, and so count as not full.
        return poll(&entry, 1, 200) == 0;
    }
    ~FullListener() {
        for (int fd : fillers)
            close(fd);
        close(socket);
    }
};

// What the client is waiting on: the lookups wait on DNS names that never answer, Connect on a
// FullListener.
enum class Operation { ReverseLookup, VipLookup, ConnLookup, Connect };
// The first two act on the client's own socket; Die is the supervisor's command and takes every
// client down, the boss included.
enum class Ending { ClientResets, ClientCloses, Die };

struct Case {
    const char* name;
    Operation operation;
    Ending ending;
};
// Lets GoogleTest print the case by name. It is found through the argument's type, so it must stay
// in Case's namespace.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class InFlight : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(InFlight, EndingTheClientLeavesNothingBehind) {
    const Case& c = GetParam();
    InProcessProxy proxy;
    FakeDns dns;
    FullListener full;
    // Without a full queue the connect would complete and nothing would be in flight. Other
    // operations skip the extra probe.
    if (c.operation == Operation::Connect && !full.full())
        GTEST_SKIP() << "the accept queue never filled";
    lookups_use_servers(dns.servers_csv().c_str());
    dns.behave("mute.example", DnsBehaviour::never);
    dns.behave_ptr("127.0.0.9", DnsBehaviour::never);
    // Shorter than the 3000 ms allowed below for the client to go, so even an operation that runs
    // to its deadline fits within that wait.
    forward_lookup_deadline_ms = reverse_lookup_deadline_ms = connect_deadline_ms = 600;
    Peer boss = register_client(proxy, "boss");
    boss.send_all("MAIN supersecret\r\n");
    ASSERT_NE(proxy.next_line(boss).find("Welcome Supervisor!!"), std::string::npos);
    // Taken with the boss connected but before the client exists, so the client's descriptors must
    // all be gone again at the end.
    int before = descriptors();

    Peer client;
    if (c.operation == Operation::ReverseLookup) {
        // This address has the silenced PTR record, so connecting is enough to start a lookup that
        // hangs; no command is sent.
        client = Peer::connect_from("127.0.0.9", proxy.port);
        ASSERT_TRUE(proxy.pump_until([] { return client_count() == 2; }));
    } else {
        client = register_client(proxy, "joe");
        std::string asked = c.operation == Operation::VipLookup ? "VIP mute.example\r\n"
                            : c.operation == Operation::ConnLookup
                                ? "CONN mute.example 6667\r\n"
                                : "CONN 127.0.0.1 " + std::to_string(full.port) + "\r\n";
        client.send_all(asked);
        // Taking CONN's first reply shows the proxy has acted on the command. VIP is given no such
        // wait; the state check below covers it.
        if (c.operation != Operation::VipLookup) proxy.next_line(client); // Making reality
    }
    // The boss registered first, so the second record is the client's. It belongs to the proxy and
    // goes away with the client, so it must not be read after the ending.
    ClientConn* waiting = ClientList.next->next;
    ASSERT_NE(waiting, nullptr);
    ASSERT_TRUE(proxy.pump_until([&] { return waiting->state != CLIENT_REGISTERING; }, 500ms));
    EXPECT_NE(waiting->state, CLIENT_REGISTERING) << "the operation is in flight";

    if (c.ending == Ending::ClientResets) client.reset_now();
    if (c.ending == Ending::ClientCloses) client.close_now();
    if (c.ending == Ending::Die) boss.send_all("DIE\r\n");
    // Only DIE removes the boss as well; otherwise the boss's record is the one left.
    unsigned left = c.ending == Ending::Die ? 0u : 1u;
    ASSERT_TRUE(proxy.pump_until([&] { return client_count() == left; }, 3000ms));
    if (c.ending == Ending::Die) {
        EXPECT_TRUE(proxy.wait_closed(boss));
        boss.close_now();
    }
    // After DIE the test's end of this connection is still open and would be counted below.
    client.close_now();
    // c-ares gives up on a silent server after its own tries, later than ours.
    int expected = before - (c.ending == Ending::Die ? 1 : 0);
    // On DIE the boss's test socket is closed as well, so a baseline of 20 must fall to 19 or
    // less; further descriptors freed by the shutdown still pass.
    EXPECT_TRUE(proxy.pump_until([&] { return descriptors() <= expected; }, 8000ms))
        << descriptors() << " descriptors, expected " << expected;
    EXPECT_EQ(link_count(), 0u);
}

// Pairs each operation with the three endings, except ConnLookup, which has no ClientCloses row.
INSTANTIATE_TEST_SUITE_P(
    Table, InFlight,
    testing::Values(
        Case{"ResetDuringReverseLookup", Operation::ReverseLookup, Ending::ClientResets},
        Case{"CloseDuringReverseLookup", Operation::ReverseLookup, Ending::ClientCloses},
        Case{"DieDuringReverseLookup", Operation::ReverseLookup, Ending::Die},
        Case{"ResetDuringVip", Operation::VipLookup, Ending::ClientResets},
        Case{"CloseDuringVip", Operation::VipLookup, Ending::ClientCloses},
        Case{"DieDuringVip", Operation::VipLookup, Ending::Die},
        Case{"ResetDuringConnLookup", Operation::ConnLookup, Ending::ClientResets},
        Case{"DieDuringConnLookup", Operation::ConnLookup, Ending::Die},
        Case{"ResetDuringConnect", Operation::Connect, Ending::ClientResets},
        Case{"CloseDuringConnect", Operation::Connect, Ending::ClientCloses},
        Case{"DieDuringConnect", Operation::Connect, Ending::Die}),
    case_name);

// BKILL names links only: a client whose connect is in flight is not one, and
// its connect goes on.
TEST(InFlightBkill, AConnectingClientIsNoLink) {
    Listener upstream;
    InProcessProxy proxy;
    FullListener full;
    if (!full.full()) GTEST_SKIP() << "the accept queue never filled";
    connect_deadline_ms = 600;
    Peer boss = register_client(proxy, "boss");
    boss.send_all("MAIN supersecret\r\n");
    proxy.next_line(boss);
    Peer client = register_client(proxy, "joe");
    // The proxy's real descriptor for this client, so the "No such FD" answer shows that BKILL
    // searches links and not clients.
    int number = client_socket(ClientList.next->next);
    client.send_all("CONN 127.0.0.1 " + std::to_string(full.port) + "\r\n");
    proxy.next_line(client);
    boss.send_all("BKILL " + std::to_string(number) + "\r\n");
    EXPECT_EQ(proxy.next_line(boss), notice("boss", "No such FD " + std::to_string(number)));
    // The failure arrives once the 600 ms connect deadline passes, which shows that BKILL did not
    // cut the attempt short.
    EXPECT_EQ(proxy.next_line(client, 3000ms), notice("joe", "Failed Connection"));
    EXPECT_EQ(client_count(), 2u);
}

// A peer that takes nothing for longer than the stall deadline loses its link,
// and so does its client, which went away long ago.
TEST(Stall, AServerThatNeverReadsLosesTheLinkOfAClientThatLeft) {
    Listener upstream;
    InProcessProxy proxy;
    stall_deadline_ms = 500;
    LinkedClient linked = conn_through(proxy, upstream, "joe");
    std::atomic<bool> stop{false};
    // Runs on its own thread because a blocking send here would stop the proxy that has to drain
    // it. The thread also closes the client, so this thread leaves linked.client alone.
    auto sender = std::async(std::launch::async, [&] {
        uint64_t sent = send_pattern(linked.client.socket, 3, 8u << 20, stop);
        linked.client.close_now();
        return sent;
    });
    // Declared after sender so that it is destroyed first: the future's destructor waits for the
    // thread, which must have been told to stop by then.
    StopOnExit stopper{stop};
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.pump_until([] { return link_count() == 0; }, 15000ms));
    EXPECT_LT(sender.get(), 8u << 20) << "the server never read, so not everything was taken";
    EXPECT_NE(proxy.log_text().find("connection closed on joe@localhost"), std::string::npos);
    // The clock starts after the sender does, so the 500 ms stall may begin slightly earlier; 400
    // leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    Peer boss = register_client(proxy, "boss");
    boss.send_all("MAIN supersecret\r\nBWHO\r\n");
    // The welcome is the only line expected, so BWHO had no link to list.
    EXPECT_EQ(collect_lines(proxy, boss, 1),
              std::vector<std::string>{notice("boss", "Welcome Supervisor!!")});
}

// Held bytes that do move keep their link, however long the transfer takes.
TEST(Stall, ASlowButMovingReaderKeepsItsLink) {
    Listener upstream;
    InProcessProxy proxy;
    stall_deadline_ms = 300;
    LinkedClient linked = conn_through(proxy, upstream, "joe");
    std::atomic<bool> stop{false};
    const uint64_t total = 4u << 20;
    auto sender = std::async(std::launch::async,
                             [&] { return send_pattern(linked.client.socket, 5, total, stop); });
    StopOnExit stopper{stop};
    PatternCheck check;
    // At most 64 KiB is taken per pass, so the 4 MiB need at least 64 passes.
    std::vector<char> chunk(64 * 1024);
    auto deadline = std::chrono::steady_clock::now() + 20000ms;
    // Reads a little, now and then, for longer than the deadline in all.
    while (check.received < total && std::chrono::steady_clock::now() < deadline) {
        proxy.turn(5ms);
        // Must not block, since this thread also turns the proxy. An empty read or a close adds
        // nothing, and a lost link then shows as a short total at the deadline.
        ssize_t got = recv(linked.server.socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0) check.received += static_cast<uint64_t>(got);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(check.received, total);
    EXPECT_EQ(link_count(), 1u);
}

// A reset ends the link at once, though that socket's direction is held.
TEST(Stall, AResetEndsAHeldLinkAtOnce) {
    Listener upstream;
    InProcessProxy proxy;
    LinkedClient linked = conn_through(proxy, upstream, "joe");
    // The only link; the pointer is valid only while the link lives, so it is not used after the
    // reset.
    RelayLink* link = LinkList.next;
    std::string stream(4 << 20, 'x');
    size_t sent = 0;
    ASSERT_TRUE(proxy.pump_until(
        [&] {
            ssize_t n = send(linked.client.socket, stream.data() + sent, stream.size() - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            // Both are required: the proxy holds bytes for the server, and the client's socket
            // takes no more. If all 4 MiB went out, the zero-length send returns 0 and held alone
            // decides.
            return link->conn.server.held != nullptr && n <= 0;
        },
        10000ms));
    linked.client.reset_now();
    EXPECT_TRUE(proxy.pump_until([] { return link_count() == 0; }, 1000ms));
    // Unread data may come before the end of the stream, so bytes in pending are accepted when no
    // close is seen within the second.
    EXPECT_TRUE(wait_closed_blocking(linked.server, 1000ms) || linked.server.pending.size() > 0);
}
