// SPDX-License-Identifier: MIT
// One peer that stops reading must hold up only its own link: the proxy keeps
// relaying every other link, and the held-up bytes all arrive once it reads again.
#include "core/lists.h"
#include "support/fixtures.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <regex>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr uint64_t FLOOD_BYTES = 64ull << 20;
constexpr int ROUND_TRIPS = 1000;
// Loose: only proves that bytes keep moving, not how fast.
constexpr Millis STALL_LIMIT = 10000ms;

struct RunningProxy {
    ProxyProcess process;
    Listener upstream_a;
    Listener upstream_b;
    ProxiedLink a;
    ProxiedLink b;

    void start() {
        ASSERT_TRUE(process.start("D {port} 0\nS sup\nL {dir}/qel.log\n"));
        ASSERT_TRUE(process.wait_listening());
        ASSERT_TRUE(link_through(process.port, upstream_a, a, "stuck"));
        ASSERT_TRUE(link_through(process.port, upstream_b, b, "live"));
    }
};

void expect_live_round_trips(ProxiedLink& link, int count) {
    for (int i = 0; i < count; ++i) {
        std::string line = "PRIVMSG #c :round trip " + std::to_string(i) + "\n";
        ASSERT_TRUE(echo_round_trip(link, line)) << "round trip " << i << " not answered in time";
    }
}

void expect_intact(const PatternCheck& check, uint64_t total) {
    EXPECT_EQ(check.received, total);
    EXPECT_EQ(check.first_mismatch, -1) << "stream differs from what was sent";
    EXPECT_FALSE(check.reset);
}

// Which end of link A floods and which end of it stops reading.
struct StuckCase {
    const char* name;
    bool client_floods; // else the upstream floods and the client is stuck
};
// Test output names the case, not its bytes.
void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.name; }

class StuckReader : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckReader, OtherLinkStaysLiveAndHeldBytesArriveIntact) {
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(proxy.start());
    Peer& sender = GetParam().client_floods ? proxy.a.client : proxy.a.server;
    Peer& reader = GetParam().client_floods ? proxy.a.server : proxy.a.client;

    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async,
                            [&] { return send_pattern(sender.socket, 7, FLOOD_BYTES, stop); });
    StopOnExit stopper{stop};
    expect_live_round_trips(proxy.b, ROUND_TRIPS);
    // The stuck side never read, so the flood cannot have finished: the proxy held
    // it back instead of queueing it without bound.
    EXPECT_EQ(flood.wait_for(0s), std::future_status::timeout);

    PatternCheck check = receive_pattern(reader.socket, 7, FLOOD_BYTES, STALL_LIMIT);
    stop = true;
    EXPECT_EQ(flood.get(), FLOOD_BYTES);
    expect_intact(check, FLOOD_BYTES);
    expect_live_round_trips(proxy.b, 10);
    EXPECT_TRUE(process_alive(proxy.process.pid));
}

INSTANTIATE_TEST_SUITE_P(Relay, StuckReader,
                         ::testing::Values(StuckCase{"ClientStopsReading", false},
                                           StuckCase{"UpstreamStopsReading", true}),
                         case_name);

TEST(BusyLink, BothDirectionsAtOnceKeepEveryByteInOrder) {
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(proxy.start());
    constexpr uint64_t total = 16ull << 20;
    std::atomic<bool> stop{false};
    auto up = std::async(std::launch::async,
                         [&] { return send_pattern(proxy.a.client.socket, 11, total, stop); });
    auto down = std::async(std::launch::async,
                           [&] { return send_pattern(proxy.a.server.socket, 12, total, stop); });
    StopOnExit stopper{stop};
    auto at_server = std::async(std::launch::async, [&] {
        return receive_pattern(proxy.a.server.socket, 11, total, STALL_LIMIT);
    });
    PatternCheck at_client = receive_pattern(proxy.a.client.socket, 12, total, STALL_LIMIT);
    // Meanwhile the other link is served too.
    expect_live_round_trips(proxy.b, 20);
    PatternCheck upstream_side = at_server.get();
    stop = true;
    EXPECT_EQ(up.get(), total);
    EXPECT_EQ(down.get(), total);
    expect_intact(at_client, total);
    expect_intact(upstream_side, total);
}

