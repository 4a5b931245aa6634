// SPDX-License-Identifier: MIT
// The tarpit, through the binary with its real pause: after a wrong PASS or MAIN the
// client's next line is read no sooner than a second later, while the reply and the
// log line come at once and every later line is still answered, in order.
#include "core/client_intake.h"
#include "protocol/protocol.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::string NOTICE = ":Qel!system@qel.proxy NOTICE joe :";
// The test sees a reply a little after the proxy sent it, and the proxy's clock counts
// whole milliseconds: a gap this much short of the pause still shows it.
const Millis SLACK = 10ms;

struct Reply {
    std::string text; // after the notice prefix; "<closed>" for the end of the connection
    bool after_pause; // answered no sooner than the pause after the reply before it
};

struct Case {
    const char* name;
    const char* client_password; // "" for none
    std::string setup;           // sent first, answered by setup_replies notices
    size_t setup_replies;
    std::string lines; // sent at once, after the setup's replies
    std::vector<Reply> replies;
    size_t failure_logs; // "Failed pass" or "Failed MAIN" lines in the log
};

const Case CASES[] = {
    {"second wrong MAIN",
     "",
     "NICK joe\r\nUSER joe 0 * :Joe\r\n",
     2,
     "MAIN one\r\nMAIN two\r\nMAIN supersecret\r\n",
     {{"Failed Main!!", false}, {"Failed Main!!", true}, {"Welcome Supervisor!!", true}},
     2},
    {"wrong PASS, then the right one and USER at once",
     "pw",
     "NICK joe\r\n",
     1,
     "PASS wrong\r\nPASS pw\r\nUSER joe 0 * :Joe\r\nVN\r\n",
     {{"Failed Pass!!", false},
      {"Wecome to QEL, the irc proxy", true},
      {"Level two, lets connect to something real now", false},
      {"type /quote conn [server] <port> <pass> to connect", false},
      {"Nulling out Vhost to system internal default", false}},
     1},
    {"the third wrong PASS closes at once after the pause",
     "pw",
     "NICK joe\r\n",
     1,
     "PASS one\r\nPASS two\r\nPASS three\r\nNICK late\r\n",
     {{"Failed Pass!!", false}, {"Failed Pass!!", true}, {"<closed>", true}},
     2},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Tarpit : public testing::TestWithParam<Case> {};

TEST_P(Tarpit, TheNextLineWaitsTheRepliesDoNot) {
    const Case& c = GetParam();
    ProxyProcess proxy;
    std::string d_line = std::string("D {port} 5 ") + c.client_password;
    ASSERT_TRUE(proxy.start(d_line + "\nS supersecret\nL {dir}/act.log\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Peer client = Peer::connect_to(proxy.port);
    ASSERT_TRUE(client.send_all(c.setup));
    for (size_t i = 0; i < c.setup_replies; ++i)
        ASSERT_NE(read_line_blocking(client), "");

    ASSERT_TRUE(client.send_all(c.lines));
    Clock::time_point previous = Clock::now();
    for (const Reply& reply : c.replies) {
        SCOPED_TRACE(reply.text);
        bool closes = reply.text == std::string("<closed>");
        std::string line;
        if (closes) {
            EXPECT_TRUE(wait_closed_blocking(client, 3000ms));
        } else {
            line = read_line_blocking(client, 3000ms);
        }
        Clock::time_point now = Clock::now();
        auto gap = std::chrono::duration_cast<Millis>(now - previous);
        if (!closes) {
            EXPECT_EQ(line, NOTICE + reply.text + "\n");
        }
        if (reply.after_pause) {
            EXPECT_GE(gap, Millis(TARPIT_MS) - SLACK);
            EXPECT_LT(gap, Millis(TARPIT_MS) + 700ms);
        } else {
            EXPECT_LT(gap, Millis(TARPIT_MS) / 2);
        }
        // The log line of a failure is there with its reply, not after the pause.
        if (line.find("Failed") != std::string::npos) {
            const char* logged = line.find("Main") != std::string::npos
                                     ? "Failed MAIN from localhost"
                                     : "Failed pass from localhost";
            EXPECT_NE(read_file(proxy.dir.file("act.log")).find(logged), std::string::npos);
        }
        previous = now;
    }
    std::string log = read_file(proxy.dir.file("act.log"));
    EXPECT_EQ(count_of(log, ": Failed MAIN from localhost\n") +
                  count_of(log, ": Failed pass from localhost\n"),
              c.failure_logs);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tarpit, testing::ValuesIn(CASES), case_name);

// Another client is served while one waits out its pause.
TEST(Tarpit, OthersAreServedMeanwhile) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 5\nS supersecret\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Peer guesser = Peer::connect_to(proxy.port);
    Peer other = Peer::connect_to(proxy.port);
    ASSERT_TRUE(guesser.send_all("NICK joe\r\nUSER joe 0 * :Joe\r\nMAIN one\r\nMAIN two\r\n"));
    EXPECT_NE(read_line_containing(guesser, "Failed Main!!"), "");
    Clock::time_point failed = Clock::now();
    ASSERT_TRUE(other.send_all("NICK ann\r\nUSER ann 0 * :Ann\r\n"));
    EXPECT_NE(read_line_containing(other, "type /quote conn", 900ms), "");
    EXPECT_LT(Clock::now() - failed, Millis(TARPIT_MS));
    EXPECT_EQ(read_line_blocking(guesser), NOTICE + "Failed Main!!\n");
}

} // namespace
