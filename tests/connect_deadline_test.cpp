// SPDX-License-Identifier: MIT
// A CONN to a server that never answers waits in the background under its deadline:
// meanwhile every other user is served, and at the deadline the client hears of the
// failure and goes on with what it sent since.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char CONFIG[] = "D {port} 0\nS sup\nL {dir}/qel.log\n";
const char DEADLINE_ENV[] = "QEL_TEST_CONNECT_DEADLINE_MS=2000";
constexpr Millis DEADLINE = 2000ms;
// The loop is held up by nothing: every answer comes within this.
constexpr Millis PROMPT = 500ms;
const char LEVEL_TWO[] = "Level two, lets connect to something real now";
const char READY_NOTICE[] = "type /quote conn [server] <port> <pass> to connect";
const char FAILED[] = "Failed Connection";
const char SUCCEEDED[] = "Suceeded connection";

std::string making(unsigned port) {
    return "Making reality through 127.0.0.1 port " + std::to_string(port);
}

Millis since(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// A loopback listener whose accept queue is full and stays so: a further connect
// to it gets no answer, its SYNs dropped as by a server that has gone silent.
struct FullListener {
    int socket = -1;
    unsigned port = 0;
    std::vector<int> connects;
    ~FullListener() {
        for (int fd : connects)
            close(fd);
        if (socket >= 0) close(socket);
    }
};

sockaddr_in loopback_port(unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

enum ConnectOutcome { CONNECTED, PENDING, REFUSED };

// A non-blocking connect, and where it stands once the limit is up.
ConnectOutcome try_connect(unsigned port, std::vector<int>& kept, Millis limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    kept.push_back(fd);
    sockaddr_in address = loopback_port(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return CONNECTED;
    if (errno != EINPROGRESS) return REFUSED;
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) == 0) return PENDING;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? CONNECTED : REFUSED;
}

// Fills the queue until a connect stays pending; false when none does.
bool fill_accept_queue(FullListener& full) {
    full.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_port(0);
    if (bind(full.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(full.socket, 0) != 0)
        return false;
    socklen_t length = sizeof address;
    getsockname(full.socket, reinterpret_cast<sockaddr*>(&address), &length);
    full.port = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
        ConnectOutcome outcome = try_connect(full.port, full.connects, 300ms);
        if (outcome != CONNECTED) return outcome == PENDING;
    }
    return false;
}

#define REQUIRE_FULL_QUEUE(full)                                                                   \
    do {                                                                                           \
        if (!fill_accept_queue(full))                                                              \
            GTEST_SKIP() << "a connect beyond a full accept queue does not stay pending here";     \
    } while (0)

void start_proxy(ProxyProcess& proxy) {
    ASSERT_TRUE(proxy.start(CONFIG, {DEADLINE_ENV}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
}

// Sends NICK and USER and checks the two notices, each within the limit.
testing::AssertionResult registers(Peer& client, unsigned port, const std::string& nick,
                                   Millis limit) {
    client = Peer::connect_to(port);
    if (client.socket < 0) return testing::AssertionFailure() << nick << " could not connect";
    client.send_all("NICK " + nick + "\nUSER a b c d\n");
    for (const char* text : {LEVEL_TWO, READY_NOTICE}) {
        std::string line = read_line_blocking(client, limit);
        if (line != notice(nick, text))
            return testing::AssertionFailure()
                   << nick << " got '" << line << "' for '" << text << "'";
    }
    return testing::AssertionSuccess();
}

// The upstream's side of a link just made for nick: it reads the registration.
testing::AssertionResult upstream_took(Listener& upstream, Peer& server, const std::string& nick) {
    server = upstream.accept_one();
    if (server.socket < 0) return testing::AssertionFailure() << "no connection upstream";
    std::string nick_line = read_line_blocking(server);
    std::string user_line = read_line_blocking(server);
    if (nick_line != "NICK " + nick + "\n" || user_line != "USER a b c :Relayed by QEL\n")
        return testing::AssertionFailure() << "upstream got " << nick_line << user_line;
    return testing::AssertionSuccess();
}

// Round trips on the link for the given time; returns the slowest, or a failure.
testing::AssertionResult round_trips_stay_prompt(ProxiedLink& link, Clock::time_point until) {
    Millis slowest{0};
    int trips = 0;
    while (Clock::now() < until) {
        auto start = Clock::now();
        if (!echo_round_trip(link, "PRIVMSG #c :trip " + std::to_string(trips) + "\r\n", PROMPT))
            return testing::AssertionFailure() << "round trip " << trips << " not answered";
        slowest = std::max(slowest, since(start));
        ++trips;
    }
    if (trips < 10 || slowest >= PROMPT)
        return testing::AssertionFailure()
               << trips << " round trips, slowest " << slowest.count() << " ms";
    return testing::AssertionSuccess();
}

} // namespace

TEST(ConnectDeadline, AConnectWithoutAnswerHoldsUpNobodyAndFailsAtTheDeadline) {
    FullListener silent;
    REQUIRE_FULL_QUEUE(silent);
    ProxyProcess proxy;
    ASSERT_NO_FATAL_FAILURE(start_proxy(proxy));
    Listener echo;
    ProxiedLink a;
    ASSERT_TRUE(link_through(proxy.port, echo, a, "alice"));
    Peer b;
    ASSERT_TRUE(registers(b, proxy.port, "bob", 3000ms));

    ASSERT_TRUE(b.send_all("CONN 127.0.0.1 " + std::to_string(silent.port) + "\n"));
    auto conn_sent = Clock::now();
    EXPECT_EQ(read_line_blocking(b, PROMPT), notice("bob", making(silent.port)));
    // While bob's connect waits, a new user is admitted and answered, and alice's
    // link carries every round trip promptly.
    Peer c;
    EXPECT_TRUE(registers(c, proxy.port, "carol", PROMPT));
    EXPECT_TRUE(round_trips_stay_prompt(a, conn_sent + 1500ms));

    std::string failed = read_line_blocking(b, 4000ms);
    Millis waited = since(conn_sent);
    EXPECT_EQ(failed, notice("bob", FAILED));
    EXPECT_GE(waited, DEADLINE - 100ms) << "failed before the deadline";
    EXPECT_LT(waited, DEADLINE + 3000ms);

    // Bob is a registered client again: a CONN to a working upstream links him.
    Listener working;
    ASSERT_TRUE(b.send_all("CONN 127.0.0.1 " + std::to_string(working.port) + "\n"));
    EXPECT_EQ(read_line_blocking(b), notice("bob", making(working.port)));
    EXPECT_EQ(read_line_blocking(b), notice("bob", SUCCEEDED));
    ProxiedLink bob_link;
    bob_link.client = std::move(b);
    ASSERT_TRUE(upstream_took(working, bob_link.server, "bob"));
    EXPECT_TRUE(echo_round_trip(bob_link, "PRIVMSG #c :linked at last\r\n"));
    EXPECT_TRUE(echo_round_trip(a, "PRIVMSG #c :still here\r\n"));
}

namespace {

// Lines a client sent after its CONN wait while the connect does; once the deadline
// has ended it, they are answered after the failure, in order.
struct HeldCase {
    const char* name;
    bool with_conn;   // in the same write as the CONN, else sent while it waits
    std::string held; // "{working}" stands for a working upstream's port
    std::vector<std::string> replies;
    bool links; // the held lines link to the working upstream
};
// Test output names the case, not its bytes.
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class ConnectDeadlineHeldLines : public testing::TestWithParam<HeldCase> {};

std::string with_port(std::string text, unsigned port) {
    for (size_t at; (at = text.find("{working}")) != std::string::npos;)
        text.replace(at, 9, std::to_string(port));
    return text;
}

} // namespace

TEST_P(ConnectDeadlineHeldLines, AnsweredAfterTheFailureInOrder) {
    const HeldCase& param = GetParam();
    FullListener silent;
    REQUIRE_FULL_QUEUE(silent);
    ProxyProcess proxy;
    ASSERT_NO_FATAL_FAILURE(start_proxy(proxy));
    Listener working;
    Peer b;
    ASSERT_TRUE(registers(b, proxy.port, "bob", 3000ms));

    std::string conn = "CONN 127.0.0.1 " + std::to_string(silent.port) + "\n";
    std::string held = with_port(param.held, working.port);
    ASSERT_TRUE(b.send_all(param.with_conn ? conn + held : conn));
    EXPECT_EQ(read_line_blocking(b, PROMPT), notice("bob", making(silent.port)));
    if (!param.with_conn) {
        ASSERT_TRUE(b.send_all(held));
    }
    EXPECT_EQ(read_line_blocking(b, DEADLINE + 3000ms), notice("bob", FAILED));
    for (const auto& reply : param.replies)
        EXPECT_EQ(read_line_blocking(b), notice("bob", with_port(reply, working.port)));

    if (param.links) {
        Peer server;
        EXPECT_TRUE(upstream_took(working, server, "bob"));
        return;
    }
    // Still a registered client, read as before.
    ASSERT_TRUE(b.send_all("VN\n"));
    EXPECT_EQ(read_line_blocking(b), notice("bob", "Nulling out Vhost to system internal default"));
    EXPECT_EQ(working.accept_one(0ms).socket, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectDeadlineHeldLines,
    testing::Values(HeldCase{"OneLineWithTheConn",
                             true,
                             "VN\n",
                             {"Nulling out Vhost to system internal default"},
                             false},
                    HeldCase{"TwoLinesWhileItWaits",
                             false,
                             "VN\r\nVDF\r\n",
                             {"Nulling out Vhost to system internal default",
                              "Switching Vhost back to default"},
                             false},
                    HeldCase{"ASecondConnWithTheFirst",
                             true,
                             "VN\nCONN 127.0.0.1 {working}\n",
                             {"Nulling out Vhost to system internal default",
                              "Making reality through 127.0.0.1 port {working}", SUCCEEDED},
                             true}),
    case_name);

// A client that leaves while its connect waits is gone by the deadline, with the
// connect's socket; the proxy goes on serving.
TEST(ConnectDeadline, AClientThatLeavesWhileItsConnectWaitsTakesItsSocketsWithIt) {
    FullListener silent;
    REQUIRE_FULL_QUEUE(silent);
    ProxyProcess proxy;
    ASSERT_NO_FATAL_FAILURE(start_proxy(proxy));
    Peer b;
    ASSERT_TRUE(registers(b, proxy.port, "bob", 3000ms));
    int idle = process_descriptor_count(proxy.pid);
    ASSERT_TRUE(b.send_all("CONN 127.0.0.1 " + std::to_string(silent.port) + "\n"));
    EXPECT_EQ(read_line_blocking(b, PROMPT), notice("bob", making(silent.port)));
    EXPECT_TRUE(wait_until([&] { return process_descriptor_count(proxy.pid) == idle + 1; }));
    b.close_now();
    EXPECT_TRUE(wait_until([&] { return process_descriptor_count(proxy.pid) == idle - 1; },
                           DEADLINE + 3000ms))
        << process_descriptor_count(proxy.pid) << " descriptors, " << idle << " before the CONN";
    Peer c;
    EXPECT_TRUE(registers(c, proxy.port, "carol", PROMPT));
    EXPECT_TRUE(process_alive(proxy.pid)) << proxy.console();
}
