// SPDX-License-Identifier: MIT
#include "support/records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace {

// Drives registration with NICK, USER and PASS against a proxy running inside the test process,
// and checks both what the client reads and what the proxy stores. The table scenarios are
// replayed by run_steps, which sends a step's bytes and compares the notices that come back. The
// remaining tests look deeper: they read the session record through ClientList, or call the
// command handler directly. The proxy has to exist before a client is admitted, and a step's
// notices are collected before the next step is sent.
const char kLevelTwo[] = "Level two, lets connect to something real now";
const char kTypeConn[] = "type /quote conn [server] <port> <pass> to connect";
const char kNeedPass[] = "You need to say /quote PASS <password>";
const char kWelcome[] = "Wecome to QEL, the irc proxy";
const char kFailedPass[] = "Failed Pass!!";

struct Notice {
    std::string nick;
    std::string text;
};

// Bytes a client sends, and exactly the notices that must come back for them.
struct Step {
    std::string send;
    std::vector<Notice> notices;
};

struct Scenario {
    const char* name;
    std::vector<std::string> config;
    std::vector<Step> steps;
    // Kept apart from the notices because the two can differ: a wrong PASS sent before NICK is
    // logged once but brings the client no notice.
    size_t failed_pass_logs;
};
// Test output names the case, not its bytes.
void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

// Replays the steps over one connection, so state such as an accepted password carries over from
// step to step. The number of expected notices tells collect_lines how many lines to gather, and
// whole vectors are compared, so the order counts as well as the text.
void run_steps(InProcessProxy& proxy, Peer& client, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE("after sending: " + step.send);
        std::vector<std::string> want;
        for (const Notice& expected : step.notices)
            want.push_back(notice(expected.nick, expected.text));
        client.send_all(step.send);
        EXPECT_EQ(collect_lines(proxy, client, want.size()), want);
    }
}

// The last word of the D line is the client password: PASS pw is accepted against it.
const std::vector<std::string> kWithPassword = {"D 0 0 pw"};

// The kLevelTwo and kTypeConn pair comes with whichever command completes the set of NICK, USER
// and, if configured, PASS. That is why "::pw::" after NICK alone brings just kWelcome: the
// password is accepted, but USER is still missing.
const Scenario kScenarios[] = {
    {"password asked on NICK, welcomed on PASS",
     kWithPassword,
     {{"NICK joe\r\n", {{"joe", kNeedPass}}},
      {"USER a b c :real name\r\n", {}},
      {"PASS pw\r\n", {{"joe", kWelcome}, {"joe", kLevelTwo}, {"joe", kTypeConn}}}},
     0},
    {"password first: no welcome, no request",
     kWithPassword,
     {{"PASS pw\r\n", {}},
      {"NICK joe\r\n", {}},
      {"USER a b c d\r\n", {{"joe", kLevelTwo}, {"joe", kTypeConn}}}},
     0},
    {"no password configured: PASS ignored",
     {},
     {{"PASS anything\r\n", {}},
      {"NICK joe\r\n", {}},
      {"USER a b c d\r\n", {{"joe", kLevelTwo}, {"joe", kTypeConn}}},
      {"PASS again\r\n", {}}},
     0},
    {"wrong then right password",
     kWithPassword,
     {{"NICK joe\r\n", {{"joe", kNeedPass}}},
      {"USER a b c d\r\n", {}},
      {"PASS wrong\r\n", {{"joe", kFailedPass}}},
      {"PASS pw\r\n", {{"joe", kWelcome}, {"joe", kLevelTwo}, {"joe", kTypeConn}}}},
     1},
    {"wrong password before NICK: logged, no notice",
     kWithPassword,
     {{"PASS wrong\r\n", {}}, {"NICK joe\r\n", {{"joe", kNeedPass}}}},
     1},
    {"password made only of colons is a wrong one",
     kWithPassword,
     {{"NICK joe\r\n", {{"joe", kNeedPass}}}, {"PASS :::\r\n", {{"joe", kFailedPass}}}},
     1},
    {"colons around the password do not change it",
     kWithPassword,
     {{"NICK joe\r\n", {{"joe", kNeedPass}}}, {"PASS ::pw::\r\n", {{"joe", kWelcome}}}},
     0},
    {"password differing in case is wrong",
     kWithPassword,
     {{"NICK joe\r\n", {{"joe", kNeedPass}}}, {"PASS PW\r\n", {{"joe", kFailedPass}}}},
     1},
    {"prefix of the password is wrong",
     {"D 0 0 secret"},
     {{"NICK joe\r\n", {{"joe", kNeedPass}}}, {"PASS secre\r\n", {{"joe", kFailedPass}}}},
     1},
    {"commands without their parameters do nothing",
     kWithPassword,
     {{"NICK\r\nPASS\r\nUSER a b c\r\n", {}}, {"NICK joe\r\n", {{"joe", kNeedPass}}}},
     0},
    {"after registration PASS and NICK send nothing",
     {},
     {{"NICK joe\r\nUSER a b c d\r\n", {{"joe", kLevelTwo}, {"joe", kTypeConn}}},
      {"PASS pw\r\nNICK ann\r\nUSER e f g h\r\n", {}}},
     0},
};

