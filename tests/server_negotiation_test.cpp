// SPDX-License-Identifier: MIT
// A scripted server for what real servers will not do on demand: the proxy's side
// of capability negotiation and SASL between a client's connect and its link.
#include "core/connector.h"
#include "core/negotiation.h"
#include "support/ircv3_server.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Plays the IRC server by script and checks, line by line, what the proxy says to each side from
// CONN until the client's record becomes a link or the attempt fails. A case is a list of steps.
// Negotiation::start brings the client through registration and CONN and reads the proxy's opening
// lines to the server, and Negotiation::run then carries out the steps in order on the same
// connections. The later tests change the deadlines or compare raw bytes, where a list of lines is
// not enough.
const std::string PAYLOAD = base64(std::string("\0alice\0sesame-secret", 20));

// The kinds fall into three groups: bytes the test sends as the server, lines it expects at one
// end, and states of the proxy that it checks.
enum StepKind {
    SERVER_SAYS,   // the server sends these bytes
    SERVER_GETS,   // the server's next line from the proxy
    CLIENT_GETS,   // the client's next line
    CLIENT_QUIET,  // nothing reaches the client for a while
    SERVER_CLOSED, // the proxy closed the server's connection
    CLIENT_STAYS,  // the client is unlinked and registered, free to CONN again
    LINKED,        // the client's record has become a link
};

struct Step {
    StepKind kind;
    // The exact bytes to send or the whole line to expect, line end included. Empty for the kinds
    // that check a state or a silence.
    std::string text;
};

