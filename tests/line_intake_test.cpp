// SPDX-License-Identifier: MIT
#include "core/event_loop.h"
#include "protocol/protocol.h"
#include "support/fixtures.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Tests how received bytes become lines, tokens and commands. The LineBuffer tests take the buffer
// alone: push, pop, drain and its limit. The LineIntake tests run the proxy inside the test
// process and push bytes through a socket pair, turning the event loop by hand, then look at the
// replies and at the client's own record. The last ones cover the choice of a command from an
// abbreviation and the handover of leftover bytes to the server once CONN has linked.
const char PASS_PROMPT[] = "You need to say /quote PASS <password>";

// Ignores the result of each push, so input beyond the capacity is cut off without a sign: 1024
// bytes in leave 1023 in the buffer.
LineBuffer filled(const std::string& bytes) {
    LineBuffer buffer;
    line_buffer_reset(&buffer);
    for (char byte : bytes)
        line_buffer_push(&buffer, byte);
    return buffer;
}

} // namespace

// A push returns the new length, or -1 when the buffer is full. One byte of the array always stays
// unused.
TEST(LineBuffer, PushCountsUpAndRefusesTheThousandTwentyFourthByte) {
    LineBuffer buffer;
    line_buffer_reset(&buffer);
    for (int i = 1; i <= LINE_BUFFER_SIZE - 1; ++i)
        ASSERT_EQ(line_buffer_push(&buffer, static_cast<char>('a' + i % 26)), i);
    // A refused byte must change nothing: the length stays at 1023 and the last stored byte is
    // still the one from the loop.
    EXPECT_EQ(line_buffer_push(&buffer, 'z'), -1);
    EXPECT_EQ(buffer.length, LINE_BUFFER_SIZE - 1);
    // Counting started at 1, so byte 1023 lies at index 1022. 1023 % 26 is 9, which makes it 'j'.
    EXPECT_EQ(buffer.data[LINE_BUFFER_SIZE - 2], static_cast<char>('a' + 1023 % 26));
}

TEST(LineBuffer, PopHandsOutInOrderThenEmptiesTheBuffer) {
    LineBuffer buffer = filled("ab");
    char out = 0;
    EXPECT_EQ(line_buffer_pop(&buffer, &out), 1);
    EXPECT_EQ(out, 'a');
    EXPECT_EQ(line_buffer_pop(&buffer, &out), 1);
    EXPECT_EQ(out, 'b');
    // Returns 0 without touching out, which still holds 'b'. Running dry also sets the read
    // position and the length back to zero, so the next push starts at the front.
    EXPECT_EQ(line_buffer_pop(&buffer, &out), 0);
    EXPECT_EQ(out, 'b');
    EXPECT_EQ(buffer.read_pos, 0);
    EXPECT_EQ(buffer.length, 0);
    EXPECT_EQ(line_buffer_push(&buffer, 'c'), 1) << "a drained buffer takes a new line";
}

TEST(LineBuffer, DrainMovesEveryByteAndWritesNoTerminator) {
    // The explicit length keeps the zero byte and what follows; without it the string would end
    // after "NICK".
    std::string line("NICK\0joe\r\n", 10);
    LineBuffer buffer = filled(line);
    char text[LINE_BUFFER_SIZE];
    // The filler makes an unwanted write visible: text[10] must still be 'X' after a drain of ten
    // bytes. Callers therefore have to go by the returned count, not by a terminator.
    memset(text, 'X', sizeof text);
    EXPECT_EQ(line_buffer_drain(&buffer, text), 10);
    EXPECT_EQ(std::string(text, 10), line);
    EXPECT_EQ(text[10], 'X');
    EXPECT_EQ(buffer.length, 0);
    EXPECT_EQ(line_buffer_drain(&buffer, text), 0);

    LineBuffer full = filled(std::string(LINE_BUFFER_SIZE, 'q'));
    EXPECT_EQ(line_buffer_drain(&full, text), LINE_BUFFER_SIZE - 1);
}

namespace {

// One conversation, with its expected result. Each entry of receives is sent on its own and
// followed by one turn of the event loop.
struct IntakeCase {
    const char* name;
    std::vector<std::string> receives;
    // Running totals, not the count for each receive: two lines sent separately give {1, 2}. A
    // case that ends in a drop has no entry for its last receive, as that one isn't compared.
    std::vector<size_t> dispatched_after; // NICK dispatches seen after each receive
    std::vector<std::string> notice_nicks;
    std::string nick;
    bool dropped;
};
// Test output names the case, not its bytes.
void PrintTo(const IntakeCase& c, std::ostream* out) { *out << c.name; }

// total_length includes the five bytes of "NICK " and must be at least 5, since the unsigned
// subtraction would wrap below that. nick_line(1022) has 1017 letters.
std::string nick_line(size_t total_length) { // "NICK aaa...", without its end
    return "NICK " + std::string(total_length - 5, 'a');
}

class LineIntake : public testing::TestWithParam<IntakeCase> {};

} // namespace