// A reader whose receive window is below one segment still gets a stream at the
// pace it reads: no send through the link waits for the acknowledgement of the one
// before, which such a reader delays. Loose: the fault took about 50 s here.
constexpr uint64_t SMALL_WINDOW_BYTES = 2ull << 20;
constexpr auto SMALL_WINDOW_LIMIT = 15s;

struct SmallWindowCase {
    const char* name;
    bool client_reads; // else the upstream reads
    // The reader starts late: the proxy has all it may queue towards the window
    // offered before the buffer shrank, in whatever segments it made of it.
    Millis starts_after;
};
void PrintTo(const SmallWindowCase& c, std::ostream* out) { *out << c.name; }

class SmallWindow : public ::testing::TestWithParam<SmallWindowCase> {};

TEST_P(SmallWindow, StreamArrivesAtTheReadersPace) {
    ProxyProcess process;
    ASSERT_TRUE(process.start("D {port} 0\nS sup\nL {dir}/qel.log\n"));
    ASSERT_TRUE(process.wait_listening());
    Listener upstream;
    ProxiedLink link;
    ASSERT_TRUE(link_through(process.port, upstream, link, "small"));
    bool client_reads = GetParam().client_reads;
    Peer& sender = client_reads ? link.server : link.client;
    Peer& reader = client_reads ? link.client : link.server;
    // Shrunk once connected, as the buffer of a reader short of memory is.
    int window = 4096;
    ASSERT_EQ(setsockopt(reader.socket, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);

    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async, [&] {
        return send_pattern(sender.socket, 31, SMALL_WINDOW_BYTES, stop);
    });
    StopOnExit stopper{stop};
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(GetParam().starts_after);
    PatternCheck check = receive_pattern(reader.socket, 31, SMALL_WINDOW_BYTES, STALL_LIMIT);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    EXPECT_EQ(flood.get(), SMALL_WINDOW_BYTES);
    expect_intact(check, SMALL_WINDOW_BYTES);
    EXPECT_LT(took, SMALL_WINDOW_LIMIT)
        << std::chrono::duration_cast<Millis>(took).count() << " ms for 2 MiB";
}

INSTANTIATE_TEST_SUITE_P(Relay, SmallWindow,
                         ::testing::Values(SmallWindowCase{"ClientReads", true, 0ms},
                                           SmallWindowCase{"UpstreamReads", false, 0ms},
                                           SmallWindowCase{"ClientReadsLate", true, 300ms},
                                           SmallWindowCase{"UpstreamReadsLate", false, 300ms}),
                         case_name);

// Bytes sent right before a close reach the other side before it sees the close.
struct CloseCase {
    const char* name;
    bool server_closes;
    uint64_t bytes;
    bool wait_for_teardown; // read only after the proxy logged the close
};
// Test output names the case, not its bytes.
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class TeardownOrder : public ::testing::TestWithParam<CloseCase> {};