struct ScriptCase {
    const char* name;
    bool sasl;
    std::vector<Step> steps;
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

// Where this step stands in a script matters. Without a login the notice comes as soon as the
// server is reached, before the server has spoken; with a login it comes only after the server's
// 903.
const Step SUCCEEDED = {CLIENT_GETS, notice("joe", "Suceeded connection")};
// The exchange up to the point where the server has the credentials and must judge them. It also
// mixes in forms the proxy has to accept: a message tag before the prefix, and "+" written with a
// leading colon. It must stay below PAYLOAD and SUCCEEDED's helpers in the file, since constants
// here are initialised in the order they are defined.
const std::vector<Step> LOGIN = {
    {SERVER_SAYS, ":irc.test CAP * LS :server-time sasl=PLAIN,EXTERNAL\r\n"},
    {SERVER_GETS, "CAP REQ :sasl\n"},
    {SERVER_SAYS, "@time=2024-01-01T00:00:00.000Z :irc.test CAP joe ACK :sasl\r\n"},
    {SERVER_GETS, "AUTHENTICATE PLAIN\n"},
    {SERVER_SAYS, "AUTHENTICATE :+\r\n"},
    {SERVER_GETS, "AUTHENTICATE " + PAYLOAD + "\n"},
};

// Puts a case's own steps after a copy of LOGIN, so the shared list is never changed.
std::vector<Step> with_login(std::vector<Step> after) {
    std::vector<Step> steps = LOGIN;
    steps.insert(steps.end(), after.begin(), after.end());
    return steps;
}

// The login fails with the server's line: the client gets it as relayed, then the
// notice with the reason, and the server's connection is closed.
std::vector<Step> refused(const std::string& sent, const std::string& relayed,
                          const std::string& reason) {
    // The sent and relayed texts are separate because they can differ: a 908 line ahead of the
    // failure is not passed on, and a line ended by a bare line feed reaches the client with a
    // carriage return and line feed.
    return with_login({{SERVER_SAYS, sent},
                       {CLIENT_GETS, relayed},
                       {CLIENT_GETS, notice("joe", "Failed Connection (SASL: " + reason + ")")},
                       {SERVER_CLOSED, ""}});
}

const std::string WELCOME = ":irc.test 001 joe :Welcome to TestNet\r\n";
// More than 8800 bytes in one line. The proxy gives up on negotiating, passes the line whole and
// links; a CAP LS that comes afterwards reaches the client like any other line.
const std::string OVERLONG = "@a=" + std::string(8800, 'x') + " :irc.test NOTICE joe :long\r\n";

// In ListOverTwoLines the "*" after LS means more is to come, so the proxy stays quiet until the
// second line. The client asked for nothing, hence CAP END at once, and after the 001 it hears of
// both lines' capabilities in one NEW, without sts and sasl. The failure cases show two treatments
// of the same text: the server's line is relayed with its control bytes, while the notice writes
// them out, for example the escape byte as \x1b and a backslash doubled.
const ScriptCase SCRIPTS[] = {
    {"ListOverTwoLines",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, ":irc.test CAP * LS * :away-notify sts=port=6697 server-time\r\n"},
      {CLIENT_QUIET, ""},
      {SERVER_SAYS, ":irc.test CAP * LS :message-tags sasl=PLAIN\r\n"},
      {SERVER_GETS, "CAP END\n"},
      {SERVER_SAYS, ":irc.test NOTICE joe :*** hello\r\n" + WELCOME},
      {CLIENT_GETS, ":irc.test NOTICE joe :*** hello\r\n"},
      {CLIENT_GETS, WELCOME},
      {CLIENT_GETS, ":irc.test CAP joe NEW :away-notify server-time message-tags\n"},
      {LINKED, ""}}},
    {"WrongCredentials", true,
     with_login(
         {{SERVER_SAYS, ":irc.test NOTICE * :*** Checking\r\n"
                        ":irc.test 904 joe :SASL authentication failed\r\n"},
          {CLIENT_GETS, ":irc.test 904 joe :SASL authentication failed\r\n"},
          {CLIENT_GETS, notice("joe", "Failed Connection (SASL: SASL authentication failed)")},
          {SERVER_CLOSED, ""},
          {CLIENT_STAYS, ""}})},
    {"FailureTextCutAtCarriageReturn", true,
     with_login({{SERVER_SAYS, ":irc.test 904 joe :bad\r\x1b[31mred\x1b[0m \xe2\x80\xae\r\n"},
                 {CLIENT_GETS, ":irc.test 904 joe :bad\r\n"},
                 {CLIENT_GETS, notice("joe", "Failed Connection (SASL: bad)")},
                 {SERVER_CLOSED, ""},
                 {CLIENT_STAYS, ""}})},
    {"FailureTextControlBytesWritten", true,
     refused(":irc.test 904 joe :no\x1b[31m\x07 way \xe2\x80\xae\\\r\n",
             ":irc.test 904 joe :no\x1b[31m\x07 way \xe2\x80\xae\\\r\n",
             "no\\x1b[31m\\x07 way \\u{202e}\\\\")},
    {"MechanismListThenFailure", true,
     refused(":irc.test 908 joe PLAIN :are available SASL mechanisms\r\n"
             ":irc.test 904 joe :SASL authentication failed\r\n",
             ":irc.test 904 joe :SASL authentication failed\r\n", "SASL authentication failed")},
    {"NickLocked", true,
     refused("@time=x :irc.test 902 joe :You must use a nick assigned to you\r\n",
             "@time=x :irc.test 902 joe :You must use a nick assigned to you\r\n",
             "You must use a nick assigned to you")},
    {"ServerAborted", true,
     refused(":irc.test 906 joe :SASL authentication aborted\n",
             ":irc.test 906 joe :SASL authentication aborted\r\n", "SASL authentication aborted")},
    {"SaslNotOffered",
     true,
     {{SERVER_SAYS, ":irc.test CAP * LS :server-time message-tags\r\n"},
      {CLIENT_GETS, notice("joe", "Failed Connection (SASL: not offered by the server)")},
      {SERVER_CLOSED, ""},
      {CLIENT_STAYS, ""}}},
    {"SaslWithoutPlain",
     true,
     {{SERVER_SAYS, ":irc.test CAP * LS :sasl=EXTERNAL\r\n"},
      {CLIENT_GETS, notice("joe", "Failed Connection (SASL: not offered by the server)")},
      {SERVER_CLOSED, ""}}},
    {"CapRefusedWithoutLogin",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, ":irc.test 421 joe CAP :Unknown command\r\n:irc.test NOTICE joe :hi\r\n"},
      {CLIENT_GETS, ":irc.test NOTICE joe :hi\r\n"},
      {SERVER_SAYS, WELCOME},
      {CLIENT_GETS, WELCOME},
      {LINKED, ""},
      {CLIENT_QUIET, ""}}},
    {"CapRefusedWithLogin",
     true,
     {{SERVER_SAYS, ":irc.test 421 joe CAP :Unknown command\r\n"},
      {CLIENT_GETS, notice("joe", "Failed Connection (SASL: not offered by the server)")},
      {SERVER_CLOSED, ""},
      {CLIENT_STAYS, ""}}},
    {"WelcomeBeforeAnyCapWithLogin",
     true,
     {{SERVER_SAYS, WELCOME},
      {CLIENT_GETS, notice("joe", "Failed Connection (SASL: not offered by the server)")},
      {SERVER_CLOSED, ""}}},
    {"NakFailsTheLogin",
     true,
     {{SERVER_SAYS, ":irc.test CAP * LS :sasl\r\n"},
      {SERVER_GETS, "CAP REQ :sasl\n"},
      {SERVER_SAYS, ":irc.test CAP joe NAK :sasl\r\n"},
      {CLIENT_GETS,
       notice("joe", "Failed Connection (SASL: the server refused the sasl capability)")},
      {SERVER_CLOSED, ""}}},
    {"LinesBefore903WaitAndFollowInOrder", true,
     with_login(
         {{SERVER_SAYS, ":irc.test NOTICE * :*** one\r\nPING :cookie\r\n"
                        ":irc.test 900 joe joe!a@h alice :You are now logged in as alice\r\n"},
          {CLIENT_QUIET, ""},
          {SERVER_SAYS, ":irc.test 903 joe :SASL authentication successful\r\n"},
          {SERVER_GETS, "CAP END\n"},
          SUCCEEDED,
          {CLIENT_GETS, ":irc.test NOTICE * :*** one\r\n"},
          {CLIENT_GETS, "PING :cookie\r\n"},
          {CLIENT_GETS, ":irc.test 900 joe joe!a@h alice :You are now logged in as alice\r\n"},
          {SERVER_SAYS, WELCOME},
          {CLIENT_GETS, WELCOME},
          {CLIENT_GETS, ":irc.test CAP joe NEW :server-time=2\n"},
          {LINKED, ""}})},
    {"OverlongLineEndsThePhase",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, OVERLONG},
      {CLIENT_GETS, OVERLONG},
      {LINKED, ""},
      {SERVER_SAYS, ":irc.test CAP * LS :server-time\r\n" + WELCOME},
      {CLIENT_GETS, ":irc.test CAP * LS :server-time\r\n"},
      {CLIENT_GETS, WELCOME},
      {CLIENT_QUIET, ""}}},
};