// An unauthenticated client gets one prompt per NICK dispatch: the prompts count them.
TEST_P(LineIntake, DispatchesCompleteLines) {
    const IntakeCase& c = GetParam();
    InProcessProxy proxy;
    Peer peer;
    ClientConn* client = add_pair_client(&peer);
    size_t prompts = 0;
    for (size_t i = 0; i < c.receives.size(); ++i) {
        ASSERT_TRUE(peer.send_all(c.receives[i]));
        proxy.turn(200ms);
        if (c.dropped && i + 1 == c.receives.size()) break;
        ASSERT_EQ(client_count(), 1u) << "dropped at receive " << i;
        peer.poll_input();
        prompts = 0;
        for (size_t at = 0; (at = peer.pending.find('\n', at)) != std::string::npos; ++at)
            ++prompts;
        EXPECT_EQ(prompts, c.dispatched_after[i]) << "after receive " << i;
    }
    if (c.dropped) {
        EXPECT_TRUE(proxy.wait_closed(peer));
        EXPECT_EQ(client_count(), 0u);
        return;
    }
    for (const std::string& nick : c.notice_nicks)
        EXPECT_EQ(peer.take_line(), notice(nick, PASS_PROMPT));
    EXPECT_EQ(peer.pending, "");
    EXPECT_EQ(session_of(client)->nick, c.nick);
    EXPECT_EQ((session_of(client)->flags & CF_NICK) != 0, !c.nick.empty());
}

// The limit counts the line end too: 1022 bytes and a line feed make 1023 and just fit, while 1023
// bytes and a line feed are one too many. The accepted long nick is cut to 255 characters. In the
// last case 600 and 500 bytes overflow together, though neither would alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineIntake,
    testing::Values(
        IntakeCase{"CrLfIsOneDispatch", {"NICK joe\r\n"}, {1}, {"joe"}, "joe", false},
        IntakeCase{
            "LoneCarriageReturnsEndLines", {"NICK a\rNICK b\r"}, {2}, {"a", "b"}, "b", false},
        IntakeCase{"SplitOverTwoReceives", {"NI", "CK joe\n"}, {0, 1}, {"joe"}, "joe", false},
        IntakeCase{"ZeroByteEndsTheLineWhereItStands",
                   {std::string("NICK jo\0e\n", 10)},
                   {1},
                   {"jo"},
                   "jo",
                   false},
        IntakeCase{
            "SeveralLinesInOrder", {"NICK a\nNICK b\nNICK c\n"}, {3}, {"a", "b", "c"}, "c", false},
        IntakeCase{"LeadingAndRepeatedSpaces", {"   NICK    joe  \n"}, {1}, {"joe"}, "joe", false},
        IntakeCase{
            "BlankLinesIgnored", {"\n", "    \n", "\r\n", " \r \n"}, {0, 0, 0, 0}, {}, "", false},
        IntakeCase{"LowerCaseAndAbbreviation",
                   {"nick joe\n", "n ann\n"},
                   {1, 2},
                   {"joe", "ann"},
                   "ann",
                   false},
        IntakeCase{"LongerThanTheWordIsIgnored", {"NICKNAME joe\n"}, {0}, {}, "", false},
        IntakeCase{
            "OtherIrcCommandsIgnored", {"PING :x\r\n", "QUIT :bye\r\n"}, {0, 0}, {}, "", false},
        IntakeCase{"LineOf1022BytesDispatched",
                   {nick_line(1022) + "\n"},
                   {1},
                   {std::string(255, 'a')},
                   std::string(255, 'a'),
                   false},
        IntakeCase{"LineOf1023BytesDropsTheClient", {nick_line(1023) + "\n"}, {}, {}, "", true},
        IntakeCase{"1024BytesWithoutEndDropTheClient", {nick_line(1024)}, {}, {}, "", true},
        IntakeCase{"TooLongOverSeveralReceives",
                   {nick_line(600), std::string(500, 'b')},
                   {0},
                   {},
                   "",
                   true}),
    case_name);

// Socket numbers run into the hundreds: the one equal to the handlers' "consumed"
// code must be dropped for an overlong line like any other, and the next client read.
TEST(LineIntake, AnOverlongLineDropsTheClientWhateverItsSocketNumber) {
    InProcessProxy proxy;
    Peer peer, next;
    ClientConn* client = add_pair_client(&peer);
    ASSERT_EQ(fcntl(CLIENT_CONSUMED, F_GETFD), -1) << "socket number taken in this test";
    int first = client_socket(client);
    ASSERT_EQ(dup2(first, CLIENT_CONSUMED), CLIENT_CONSUMED);
    half_detach(&client->conn.client);
    close(first);
    half_attach(&client->conn.client, CLIENT_CONSUMED, ORDER_CLIENT, nullptr, &client->conn);
    client_start_reading(client);
    ClientConn* later = add_pair_client(&next);
    ASSERT_TRUE(peer.send_all(nick_line(1024)));
    ASSERT_TRUE(next.send_all("NICK bob\n"));
    EXPECT_TRUE(proxy.wait_closed(peer));
    EXPECT_EQ(client_count(), 1u);
    EXPECT_TRUE(proxy.pump_until([&] { return std::string(session_of(later)->nick) == "bob"; }));
}