TEST_P(TeardownOrder, LastBytesArriveBeforeTheClose) {
    const CloseCase& param = GetParam();
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(proxy.start());
    Peer& closer = param.server_closes ? proxy.a.server : proxy.a.client;
    Peer& survivor = param.server_closes ? proxy.a.client : proxy.a.server;

    std::atomic<bool> stop{false};
    auto sent = std::async(std::launch::async, [&] {
        uint64_t done = send_pattern(closer.socket, 21, param.bytes, stop);
        closer.close_now();
        return done;
    });
    StopOnExit stopper{stop};
    if (param.wait_for_teardown) {
        ASSERT_TRUE(wait_until(
            [&] {
                return read_file(proxy.process.dir.file("qel.log")).find("connection closed on") !=
                       std::string::npos;
            },
            5000ms));
    }
    PatternCheck check = receive_pattern(survivor.socket, 21, param.bytes, STALL_LIMIT, true);
    EXPECT_EQ(sent.get(), param.bytes);
    expect_intact(check, param.bytes);
    EXPECT_TRUE(check.closed) << "the stream did not end with an orderly close";
    expect_live_round_trips(proxy.b, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, TeardownOrder,
    ::testing::Values(CloseCase{"ServerClosesAfterSmallReply", true, 100 << 10, true},
                      CloseCase{"ServerClosesAfterLongStream", true, 8 << 20, false},
                      CloseCase{"ClientClosesAfterSmallBurst", false, 100 << 10, true},
                      CloseCase{"ClientClosesAfterLongStream", false, 8 << 20, false}),
    case_name);

// Every line a client gets must be whole: a notice, or the server's own line.
void expect_whole_lines(const std::string& received, const std::string& nick_pattern,
                        const std::string& server_line) {
    const std::regex notice(":Qel!system@qel\\.proxy NOTICE " + nick_pattern + " :[^\\n]*\\n");
    size_t lines = 0;
    for (size_t at = 0; at < received.size(); ++lines) {
        size_t end = received.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end: " << received.substr(at);
        std::string line = received.substr(at, end + 1 - at);
        at = end + 1;
        if (line == server_line) continue;
        ASSERT_TRUE(std::regex_match(line, notice)) << "line " << lines << ": " << line;
    }
    EXPECT_GT(lines, 0u);
}

std::string read_everything(InProcessProxy& proxy, Peer& peer) {
    std::string all;
    proxy.pump_until(
        [&] {
            peer.poll_input();
            all += peer.pending;
            peer.pending.clear();
            return false;
        },
        300ms);
    return all;
}

} // namespace

// A client that never reads its notices fills its socket's buffer: the proxy goes on
// reading its lines, drops the notices that do not fit, and what the client gets is
// whole lines only, none cut or glued to the next.
TEST(SilentReader, NoticesAreDroppedWholeNeverCut) {
    Listener upstream;
    InProcessProxy proxy({"D 0 0 secret"});
    // Small buffers on both ends, the client's set before it connects, so that its
    // window never shrinks under data already on the way.
    int small = 4096;
    Peer client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(setsockopt(client.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // Segments as small as on a real network: their edges fall inside notices.
    int segment = 536;
    ASSERT_EQ(setsockopt(client.socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(proxy.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(proxy.pump_until([] { return ClientList.next != nullptr; }));
    ASSERT_EQ(
        setsockopt(client_socket(ClientList.next), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    // Each NICK draws a password prompt; the client reads none of them.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(client.send_all("NICK n" + std::to_string(i) + "\n"));
        proxy.turn(20ms);
    }
    std::string first = read_everything(proxy, client);
    // Nothing is waiting any more: the next notice arrives whole, right after the rest.
    ASSERT_TRUE(client.send_all("NICK last\n"));
    std::string second = proxy.next_line(client);
    EXPECT_EQ(second, notice("last", "You need to say /quote PASS <password>"));
    expect_whole_lines(first + second, "(n[0-9]+|last)", "");

    // Filled again, then linked: the server's first line still arrives whole, last.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(client.send_all("NICK m" + std::to_string(i) + "\n"));
        proxy.turn(20ms);
    }
    ASSERT_TRUE(client.send_all("NICK joe\nUSER a b c d\nPASS secret\nCONN 127.0.0.1 " +
                                std::to_string(upstream.port) + "\n"));
    ASSERT_TRUE(proxy.pump_until([] { return LinkList.next != nullptr; }));
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    const std::string server_line = ":irc.test 001 joe :Welcome\r\n";
    ASSERT_TRUE(server.send_all(server_line));
    std::string linked = read_everything(proxy, client);
    expect_whole_lines(linked, "(m[0-9]+|joe)", server_line);
    ASSERT_GE(linked.size(), server_line.size());
    EXPECT_EQ(linked.substr(linked.size() - server_line.size()), server_line);
}