// The 903 case's server lists a value, which a 302 client is told.
std::vector<Step> value_list(std::vector<Step> steps) {
    // Step 0 is the LS line that with_login put first. The script ends by expecting
    // "server-time=2" in the NEW line, so the value has to be listed here. The vector is a copy;
    // the table keeps its text.
    steps[0].text = ":irc.test CAP * LS :server-time=2 sasl=PLAIN,EXTERNAL\r\n";
    return steps;
}

// Remembers the two global deadlines when created and puts them back when destroyed, also when an
// assertion ends the test early. Create it before changing a deadline, and before the Negotiation,
// so that the proxy is gone by the time the values are restored.
struct Deadlines {
    int welcome = welcome_deadline_ms;
    int connect = connect_deadline_ms;
    ~Deadlines() {
        welcome_deadline_ms = welcome;
        connect_deadline_ms = connect;
    }
};

// A client that negotiated (CAP LS 302, with SASL when asked) is registered and
// CONNs to the test's listener; the server has read the replay.
struct Negotiation {
    Listener upstream;
    InProcessProxy proxy;
    Peer client;
    Peer server;

    // The payload in AUTHENTICATE lines of 400 characters, the last one shorter.
    static std::string authenticate_lines(const std::string& payload, const char* end) {
        // A payload of 1000 characters gives lines of 400, 400 and 200; the short PAYLOAD gives
        // one line. The line end is a parameter so that the caller decides how the lines are
        // terminated.
        std::string lines;
        for (size_t at = 0; at < payload.size(); at += 400)
            lines += "AUTHENTICATE " + payload.substr(at, 400) + end;
        return lines;
    }

    // caps: the client's CAP lines before its registration; ls: what the server is
    // asked for first.
    void start(bool sasl, const std::string& payload = PAYLOAD,
               const std::string& caps = "CAP LS 302\r\n", const std::string& ls = "CAP LS 302\n") {
        // Returns with the server's connection accepted and the proxy's first three lines to it
        // read, so a script begins with the server's answer. The assertions inside end only this
        // function, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        client = proxy.admit_client();
        // The CAP lines go ahead of NICK and USER, so the negotiation is open when those arrive,
        // and registration completes at the CAP END sent further down.
        std::string lines = caps + "NICK joe\r\nUSER a b c d\r\n";
        if (sasl)
            lines +=
                "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n" + authenticate_lines(payload, "\r\n");
        client.send_all(lines + "CAP END\r\nCONN 127.0.0.1 " + std::to_string(upstream.port) +
                        "\r\n");
        std::string making =
            notice("joe", "Making reality through 127.0.0.1 port " + std::to_string(upstream.port));
        // Skips the replies to CAP and AUTHENTICATE and the registration notices, whose number
        // depends on the case, until the connect notice appears. An empty line means nothing more
        // came, and stops the loop instead of letting it spin.
        for (std::string line = proxy.next_line(client); line != making;
             line = proxy.next_line(client))
            ASSERT_FALSE(line.empty()) << "no connect notice";
        server = upstream.accept_one();
        ASSERT_GE(server.socket, 0);
        // The order is part of the check: the server is asked for its capabilities before it gets
        // NICK and USER, so that it holds its welcome back while the negotiation runs.
        EXPECT_EQ(proxy.next_line(server), ls);
        EXPECT_EQ(proxy.next_line(server), "NICK joe\n");
        EXPECT_EQ(proxy.next_line(server), "USER a b c :Relayed by QEL\n");
    }