TEST(LineIntake, ALineOf150TokensReachesItsHandlerWith101) {
    InProcessProxy proxy;
    Peer peer;
    ClientConn* client = add_pair_client(&peer);
    std::string line = "USER a b c";
    for (int i = 4; i < 150; ++i)
        line += " r" + std::to_string(i);
    ASSERT_TRUE(peer.send_all(line + "\n"));
    ASSERT_TRUE(proxy.pump_until([&] { return (session_of(client)->flags & CF_USER) != 0; }));
    // USER adds one space for every realname token, so the spaces count the tokens.
    EXPECT_EQ(std::string(session_of(client)->user_line),
              "a b c " + std::string(proxy_realname) + std::string(101 - 5, ' '));
}

TEST(CommandSelection, PrefixesSelectTheFirstWordInTableOrder) {
    struct Case {
        const char* token;
        int command;
    };
    // CAP and AUTHENTICATE are taken whole only.
    const Case cases[] = {
        {"NICK", 0},
        {"nick", 0},
        {"n", 0},
        {"nI", 0},
        {"PASS", 1},
        {"p", 1},
        {"USER", 2},
        {"u", 2},
        {"MAIN", 3},
        {"m", 3},
        {"VIP", 4},
        {"V", 4},
        {"vi", 4},
        {"CONN", 5},
        {"c", 5},
        {"BWHO", 6},
        {"B", 6},
        {"bw", 6},
        {"BK", 7},
        {"bKiLl", 7},
        {"VD", 8},
        {"vdf", 8},
        {"VN", 9},
        {"vn", 9},
        {"D", 10},
        {"die", 10},
        {"NICKNAME", -1},
        {"CONNECT", -1},
        {"PASSWORD", -1},
        {"VIPS", -1},
        {"BWHOX", -1},
        {"X", -1},
        {"PING", -1},
        {"N1", -1},
        {"CAP", 11},
        {"cap", 11},
        {"CA", -1},
        {"CAPS", -1},
        {"AUTHENTICATE", 12},
        {"authenticate", 12},
        {"AUTH", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_command(c.token), c.command) << c.token;
}

// What a client sends after CONN in the same receive is meant for the server: it
// follows the registration lines, in order, and nothing of it is lost.
TEST(LineIntake, BytesAfterALinkingConnGoUpstreamAfterTheRegistration) {
    struct Case {
        const char* name;
        const char* conn_end; // how the CONN line ends
        const char* after;    // sent in the same receive
    };
    const Case cases[] = {
        {"line feed", "\n", "JOIN #kept\r\nPRIVMSG #kept :hi\r\n"},
        {"CR LF", "\r\n", "JOIN #kept\r\n"},
        {"half a line", "\r\n", "JOIN #ke"},
        {"proxy commands are plain bytes now", "\n", "VIP\nBWHO\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessProxy proxy;
        Listener upstream;
        Peer client = register_client(proxy, "x");
        ASSERT_TRUE(client.send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + c.conn_end +
                                    c.after));
        // The link can complete before the listener accepts, because the kernel finishes the TCP
        // handshake for connections waiting in its queue.
        ASSERT_TRUE(proxy.pump_until([] { return link_count() == 1; }));
        Peer server = upstream.accept_one();
        ASSERT_GE(server.socket, 0);
        // A linked client is no longer counted among the clients; it is counted as a link instead.
        EXPECT_EQ(client_count(), 0u);
        // The registration lines come first, ended by bare line feeds, and the client's bytes
        // follow with their own line ends untouched, even when they are only half a line.
        std::string expected =
            std::string("NICK x\nUSER x host server ") + proxy_realname + " \n" + c.after;
        // Waits for enough bytes and compares afterwards, so a wrong order or a surplus fails with
        // both texts shown instead of running into the time limit.
        ASSERT_TRUE(proxy.pump_until([&] {
            server.poll_input();
            return server.pending.size() >= expected.size();
        }));
        EXPECT_EQ(server.pending, expected);
        ASSERT_TRUE(client.send_all("PRIVMSG #kept :after\r\n"));
        // 22 is the length of the line just sent, its CR LF included. It shows that the relay
        // carries on after the leftover bytes, with nothing repeated or lost in between.
        ASSERT_TRUE(proxy.pump_until([&] {
            server.poll_input();
            return server.pending.size() >= expected.size() + 22;
        }));
        EXPECT_EQ(server.pending.substr(expected.size()), "PRIVMSG #kept :after\r\n");
    }
}
