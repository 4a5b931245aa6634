// SPDX-License-Identifier: MIT
// Hostile and broken peers, and running out of descriptors: the proxy ends what
// must end and goes on serving everyone else.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <future>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Breaks connections to a running proxy process and then checks what is left. Each test keeps a
// healthy link whose echoes must still come back after the damage. In the parameterised test a
// second thread floods one direction of link a while the test thread receives, faults the
// receiving end and expects the sending end to be cut off. The descriptor test fills the process
// to its limit, one admitted client at a time, and makes room again by ending a link.
constexpr uint64_t FLOOD_BYTES = 64ull << 20;
constexpr uint64_t BEFORE_FAULT = 1ull << 20;

const char CONFIG[] = "D {port} 0\nS sup\nL {dir}/qel.log\n";

// Returns void because a failed ASSERT_TRUE leaves just the function it stands in: the calling
// test goes on to its next check.
void expect_live_round_trips(ProxiedLink& link, int count) {
    for (int i = 0; i < count; ++i) {
        std::string line = "PING :" + std::to_string(i) + "\n";
        ASSERT_TRUE(echo_round_trip(link, line)) << "round trip " << i << " not answered in time";
    }
}

// Reads and discards until the connection ends; false if it is still open at the limit.
bool ends_within(int socket, Millis limit) {
    char chunk[65536];
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{socket, POLLIN, 0};
        // Slices of 50 ms bring the loop back to the deadline; a timeout (0) and an interrupted
        // poll (-1) both start another turn.
        if (poll(&entry, 1, 50) <= 0) continue;
        ssize_t got = recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        // Zero is an orderly end, and an error such as ECONNRESET counts as an end too. EAGAIN and
        // EINTR mean that nothing was read this time.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

enum class Fault { Reset, HalfClose };

struct FaultCase {
    const char* name;
    bool client_floods; // else the upstream floods towards the client
    Fault fault;        // done by the receiving end, in the middle of the flood
};
// Test output names the case, not its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class MidTransferFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MidTransferFault, LinkEndsAndOthersAreStillServed) {
    const FaultCase& param = GetParam();
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start(CONFIG));
    ASSERT_TRUE(proxy.wait_listening());
    Listener upstream_a, upstream_b;
    ProxiedLink a, b;
    ASSERT_TRUE(link_through(proxy.port, upstream_a, a, "victim"));
    ASSERT_TRUE(link_through(proxy.port, upstream_b, b, "bystander"));
    Peer& sender = param.client_floods ? a.client : a.server;
    Peer& receiver = param.client_floods ? a.server : a.client;

    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async,
                            [&] { return send_pattern(sender.socket, 3, FLOOD_BYTES, stop); });
    // Declared after flood and so destroyed before it. The destructor of a future from std::async
    // waits for its thread, so an early return through a failed ASSERT needs the flood told to
    // stop first.
    StopOnExit stopper{stop};
    PatternCheck first = receive_pattern(receiver.socket, 3, BEFORE_FAULT, 5000ms);
    ASSERT_EQ(first.received, BEFORE_FAULT);
    ASSERT_EQ(first.first_mismatch, -1);
    if (param.fault == Fault::Reset) {
        receiver.reset_now();
    } else {
        // Shuts the sending direction alone. The receiver could still read, so the end that
        // ends_within finds after draining the flood has to come from the proxy.
        ASSERT_EQ(shutdown(receiver.socket, SHUT_WR), 0);
        EXPECT_TRUE(ends_within(receiver.socket, 5000ms)) << "the half-closed end stayed open";
    }

    // The proxy tears the link down: the flooding end's sends fail and it sees the end.
    auto done = flood.wait_for(5s);
    // Set after the wait, so that a ready future means the sends failed by themselves and not that
    // the thread was asked to stop.
    stop = true;
    EXPECT_EQ(done, std::future_status::ready) << "the flooding end was never cut off";
    EXPECT_LT(flood.get(), FLOOD_BYTES);
    EXPECT_TRUE(ends_within(sender.socket, 5000ms));
    EXPECT_TRUE(wait_until([&] {
        return count_of(read_file(proxy.dir.file("qel.log")), "connection closed on") == 1;
    }));

    expect_live_round_trips(b, 100);
    ProxiedLink again;
    ASSERT_TRUE(link_through(proxy.port, upstream_a, again, "again"));
    expect_live_round_trips(again, 10);
    EXPECT_TRUE(process_alive(proxy.pid));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MidTransferFault,
    ::testing::Values(FaultCase{"ClientResetsWhileReceiving", false, Fault::Reset},
                      FaultCase{"ServerResetsWhileReceiving", true, Fault::Reset},
                      FaultCase{"ClientHalfClosesWhileReceiving", false, Fault::HalfClose},
                      FaultCase{"ServerHalfClosesWhileReceiving", true, Fault::HalfClose}),
    case_name);