    void run(const std::vector<Step>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            // Steps are numbered from 0. In a case built by with_login the first six belong to
            // LOGIN, so its own steps start at 6.
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.kind) {
            case SERVER_SAYS:
                // A failed send ends the script, since the later steps would wait for answers to
                // bytes that never went out. A wrong line is only recorded, and the script goes
                // on.
                ASSERT_TRUE(server.send_all(step.text));
                break;
            case SERVER_GETS:
                EXPECT_EQ(proxy.next_line(server), step.text);
                break;
            case CLIENT_GETS:
                EXPECT_EQ(proxy.next_line(client, 5000ms), step.text);
                break;
            case CLIENT_QUIET:
                // Silence can be shown only for a limited time, here 150 ms. The proxy keeps
                // running meanwhile, so a line it wrongly released would be seen.
                EXPECT_EQ(proxy.lines_for(client, 150ms), std::vector<std::string>{});
                break;
            case SERVER_CLOSED:
                EXPECT_TRUE(proxy.wait_closed(server));
                break;
            case CLIENT_STAYS:
                EXPECT_EQ(link_count(), 0u);
                EXPECT_EQ(client_count(), 1u);
                // The answer proves that the client is still served, and that it keeps sasl
                // enabled after the failed login. This step therefore fits only cases started with
                // a login.
                ASSERT_TRUE(client.send_all("CAP LIST\r\n"));
                EXPECT_EQ(proxy.next_line(client), ":qel.proxy CAP joe LIST :sasl\n");
                break;
            case LINKED:
                // The proxy may need further turns to turn the client into a link, so this waits
                // for it. The client count is read afterwards because the record must have left
                // that list.
                EXPECT_TRUE(proxy.pump_until([] { return link_count() == 1u; }));
                EXPECT_EQ(client_count(), 0u);
                break;
            }
        }
    }
};

class ScriptedServer : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptedServer, FollowsTheScript) {
    const ScriptCase& c = GetParam();
    Negotiation negotiation;
    ASSERT_NO_FATAL_FAILURE(negotiation.start(c.sasl));
    std::string name = c.name;
    // This one case needs an LS line with a value, which the shared LOGIN steps do not have.
    negotiation.run(name == "LinesBefore903WaitAndFollowInOrder" ? value_list(c.steps) : c.steps);
}
INSTANTIATE_TEST_SUITE_P(Phase, ScriptedServer, ::testing::ValuesIn(SCRIPTS), case_name);

// What the client took from the proxy's offer is asked of the server at linking;
// what the server lacks or refuses is withdrawn from a client that hears of changes.
struct CapSetCase {
    const char* name;
    std::string caps; // the client's CAP lines
    // "CAP LS 302" or plain "CAP LS", depending on what the client sent. The server must not be
    // asked in a way that brings notifications the client cannot take.
    std::string ls;   // the first line the server gets
    bool sasl;
    std::vector<Step> steps;
};
void PrintTo(const CapSetCase& c, std::ostream* out) { *out << c.name; }

// Asks for three capabilities. The servers scripted below lack or refuse some of them, so that
// there is something to withdraw.
const std::string REQ_302 = "CAP LS 302\r\nCAP REQ :away-notify multi-prefix server-time\r\n";
// Has no multi-prefix, which must be withdrawn from the client, and lists sasl and sts, which must
// not show up in what the proxy requests for the client's set or announces to it.
const std::string LS_AWAY_TIME =
    ":irc.test CAP * LS :away-notify sasl server-time=2 sts=port=1\r\n";