class Registration : public testing::TestWithParam<Scenario> {};

TEST_P(Registration, NoticesInOrder) {
    const Scenario& scenario = GetParam();
    InProcessProxy proxy(scenario.config);
    Peer client = proxy.admit_client();
    run_steps(proxy, client, scenario.steps);
    EXPECT_EQ(count_of(proxy.log_text(), "Failed pass from localhost\n"),
              scenario.failed_pass_logs);
    // The connection must still be open at the end; a single wrong password does not close it.
    EXPECT_TRUE(client.poll_input());
}

INSTANTIATE_TEST_SUITE_P(Orders, Registration, testing::ValuesIn(kScenarios), case_name);

// Two wrong passwords are each answered with a notice; the third closes the connection without
// one.
TEST(RegistrationPassword, ThirdWrongPasswordClosesSilently) {
    InProcessProxy proxy(kWithPassword);
    Peer client = proxy.admit_client();
    run_steps(proxy, client,
              {{"NICK joe\r\n", {{"joe", kNeedPass}}},
               {"PASS one\r\n", {{"joe", kFailedPass}}},
               {"PASS two\r\n", {{"joe", kFailedPass}}}});
    // NICK travels in the same send as the fatal PASS, so the proxy may already hold it when it
    // closes the client. It must not be answered.
    client.send_all("PASS three\r\nNICK late\r\n");
    EXPECT_TRUE(proxy.wait_closed(client));
    EXPECT_EQ(client.pending, "");
    EXPECT_EQ(client_count(), 0u);
    // Two and not three: the attempt that closes the connection does not write this log line.
    EXPECT_EQ(count_of(proxy.log_text(), "Failed pass from localhost\n"), 2u);
}

// The PASS argument names a listening server, but with no client password configured the whole
// argument is ignored. The client registers as usual and nothing connects to the upstream.
TEST(RegistrationPassword, ServerInPassIgnoredWithoutClientPassword) {
    Listener upstream;
    InProcessProxy proxy;
    Peer client = proxy.admit_client();
    run_steps(
        proxy, client,
        {{"PASS pw:127.0.0.1:" + std::to_string(upstream.port) + "\r\nNICK joe\r\nUSER a b c d\r\n",
          {{"joe", kLevelTwo}, {"joe", kTypeConn}}}});
    EXPECT_EQ(upstream.accept_one(100ms).socket, -1);
    EXPECT_EQ(client_count(), 1u);
}

// The user line as the proxy stores it, after the USER lines given.
struct UserCase {
    const char* lines;
    const char* user_line;
    bool user_flag;
};

// The stored line is the first three parameters plus the proxy's own realname, with one trailing
// space for each parameter after the fourth. "USER e f g h i j" has six, so its line ends in two
// spaces. With three parameters the line is ignored: user_line stays empty and CF_USER unset.
TEST(RegistrationUser, UserLineBuiltFromParameters) {
    const UserCase cases[] = {
        {"USER a b c d\n", "a b c :Relayed by QEL", true},
        {"USER a b c :real\n", "a b c :Relayed by QEL", true},
        {"USER a b c\n", "", false},
        {"USER a b c :two words\n", "a b c :Relayed by QEL ", true},
        // A later USER line replaces the whole line, the proxy's realname included.
        {"USER a b c d\nUSER e f g h\n", "e f g :Relayed by QEL", true},
        {"USER a b c d\nUSER e f g h i j\n", "e f g :Relayed by QEL  ", true},
        {"USER a b c :two words\nUSER e f g h\n", "e f g :Relayed by QEL", true},
        {"USER a b c\nUSER e f g h\n", "e f g :Relayed by QEL", true},
    };
    for (const UserCase& c : cases) {
        SCOPED_TRACE(c.lines);
        InProcessProxy proxy;
        Peer client = proxy.admit_client();
        ASSERT_NE(ClientList.next, nullptr);
        client.send_all(std::string(c.lines) + "VN\n");
        // VN answers on the next line, so every USER line before it has been handled.
        EXPECT_EQ(proxy.next_line(client),
                  notice("", "Nulling out Vhost to system internal default"));
        EXPECT_STREQ(session_of(ClientList.next)->user_line, c.user_line);
        EXPECT_EQ((session_of(ClientList.next)->flags & CF_USER) != 0, c.user_flag);
    }
}