TEST(Peers, ResetsAndSilentClientsBeforeLinkingHarmNoOne) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start(CONFIG));
    ASSERT_TRUE(proxy.wait_listening());
    Listener upstream;
    ProxiedLink live;
    ASSERT_TRUE(link_through(proxy.port, upstream, live));

    Peer silent = Peer::connect_to(proxy.port);
    Peer half_line = Peer::connect_to(proxy.port);
    ASSERT_TRUE(half_line.send_all("NICK unfinish"));
    Peer resets = Peer::connect_to(proxy.port);
    ASSERT_TRUE(resets.send_all("NICK r\nUSER a b c d\n"));
    resets.reset_now();
    Peer half_closed = Peer::connect_to(proxy.port);
    ASSERT_TRUE(half_closed.send_all("NICK h\n"));
    ASSERT_EQ(shutdown(half_closed.socket, SHUT_WR), 0);

    expect_live_round_trips(live, 100);
    // A client that ended its sending is dropped; those merely slow to speak stay.
    EXPECT_TRUE(ends_within(half_closed.socket, 3000ms));
    EXPECT_TRUE(silent.poll_input());
    EXPECT_TRUE(half_line.poll_input());
    // The leading newline ends the "NICK unfinish" sent earlier. The notice addressed to that nick
    // shows that the partial line was kept while the others failed.
    ASSERT_TRUE(half_line.send_all("\nUSER a b c d\n"));
    EXPECT_NE(read_line_blocking(half_line).find("NOTICE unfinish :Level two"), std::string::npos);
    EXPECT_TRUE(process_alive(proxy.pid));
}

TEST(Descriptors, ExhaustionKeepsLinksRelayingWithoutSpinningAndAdmitsOnceFreed) {
    constexpr unsigned limit = 32;
    ProxyProcess proxy;
    LaunchOptions options;
    options.descriptor_limit = limit;
    ASSERT_TRUE(start_proxy_with(proxy, CONFIG, options));
    ASSERT_TRUE(proxy.wait_listening());
    std::string log = proxy.dir.file("qel.log");
    auto admitted = [&] { return count_of(read_file(log), "Connection from"); };

    Listener upstream_a, upstream_b;
    ProxiedLink a;
    ASSERT_TRUE(link_through(proxy.port, upstream_a, a));
    std::vector<Peer> clients;
    while (process_descriptor_count(proxy.pid) < static_cast<int>(limit)) {
        ASSERT_LT(clients.size(), limit) << "descriptors never ran out";
        size_t before = admitted();
        clients.push_back(Peer::connect_to(proxy.port));
        // The kernel completes a connect before the proxy accepts it. Without waiting for the log
        // line, the loop would count descriptors too early and connect more clients than fit.
        ASSERT_TRUE(wait_until([&] { return admitted() == before + 1; }));
    }

    // This one waits in the backlog; its registration is already on the way.
    size_t before = admitted();
    Peer waiting = Peer::connect_to(proxy.port);
    ASSERT_GE(waiting.socket, 0);
    ASSERT_TRUE(waiting.send_all("NICK late\nUSER a b c d\n"));
    Millis cpu_before = process_cpu_time(proxy.pid);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_until([&] { return admitted() > before; }, 1000ms));
    Millis cpu_used = process_cpu_time(proxy.pid) - cpu_before;
    auto elapsed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
    // CPU time must stay under 30% of the time waited: over 1000 ms, less than 300 ms. A loop
    // woken again and again by the connection it cannot accept would use far more.
    EXPECT_LT(cpu_used.count() * 100, elapsed.count() * 30)
        << "used " << cpu_used.count() << " ms of CPU in " << elapsed.count() << " ms";

    expect_live_round_trips(a, 50);
    // A CONN needs a descriptor too: it fails with a notice, nothing else breaks.
    Peer& last = clients.back();
    ASSERT_TRUE(last.send_all("NICK y\nUSER a b c d\nCONN 127.0.0.1 " +
                              std::to_string(upstream_b.port) + "\n"));
    std::string reply;
    // Lines answering the registration may come before the failure notice, so up to four are read.
    for (int i = 0; i < 4 && reply.find(":Failed Connection") == std::string::npos; ++i)
        reply = read_line_blocking(last);
    EXPECT_NE(reply.find(":Failed Connection"), std::string::npos) << reply;

    // Ending link A frees two descriptors: the waiting client gets in.
    a.client.close_now();
    EXPECT_TRUE(ends_within(a.server.socket, 3000ms));
    std::string notice = read_line_blocking(waiting, 3000ms);
    EXPECT_NE(notice.find("NOTICE late :Level two"), std::string::npos) << notice;
    EXPECT_TRUE(process_alive(proxy.pid));
}

} // namespace