// In RefusedAskedOneByOne the server refuses the pair, and one NAK does not tell which name it
// objects to, so the proxy asks for each name alone. away-notify is then acknowledged and
// server-time refused. After the welcome the client first gets NEW with server-time=2, as the
// server does list it, and then DEL with both multi-prefix, which the server lacks, and
// server-time, which it refused. The order of the two lines is fixed by the script.
const CapSetCase CAP_SETS[] = {
    {"LackedWithdrawnWithDel",
     REQ_302,
     "CAP LS 302\n",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, LS_AWAY_TIME},
      {SERVER_GETS, "CAP REQ :away-notify server-time\n"},
      {SERVER_SAYS, ":irc.test CAP joe ACK :away-notify server-time\r\n"},
      {SERVER_GETS, "CAP END\n"},
      {SERVER_SAYS, WELCOME},
      {CLIENT_GETS, WELCOME},
      {CLIENT_GETS, ":irc.test CAP joe DEL :multi-prefix\n"},
      {LINKED, ""}}},
    {"RefusedAskedOneByOne",
     REQ_302,
     "CAP LS 302\n",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, LS_AWAY_TIME},
      {SERVER_GETS, "CAP REQ :away-notify server-time\n"},
      {SERVER_SAYS, ":irc.test CAP joe NAK :away-notify server-time\r\n"},
      {SERVER_GETS, "CAP REQ :away-notify\n"},
      {SERVER_GETS, "CAP REQ :server-time\n"},
      {SERVER_SAYS, ":irc.test CAP joe ACK :away-notify\r\n:irc.test CAP joe NAK :server-time\r\n"},
      {SERVER_GETS, "CAP END\n"},
      {SERVER_SAYS, WELCOME},
      {CLIENT_GETS, WELCOME},
      {CLIENT_GETS, ":irc.test CAP joe NEW :server-time=2\n"},
      {CLIENT_GETS, ":irc.test CAP joe DEL :multi-prefix server-time\n"},
      {LINKED, ""}}},
    // A plain LS: the server is asked without 302, and a client that cannot hear of
    // changes is told nothing after the welcome.
    {"PlainClientAskedWithout302",
     "CAP LS\r\nCAP REQ :away-notify multi-prefix\r\n",
     "CAP LS\n",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, ":irc.test CAP * LS :away-notify server-time\r\n"},
      {SERVER_GETS, "CAP REQ :away-notify\n"},
      {SERVER_SAYS, ":irc.test CAP joe ACK :away-notify\r\n"},
      {SERVER_GETS, "CAP END\n"},
      {SERVER_SAYS, WELCOME},
      {CLIENT_GETS, WELCOME},
      {CLIENT_QUIET, ""},
      {LINKED, ""}}},
    {"NotifyWithoutVersionAsksFor302",
     "CAP LS\r\nCAP REQ :cap-notify message-tags\r\n",
     "CAP LS 302\n",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, ":irc.test CAP * LS :cap-notify server-time\r\n"},
      {SERVER_GETS, "CAP REQ :cap-notify\n"},
      {SERVER_SAYS, ":irc.test CAP joe ACK :cap-notify\r\n"},
      {SERVER_GETS, "CAP END\n"},
      {SERVER_SAYS, WELCOME},
      {CLIENT_GETS, WELCOME},
      {CLIENT_GETS, ":irc.test CAP joe NEW :server-time\n"},
      {CLIENT_GETS, ":irc.test CAP joe DEL :message-tags\n"},
      {LINKED, ""}}},
    {"ServerWithoutCapWithdrawsAll",
     REQ_302,
     "CAP LS 302\n",
     false,
     {SUCCEEDED,
      {SERVER_SAYS, ":irc.test 421 joe CAP :Unknown command\r\n" + WELCOME},
      {CLIENT_GETS, WELCOME},
      {CLIENT_GETS, ":irc.test CAP joe DEL :away-notify multi-prefix server-time\n"},
      {LINKED, ""}}},
    // With a login, the client's set is asked for first, then sasl.
    {"SetThenLogin",
     REQ_302,
     "CAP LS 302\n",
     true,
     {{SERVER_SAYS, LS_AWAY_TIME},
      {SERVER_GETS, "CAP REQ :away-notify server-time\n"},
      {SERVER_GETS, "CAP REQ :sasl\n"},
      {SERVER_SAYS, ":irc.test CAP joe ACK :away-notify server-time\r\n"
                    ":irc.test CAP joe ACK :sasl\r\n"},
      {SERVER_GETS, "AUTHENTICATE PLAIN\n"},
      {SERVER_SAYS, "AUTHENTICATE +\r\n"},
      {SERVER_GETS, "AUTHENTICATE " + PAYLOAD + "\n"},
      {SERVER_SAYS, ":irc.test 903 joe :SASL authentication successful\r\n"},
      {SERVER_GETS, "CAP END\n"},
      SUCCEEDED,
      {SERVER_SAYS, WELCOME},
      {CLIENT_GETS, WELCOME},
      {CLIENT_GETS, ":irc.test CAP joe DEL :multi-prefix\n"},
      {LINKED, ""}}},
};

class CapabilitySet : public ::testing::TestWithParam<CapSetCase> {};