// NICK and USER sent after registration are silent but still replace the stored values, and CONN
// replays the latest ones. "x y z :new real name" splits into six parameters, hence the two spaces
// at the end of the line the server gets.
TEST(RegistrationUser, ConnSendsLatestNickAndUserLine) {
    Listener upstream;
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    run_steps(proxy, client, {{"NICK ann\r\nUSER x y z :new real name\r\n", {}}});
    client.send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n");
    EXPECT_EQ(proxy.next_line(client), notice("ann", "Making reality through 127.0.0.1 port " +
                                                         std::to_string(upstream.port)));
    Peer server = upstream.accept_one();
    EXPECT_EQ(proxy.next_line(server), "NICK ann\n");
    // A whole user line, realname included: a server refuses one with an empty realname.
    EXPECT_EQ(proxy.next_line(server), "USER x y z :Relayed by QEL  \n");
}

// Both fields keep 255 characters. For the user line that is the 200 a's, the space and 54 of the
// b's; the third parameter and the realname are lost. The notice is addressed to the nick as cut,
// not as sent.
TEST(RegistrationLimits, OverlongNickAndUserAreCut) {
    InProcessProxy proxy;
    Peer client = proxy.admit_client();
    std::string nick(300, 'n');
    std::string user = "USER " + std::string(200, 'a') + " " + std::string(200, 'b') + " c d\n";
    client.send_all("NICK " + nick + "\n" + user);
    EXPECT_EQ(proxy.next_line(client), notice(nick.substr(0, 255), kLevelTwo));
    ASSERT_NE(ClientList.next, nullptr);
    EXPECT_EQ(std::string(session_of(ClientList.next)->nick), nick.substr(0, 255));
    std::string whole = std::string(200, 'a') + " " + std::string(200, 'b') + " c :Relayed by QEL";
    EXPECT_EQ(std::string(session_of(ClientList.next)->user_line), whole.substr(0, 255));
}

// PASS arguments longer than a line can carry reach the handler only from the
// automatic path or a direct call; the scratch must cut them, not overflow.
TEST(RegistrationLimits, OverlongPassArgumentIsCut) {
    InProcessProxy proxy(kWithPassword);
    Peer test_end;
    ClientConn* client = add_pair_client(&test_end);
    std::string argument = "pw:" + std::string(2000, 'h') + ":6667";
    char word[] = "PASS";
    char* tokens[] = {word, argument.data()};
    EXPECT_EQ(handle_client_command(client, 2, tokens), 0);
    EXPECT_NE(session_of(client)->flags & CF_AUTHED, 0u);
    // Two words are stored, CONN and the host. The assertion has to be fatal because the next
    // lines read both entries.
    ASSERT_EQ(session_of(client)->auto_argc, 2);
    EXPECT_STREQ(session_of(client)->auto_argv[0], "CONN");
    // The scratch text starts with "CONN:pw:" and is cut at 1023 characters, which leaves 1015 of
    // the 2000 h's.
    EXPECT_EQ(strlen(session_of(client)->auto_argv[1]), 1023u - strlen("CONN:pw:"));
    EXPECT_EQ(session_of(client)->flags & CF_AUTOCONN, 0u); // the port was cut off

    std::string wrong(3000, 'w');
    Peer other_end;
    ClientConn* other = add_pair_client(&other_end);
    char* wrong_tokens[] = {word, wrong.data()};
    EXPECT_EQ(handle_client_command(other, 2, wrong_tokens), 0);
    EXPECT_EQ(session_of(other)->failed_passes, 1);
    // The scratch is split in place: a zero byte stands where the first colon was, so it reads as
    // "CONN" with length 4. The password begins at offset 5 and keeps 1018 of its 3000 characters.
    EXPECT_EQ(strlen(session_of(other)->pass_scratch), 4u);
    EXPECT_EQ(strlen(session_of(other)->pass_scratch + 5), 1023u - strlen("CONN:"));
}

} // namespace