TEST_P(CapabilitySet, IsAskedForAndWhatLacksWithdrawn) {
    const CapSetCase& c = GetParam();
    Negotiation negotiation;
    // The client's CAP lines and the LS line expected at the server come from the case. The
    // payload is the usual one and is sent only when the case has a login.
    ASSERT_NO_FATAL_FAILURE(negotiation.start(c.sasl, PAYLOAD, c.caps, c.ls));
    negotiation.run(c.steps);
}
INSTANTIATE_TEST_SUITE_P(Linking, CapabilitySet, ::testing::ValuesIn(CAP_SETS), case_name);

// The server answers CAP but sends no 001 within 300 ms. The client is linked anyway, and
// server-time is not announced, not even when the welcome comes later. The unfinished "NOTICE AUTH
// :slow" must not be lost: it reaches the client as one line once its end arrives.
TEST(ServerNegotiation, NoWelcomeInTimeGoesTransparentAndAnnouncesNothing) {
    Deadlines saved;
    welcome_deadline_ms = 300;
    Negotiation negotiation;
    ASSERT_NO_FATAL_FAILURE(negotiation.start(false));
    negotiation.run({SUCCEEDED,
                     {SERVER_SAYS, ":irc.test CAP * LS :server-time\r\nNOTICE AUTH :slow"},
                     {SERVER_GETS, "CAP END\n"},
                     {LINKED, ""},
                     {SERVER_SAYS, "\r\n" + WELCOME},
                     {CLIENT_GETS, "NOTICE AUTH :slow\r\n"},
                     {CLIENT_GETS, WELCOME},
                     {CLIENT_QUIET, ""}});
}

// PLAIN's three fields of 255 bytes make some 1 000 characters of base64: the
// server gets them in the 400-character chunks it was sent.
TEST(ServerNegotiation, LongPayloadGoesInChunksAndLogsIn) {
    // One zero byte, 250 letters, another zero byte and 498 letters make 750 bytes, which is 1000
    // characters of base64 without padding. The zero bytes need the explicit length of 1 to be
    // kept.
    std::string payload = base64(std::string("\0", 1) + std::string(250, 'a') +
                                 std::string("\0", 1) + std::string(498, 'p'));
    ASSERT_EQ(payload.size(), 1000u);
    Negotiation negotiation;
    ASSERT_NO_FATAL_FAILURE(negotiation.start(true, payload));
    // Drops LOGIN's last step, which expects the short payload in one line, and puts the three
    // chunks of 400, 400 and 200 characters in its place.
    std::vector<Step> steps(LOGIN.begin(), LOGIN.end() - 1);
    for (size_t at = 0; at < payload.size(); at += 400)
        steps.push_back({SERVER_GETS, "AUTHENTICATE " + payload.substr(at, 400) + "\n"});
    steps.push_back({SERVER_SAYS, ":irc.test 903 joe :SASL authentication successful\r\n"});
    steps.push_back({SERVER_GETS, "CAP END\n"});
    steps.push_back(SUCCEEDED);
    negotiation.run(steps);
}

// After a refused login the payload is gone: the next CONN says so before it links,
// unless the client gave its credentials again.
TEST(ServerNegotiation, ConnAfterAFailedLoginSaysWhetherALoginIsKept) {
    const std::string again =
        "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\nAUTHENTICATE " + PAYLOAD + "\r\n";
    const std::string warning = notice(
        "joe", "No SASL login kept: linking without one (AUTHENTICATE again first to log in)");
    // Both rounds begin with the same refused login in a fresh proxy, and differ only in whether
    // the credentials are sent again ahead of the second CONN.
    for (bool credentials_again : {false, true}) {
        SCOPED_TRACE(credentials_again ? "credentials again" : "no credentials");
        Negotiation negotiation;
        ASSERT_NO_FATAL_FAILURE(negotiation.start(true));
        negotiation.run(with_login(
            {{SERVER_SAYS, ":irc.test 904 joe :SASL authentication failed\r\n"},
             {CLIENT_GETS, ":irc.test 904 joe :SASL authentication failed\r\n"},
             {CLIENT_GETS, notice("joe", "Failed Connection (SASL: SASL authentication failed)")},
             {SERVER_CLOSED, ""}}));
        // A second listener, so the new connect notice carries another port and cannot be mistaken
        // for the first attempt's.
        Listener next;
        std::string port = std::to_string(next.port);
        negotiation.client.send_all((credentials_again ? again : "") + "CONN 127.0.0.1 " + port +
                                    "\r\n");
        // Without credentials two lines are awaited, the warning and the connect notice. Sending
        // them again draws replies from the proxy first, so four are awaited, and the connect
        // notice is searched for, not assumed at a fixed place.
        std::vector<std::string> lines =
            collect_lines(negotiation.proxy, negotiation.client, credentials_again ? 4 : 2);
        auto making = std::find(lines.begin(), lines.end(),
                                notice("joe", "Making reality through 127.0.0.1 port " + port));
        ASSERT_NE(making, lines.end());
        // The warning counts only directly before the connect notice. The check against begin()
        // keeps the step back from leaving the vector when the notice is the first line.
        bool warned = making != lines.begin() && *(making - 1) == warning;
        EXPECT_EQ(warned, !credentials_again);
    }
}

// The connect deadline still runs while a login is under way, although the server has been
// reached. The server's own NOTICE was waiting for the login to finish and is not delivered: the
// first thing the client reads is the failure.
TEST(ServerNegotiation, LoginWithoutAnswerFailsAtTheConnectDeadline) {
    Deadlines saved;
    connect_deadline_ms = 300;
    Negotiation negotiation;
    ASSERT_NO_FATAL_FAILURE(negotiation.start(true));
    negotiation.run(
        {{SERVER_SAYS, ":irc.test NOTICE * :*** Looking up\r\n"},
         {CLIENT_GETS, notice("joe", "Failed Connection (SASL: no answer from the server)")},
         {SERVER_CLOSED, ""},
         {CLIENT_STAYS, ""}});
}

// After the announcement the relay is the raw one: every byte value, both ways.
TEST(ServerNegotiation, BytesAfterTheAnnouncementPassUnchanged) {
    Negotiation negotiation;
    ASSERT_NO_FATAL_FAILURE(negotiation.start(false));
    std::string stream;
    for (int i = 0; i < 4096; ++i)
        stream += static_cast<char>(pattern_byte(17, static_cast<uint64_t>(i)));
    // The bytes right after the 001's line feed come in the same segment.
    negotiation.run({SUCCEEDED,
                     {SERVER_SAYS, ":irc.test CAP * LS :server-time\r\n"},
                     {SERVER_GETS, "CAP END\n"},
                     {SERVER_SAYS, WELCOME + stream.substr(0, 100)},
                     {CLIENT_GETS, WELCOME},
                     {CLIENT_GETS, ":irc.test CAP joe NEW :server-time\n"}});
    // From here on the test handles raw bytes, because the stream is not made of lines that the
    // step kinds could compare.
    Peer& client = negotiation.client;
    Peer& server = negotiation.server;
    InProcessProxy& proxy = negotiation.proxy;
    ASSERT_TRUE(server.send_all(stream.substr(100)));
    ASSERT_TRUE(client.send_all(stream));
    // Reading the last lines may already have pulled in some of the bytes behind them. They are
    // part of the stream, so they are taken over before pending is cleared.
    std::string to_client = client.pending;
    std::string to_server = server.pending;
    client.pending.clear();
    server.pending.clear();
    EXPECT_TRUE(proxy.pump_until([&] {
        client.poll_input();
        server.poll_input();
        to_client += client.pending;
        to_server += server.pending;
        client.pending.clear();
        server.pending.clear();
        // Stops once both sides have at least the whole stream. The equality checks below then
        // catch extra bytes as well as changed ones.
        return to_client.size() >= stream.size() && to_server.size() >= stream.size();
    }));
    EXPECT_TRUE(to_client == stream) << "client got " << to_client.size() << " bytes";
    EXPECT_TRUE(to_server == stream) << "server got " << to_server.size() << " bytes";
}

// After the welcome the server's own CAP NEW and LS lines lose sts, whatever the
// case of their words and however they are cut; every other byte passes as it came.
TEST(ServerNegotiation, StsNeverReachesTheClientAfterTheWelcome) {
    Negotiation negotiation;
    ASSERT_NO_FATAL_FAILURE(negotiation.start(false));
    negotiation.run({SUCCEEDED,
                     {SERVER_SAYS, ":irc.test CAP * LS :server-time\r\n"},
                     {SERVER_GETS, "CAP END\n"},
                     {SERVER_SAYS, WELCOME},
                     {CLIENT_GETS, WELCOME},
                     {CLIENT_GETS, ":irc.test CAP joe NEW :server-time\n"},
                     {LINKED, ""}});
    std::string other;
    for (int i = 0; i < 3000; ++i)
        other += static_cast<char>(pattern_byte(5, static_cast<uint64_t>(i)) | 0x80);
    const std::string sent =
        "@time=x :irc.test CAP joe NEW :sts=port=6697,duration=300 away-notify\r\n"
        ":irc.test cap joe new :STS=1 Sts draft/sts=port=1\r\n" +
        other +
        "\r\n:irc.test Cap joe Ls * :draft/sts=port=1\r\n"
        ":irc.test CAP joe LS :sts=port=6697 batch\r\n"
        ":irc.test CAP joe NEW :sts=duration=0\r\n"
        ":irc.test PRIVMSG joe :CAP joe NEW :sts=port=1\r\n";
    // The command words match in any case, but the capability names do not: "STS=1" and "Sts" stay
    // while "draft/sts=port=1" goes. The lines whose list held nothing but sts are dropped whole,
    // and the PRIVMSG passes since it merely quotes a CAP line.
    const std::string expected = "@time=x :irc.test CAP joe NEW :away-notify\r\n"
                                 ":irc.test cap joe new :STS=1 Sts\r\n" +
                                 other +
                                 "\r\n:irc.test CAP joe LS :batch\r\n"
                                 ":irc.test PRIVMSG joe :CAP joe NEW :sts=port=1\r\n";
    // In pieces that cut the lines anywhere, the list's words among them.
    std::string got;
    // One turn after each piece of 37 bytes lets the proxy read the cuts as they are; sent without
    // turns between them, the pieces could merge into larger reads.
    for (size_t at = 0; at < sent.size(); at += 37) {
        ASSERT_TRUE(negotiation.server.send_all(sent.substr(at, 37)));
        negotiation.proxy.turn(0ms);
    }
    EXPECT_TRUE(negotiation.proxy.pump_until([&] {
        negotiation.client.poll_input();
        got += negotiation.client.pending;
        negotiation.client.pending.clear();
        // Waits for the expected length only; the comparison that follows shows whether sts was
        // removed or other bytes went missing.
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
}

// A server that is still listing when the welcome deadline passes: the lines the
// client then gets raw are filtered all the same, the line cut by the deadline too.
TEST(ServerNegotiation, StsNeverReachesTheClientAfterTheDeadline) {
    Deadlines saved;
    welcome_deadline_ms = 300;
    Negotiation negotiation;
    ASSERT_NO_FATAL_FAILURE(negotiation.start(false));
    // The server's first line is complete and is taken in by the negotiation. The second breaks
    // off inside the sts value when the 300 ms run out. Its rest, "6697 c", arrives after linking,
    // and the client must get the line with just "c" in its list. The next line lists only sts and
    // disappears, while the final one passes as it is.
    negotiation.run({SUCCEEDED,
                     {SERVER_SAYS, ":irc.test CAP * LS * :a b\r\n:irc.test CAP * LS * :sts=port="},
                     {LINKED, ""},
                     {SERVER_SAYS, "6697 c\r\n:irc.test CAP * LS * :sts=port=6697\r\n"
                                   ":irc.test CAP * LS :d\r\n" +
                                       WELCOME},
                     {CLIENT_GETS, ":irc.test CAP * LS * :c\r\n"},
                     {CLIENT_GETS, ":irc.test CAP * LS :d\r\n"},
                     {CLIENT_GETS, WELCOME},
                     {CLIENT_QUIET, ""}});
}

// A client that never sent CAP: the server reads today's lines, and the client
// hears of no capability.
TEST(ServerNegotiation, ClientWithoutCapLinksAtOnceAsBefore) {
    Listener upstream;
    InProcessProxy proxy;
    Peer client = proxy.admit_client();
    client.send_all("NICK joe\r\nUSER a b c d\r\nCONN 127.0.0.1 " + std::to_string(upstream.port) +
                    "\r\n");
    // The link is awaited before the server has sent anything: without CAP from the client there
    // is no negotiation to wait for.
    EXPECT_TRUE(proxy.pump_until([] { return link_count() == 1u; }));
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    EXPECT_EQ(proxy.next_line(server), "NICK joe\n");
    EXPECT_EQ(proxy.next_line(server), "USER a b c :Relayed by QEL\n");
    // Its link is the pure byte copy: not even sts is taken out.
    server.send_all(":irc.test CAP * NEW :sts=port=6697\r\n:irc.test CAP * LS :server-time\r\n" +
                    WELCOME);
    std::vector<std::string> lines;
    // Gathers lines until one read comes back empty. After the first line the wait is 300 ms, so
    // the end of the output is noticed soon.
    for (std::string line = proxy.next_line(client); !line.empty();
         line = proxy.next_line(client, 300ms))
        lines.push_back(line);
    // The proxy's own notices from registration and connecting come first, so only the last three
    // lines are compared with what the server sent. The size check keeps the index from going
    // below zero.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], ":irc.test CAP * NEW :sts=port=6697\r\n");
    EXPECT_EQ(lines[lines.size() - 2], ":irc.test CAP * LS :server-time\r\n");
    EXPECT_EQ(lines.back(), WELCOME);
}

} // namespace
