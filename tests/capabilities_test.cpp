// SPDX-License-Identifier: MIT
// The proxy's own answers to CAP and AUTHENTICATE before a client links.
#include "core/teardown.h"
#include "support/ircv3_server.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include "util/buffers.h"

#include <cstring>

namespace {

// A password that makes the payload exactly n base64 characters (n a multiple of 4).
std::string payload_of_length(size_t n) {
    // The message is a NUL, alice, a NUL and the password, so 7 bytes are not password. Base64
    // turns 3 bytes into 4 characters: for n = 400 that is 300 bytes, hence 293 letters and no
    // padding. An n below 12 would wrap the unsigned subtraction.
    std::string password(n / 4 * 3 - 7, 'p');
    return sasl_plain("alice", password);
}

// Exactly one full chunk, so a closing + has to follow it.
const std::string P400 = payload_of_length(400);
// Splits into 400 and 40, the smallest payload here that needs a second chunk with data in it.
const std::string P440 = payload_of_length(440);
const std::string P560 = payload_of_length(560);
// Splits into 400, 400 and 224, right at the limit that is still kept.
const std::string P1024 = payload_of_length(1024);
// Splits into 400, 400 and 300. No single chunk is too long; the sum is what passes 1024.
const std::string P1100 = payload_of_length(1100);

// AUTHENTICATE lines of 400 characters, the last shorter (or a lone +).
std::vector<std::string> chunked(const std::string& payload) {
    std::vector<std::string> lines;
    // substr stops at the end of the payload, so the last piece may be short: 440 characters give
    // pieces of 400 and 40.
    for (size_t at = 0; at < payload.size(); at += 400)
        lines.push_back("AUTHENTICATE " + payload.substr(at, 400));
    // A full last chunk does not tell the receiver that the payload is over, so a lone + says it.
    // An empty payload skips the loop and becomes that + alone.
    if (payload.size() % 400 == 0) lines.push_back("AUTHENTICATE +");
    return lines;
}

// Builds a whole exchange around the payload: what comes before it, the request for sasl, the
// choice of PLAIN, the chunks, and what comes after. The first list is taken by value because it
// grows into the result.
std::vector<std::string> sasl_lines(std::vector<std::string> before, const std::string& payload,
                                    std::vector<std::string> after = {}) {
    before.insert(before.end(), {"CAP REQ :sasl", "AUTHENTICATE PLAIN"});
    // Kept in a variable because both iterators of the insert must come from the same vector; two
    // calls of chunked would give iterators into two different ones.
    std::vector<std::string> chunks = chunked(payload);
    before.insert(before.end(), chunks.begin(), chunks.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}
const std::string ONE_NUL = base64("alice\0secret"); // authcid and password not apart

std::string reply(const std::string& text) { return ":qel.proxy " + text + "\n"; }

// Lines a client sends, and every reply it must get for them, in order.
struct AnswerCase {
    // Names the case in the test's name and in failure output.
    const char* name;
    std::vector<std::string> lines;
    // Its size is also the number of lines the test asks collect_lines for, so a command that gets
    // no answer adds nothing here.
    std::vector<std::string> replies;
};
// Without this, GoogleTest would have no readable form for the struct and would print its raw
// bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// The proxy's offer: to every client, and to one that hears of changes (302).
const std::string OFFER = "account-notify account-tag away-notify batch cap-notify chghost "
                          "extended-join invite-notify multi-prefix sasl server-time "
                          "userhost-in-names";
// Goes to CAP LS with 302 or higher; 301 or no number gets the shorter list. It adds echo-message,
// labeled-response, message-tags and setname, and gives sasl its value, the mechanism PLAIN.
const std::string OFFER_302 = "account-notify account-tag away-notify batch cap-notify chghost "
                              "echo-message extended-join invite-notify labeled-response "
                              "message-tags multi-prefix sasl=PLAIN server-time setname "
                              "userhost-in-names";
// Names the four capabilities that OFFER leaves out, and follows the ACK of cap-notify for a
// client that has not sent LS 302. One taken in the same request is left out of the list, so
// NeedsNotifyTakenWithIt spells out a shorter line without echo-message.
const std::string OPENED = reply("CAP * NEW :echo-message labeled-response message-tags setname");

// The * stands where the nick goes until the client has sent NICK; LsAfterNick shows joe in that
// place.
const std::string ACK_SASL = reply("CAP * ACK :sasl");
const std::string FAILED = reply("904 * :SASL authentication failed");
// Comes before any server has seen the credentials: the proxy has only checked their form and that
// the password is not the one meant for itself.
const std::string KEPT =
    reply("903 * :SASL credentials kept: the server checks them when you link");
const std::string ABORTED = reply("906 * :SASL authentication aborted");
// Answers two different limits: one parameter of more than 400 characters, and chunks that
// together pass 1024.
const std::string TOO_LONG = reply("905 * :SASL message too long");
// The prompt for the payload. Chunks before the last get no reply, so even a payload of three
// chunks shows this line once.
const std::string PLUS = reply("AUTHENTICATE +");

// The strings used here must stay defined above the table: globals in one source file are
// constructed in the order of their definitions, and the table copies them. In
// CapEndWithinPayloadAborts, CAP END drops the first 400 characters, so the 40 that follow are
// read as the name of a mechanism; that is why 908 and 904 come after 906.
const AnswerCase ANSWERS[] = {
    {"Ls302", {"CAP LS 302"}, {reply("CAP * LS :" + OFFER_302)}},
    {"LsHigherVersion", {"cap ls 310"}, {reply("CAP * LS :" + OFFER_302)}},
    {"LsPlain", {"CAP LS"}, {reply("CAP * LS :" + OFFER)}},
    {"LsLowerVersion", {"CAP LS 301"}, {reply("CAP * LS :" + OFFER)}},
    {"LsAfterNick",
     {"NICK joe", "CAP LS 302"},
     {":Qel!system@qel.proxy NOTICE joe :You need to say /quote PASS <password>\n",
      reply("CAP joe LS :" + OFFER_302)}},
    // Taking cap-notify opens the capabilities that need it: the client hears of them.
    {"ReqBoth", {"CAP REQ :sasl cap-notify"}, {reply("CAP * ACK :sasl cap-notify"), OPENED}},
    {"ReqOneUnknownNaksAll",
     {"CAP REQ :sasl no-such-cap", "CAP LIST"},
     {reply("CAP * NAK :sasl no-such-cap"), reply("CAP * LIST :")}},
    {"ReqCaseMatters", {"CAP REQ :SASL"}, {reply("CAP * NAK :SASL")}},
    {"ReqMinus",
     {"CAP REQ sasl", "CAP REQ :-sasl", "CAP LIST"},
     {ACK_SASL, reply("CAP * ACK :-sasl"), reply("CAP * LIST :")}},
    {"List",
     {"CAP REQ :server-time cap-notify sasl away-notify", "CAP LIST"},
     {reply("CAP * ACK :server-time cap-notify sasl away-notify"), OPENED,
      reply("CAP * LIST :away-notify cap-notify sasl server-time")}},
    {"NeedsNotifyRefusedWithout",
     {"CAP LS", "CAP REQ :multi-prefix echo-message", "CAP LIST"},
     {reply("CAP * LS :" + OFFER), reply("CAP * NAK :multi-prefix echo-message"),
      reply("CAP * LIST :")}},
    {"NeedsNotifyTakenWithIt",
     {"CAP LS", "CAP REQ :cap-notify echo-message", "CAP LIST"},
     {reply("CAP * LS :" + OFFER), reply("CAP * ACK :cap-notify echo-message"),
      reply("CAP * NEW :labeled-response message-tags setname"),
      reply("CAP * LIST :cap-notify echo-message")}},
    {"NeedsNotifyTakenUnder302",
     {"CAP LS 302", "CAP REQ :message-tags setname", "CAP LIST"},
     {reply("CAP * LS :" + OFFER_302), reply("CAP * ACK :message-tags setname"),
      reply("CAP * LIST :message-tags setname")}},
    {"EndSaysNothing", {"CAP LS", "CAP END"}, {reply("CAP * LS :" + OFFER)}},
    {"UnknownSubcommand", {"CAP FROB x"}, {reply("410 * FROB :Invalid CAP command")}},
    // CAP and AUTHENTICATE are taken whole, never as a prefix; a bare CAP says nothing.
    {"CapWordWholeOnly", {"CA LS", "CAPS LS", "CAP", "cap LIST"}, {reply("CAP * LIST :")}},
    {"AuthenticateWordWholeOnly",
     {"CAP REQ :sasl", "AUTH PLAIN", "AUTHENTICATEX PLAIN", "authenticate PLAIN"},
     {ACK_SASL, PLUS}},
    {"BareAuthenticateFails", {"AUTHENTICATE"}, {FAILED}},
    {"AuthenticateBeforeAck", {"AUTHENTICATE PLAIN"}, {FAILED}},
    {"PlainInOneChunk",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE " + sasl_plain("alice", "pw")},
     {ACK_SASL, reply("AUTHENTICATE +"), KEPT}},
    {"PlainExactMultipleEndsWithPlus",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE " + P400, "AUTHENTICATE +"},
     {ACK_SASL, reply("AUTHENTICATE +"), KEPT}},
    {"PlainInTwoChunks",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE " + P440.substr(0, 400),
      "AUTHENTICATE " + P440.substr(400)},
     {ACK_SASL, reply("AUTHENTICATE +"), KEPT}},
    {"OtherMechanism",
     {"CAP REQ :sasl", "AUTHENTICATE EXTERNAL"},
     {ACK_SASL, reply("908 * PLAIN :are available SASL mechanisms"), FAILED}},
    {"Abort",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE *"},
     {ACK_SASL, reply("AUTHENTICATE +"), reply("906 * :SASL authentication aborted")}},
    {"MalformedBase64",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE YWxp!2U="},
     {ACK_SASL, reply("AUTHENTICATE +"), FAILED}},
    {"NotPlainForm",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE " + ONE_NUL},
     {ACK_SASL, reply("AUTHENTICATE +"), FAILED}},
    {"ParameterOver400",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE " + std::string(401, 'A')},
     {ACK_SASL, reply("AUTHENTICATE +"), reply("905 * :SASL message too long")}},
    // PLAIN's three fields may take 255 bytes each: 1 024 characters of base64.
    {"PlainOf560InTwoChunks", sasl_lines({}, P560), {ACK_SASL, PLUS, KEPT}},
    {"PlainOf1024InThreeChunks", sasl_lines({}, P1024), {ACK_SASL, PLUS, KEPT}},
    {"PlainOver1024TooLong", sasl_lines({}, P1100), {ACK_SASL, PLUS, TOO_LONG}},
    {"TooLongKeepsNothing",
     sasl_lines({}, P1100, {"CAP LIST"}),
     {ACK_SASL, PLUS, TOO_LONG, reply("CAP * LIST :sasl")}},
    // CAP END while the payload is awaited, or half received, gives the exchange up.
    {"CapEndAfterPlusAborts",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "CAP END"},
     {ACK_SASL, PLUS, ABORTED}},
    {"CapEndWithinPayloadAborts",
     {"CAP REQ :sasl", "AUTHENTICATE PLAIN", "AUTHENTICATE " + P440.substr(0, 400), "CAP END",
      "AUTHENTICATE " + P440.substr(400)},
     {ACK_SASL, PLUS, ABORTED, reply("908 * PLAIN :are available SASL mechanisms"), FAILED}},
    {"CapEndAfterKeptSaysNothing",
     sasl_lines({}, sasl_plain("alice", "pw"), {"CAP END"}),
     {ACK_SASL, PLUS, KEPT}},
    {"EmptyReq",
     {"CAP REQ", "CAP LIST"},
     {reply("410 * REQ :Invalid CAP command"), reply("CAP * LIST :")}},
    {"EmptyTrailingReq", {"CAP REQ :"}, {reply("410 * REQ :Invalid CAP command")}},
    // A password that is the one given to the proxy is a client's fallback from its
    // server password to SASL: it never leaves the proxy.
    {"PasswordOfPass", sasl_lines({"PASS pw"}, sasl_plain("kiwi", "pw")), {ACK_SASL, PLUS, FAILED}},
    {"WholePassArgument",
     sasl_lines({"PASS pw:127.0.0.1:16999"}, sasl_plain("kiwi", "pw:127.0.0.1:16999")),
     {ACK_SASL, PLUS, FAILED}},
    {"PasswordPieceOfCarriedPass",
     sasl_lines({"PASS pw:127.0.0.1:16999"}, sasl_plain("kiwi", "pw")),
     {ACK_SASL, PLUS, FAILED}},
    {"WholeArgumentWithDoubledColon",
     sasl_lines({"PASS pw::127.0.0.1:16999"}, sasl_plain("kiwi", "pw::127.0.0.1:16999")),
     {ACK_SASL, PLUS, FAILED}},
    {"WrongPassStillMeantForTheProxy",
     sasl_lines({"PASS guess"}, sasl_plain("kiwi", "guess")),
     {ACK_SASL, PLUS, FAILED}},
    {"PassAfterTheKeptPayload",
     sasl_lines({}, sasl_plain("kiwi", "pw"), {"PASS pw", "CAP LIST"}),
     {ACK_SASL, PLUS, KEPT, FAILED, reply("CAP * LIST :sasl")}},
    {"OtherPasswordKept",
     sasl_lines({"PASS pw:127.0.0.1:16999"}, sasl_plain("kiwi", "pw:127.0.0.1")),
     {ACK_SASL, PLUS, KEPT}},
};

class ProxyAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProxyAnswers, AreExactlyTheseLines) {
    const AnswerCase& c = GetParam();
    // The last word of the D line is the password that the PASS cases are measured against: pw
    // matches it, guess does not.
    InProcessProxy proxy({"D 0 0 pw"});
    Peer client = proxy.admit_client();
    std::string bytes;
    for (const std::string& line : c.lines)
        bytes += line + "\r\n";
    // All lines go out at once, without waiting for replies, so the proxy has to split them and
    // answer in the order they were sent.
    client.send_all(bytes);
    // Comparing whole vectors checks text, order and number together.
    EXPECT_EQ(collect_lines(proxy, client, c.replies.size()), c.replies);
}
INSTANTIATE_TEST_SUITE_P(Cap, ProxyAnswers, ::testing::ValuesIn(ANSWERS), case_name);

// PASS stands before NICK, because a NICK without a password given first draws the notice asking
// for one, which would shift the expected lines.
const std::string REGISTRATION = "PASS pw\r\nNICK joe\r\nUSER a b c :real name\r\n";

// The completion step waits for CAP END; a client that never sent CAP is as before.
TEST(Capabilities, RegistrationWaitsForCapEnd) {
    InProcessProxy proxy({"D 0 0 pw"});
    Peer client = proxy.admit_client();
    // CAP LS opens the negotiation before registration is complete. Its reply still says * because
    // NICK comes later in the same bytes.
    client.send_all("CAP LS 302\r\n" + REGISTRATION);
    EXPECT_EQ(collect_lines(proxy, client, 1),
              (std::vector<std::string>{reply("CAP * LS :" + OFFER_302)}));
    client.send_all("CAP END\r\n");
    // The two notices belong to the completion step, which CAP END alone sets off here: everything
    // else was sent earlier.
    EXPECT_EQ(collect_lines(proxy, client, 2),
              (std::vector<std::string>{
                  notice("joe", "Level two, lets connect to something real now"),
                  notice("joe", "type /quote conn [server] <port> <pass> to connect")}));
}

// irssi's order: CAP first, registration after CAP END, the server in the password.
TEST(Capabilities, CompletionRunsWhenTheLastLineArrivesAfterCapEnd) {
    Listener upstream;
    InProcessProxy proxy({"D 0 0 pw"});
    Peer client = proxy.admit_client();
    std::string port = std::to_string(upstream.port);
    // CAP END arrives while USER is still missing, so ending the negotiation must not be enough to
    // connect. The password carries the listener's address and port after pw.
    client.send_all("CAP LS 302\r\nCAP END\r\nPASS pw:127.0.0.1:" + port + "\r\nNICK joe\r\n");
    collect_lines(proxy, client, 1);
    // A negative socket means that nobody connected within the 200 ms.
    EXPECT_FALSE(upstream.accept_one(200ms).socket >= 0);
    // The last missing piece; it must start the connection by itself, with no further CAP END.
    client.send_all("USER a b c d\r\n");
    EXPECT_EQ(proxy.next_line(client),
              notice("joe", "Making reality through 127.0.0.1 port " + port));
}

// WeeChat's order: PASS first, SASL, then CAP END. No server connection opens
// before CAP END, and the kept credentials are gone once sent.
TEST(Capabilities, WeechatOrderConnectsOnlyAtCapEnd) {
    Listener upstream;
    InProcessProxy proxy({"D 0 0 pw"});
    Peer client = proxy.admit_client();
    std::string port = std::to_string(upstream.port);
    std::string payload = sasl_plain("alice", "sesame");
    client.send_all("PASS pw:127.0.0.1:" + port +
                    "\r\nCAP LS 302\r\nNICK joe\r\nUSER a b c d\r\nCAP REQ :sasl\r\n"
                    "AUTHENTICATE PLAIN\r\nAUTHENTICATE " +
                    payload + "\r\n");
    collect_lines(proxy, client, 5);
    Peer early = upstream.accept_one(200ms);
    EXPECT_LT(early.socket, 0) << "connected before CAP END";
    ASSERT_NE(ClientList.next, nullptr);
    // Shows that the credentials are held at this point, so the missing connection is not due to
    // an unfinished SASL exchange.
    EXPECT_EQ(session_of(ClientList.next)->sasl.step, SASL_KEPT);
    client.send_all("CAP END\r\n");
    EXPECT_EQ(proxy.next_line(client),
              notice("joe", "Making reality through 127.0.0.1 port " + port));
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    // The proxy negotiates with the server on its own behalf, replaying none of the client's CAP
    // lines; the client's exchange ended earlier.
    EXPECT_EQ(proxy.next_line(server), "CAP LS 302\n");
    EXPECT_EQ(proxy.next_line(server), "NICK joe\n");
    // The client's own real name, d, is replaced by a fixed text.
    EXPECT_EQ(proxy.next_line(server), "USER a b c :Relayed by QEL\n");
    server.send_all(":irc.test CAP * LS :sasl=PLAIN\r\n");
    EXPECT_EQ(proxy.next_line(server), "CAP REQ :sasl\n");
    server.send_all(":irc.test CAP joe ACK :sasl\r\n");
    EXPECT_EQ(proxy.next_line(server), "AUTHENTICATE PLAIN\n");
    server.send_all("AUTHENTICATE +\r\n");
    // The payload passes on unchanged. It encodes 13 bytes as 20 characters, so it fits one line
    // and needs no closing +. Reading it here also proves that it was sent before the wipe is
    // checked.
    EXPECT_EQ(proxy.next_line(server), "AUTHENTICATE " + payload + "\n");
    ClientConn* record = ClientList.next;
    ASSERT_NE(record, nullptr);
    // The whole array is compared, with an explicit length: as a C string, a payload with only its
    // first byte cleared would look empty.
    const char* bytes = reinterpret_cast<const char*>(&session_of(record)->sasl.payload);
    EXPECT_EQ(std::string(bytes, sizeof session_of(record)->sasl.payload),
              std::string(sizeof session_of(record)->sasl.payload, '\0'));
}

TEST(Capabilities, AbortWipesTheKeptPayload) {
    InProcessProxy proxy;
    Peer test_end;
    // CF_AUTHED puts the client past the password, so the exchange needs no PASS line. The
    // returned record lets the test watch the session directly.
    ClientConn* client = add_pair_client(&test_end, CF_AUTHED);
    test_end.send_all("CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\nAUTHENTICATE " +
                      sasl_plain("alice", "sesame") + "\r\n");
    // Waiting for the kept state first gives the later wait its meaning: the idle state then has
    // to come from the abort.
    ASSERT_TRUE(proxy.pump_until([&] { return session_of(client)->sasl.step == SASL_KEPT; }));
    test_end.send_all("AUTHENTICATE *\r\n");
    ASSERT_TRUE(proxy.pump_until([&] { return session_of(client)->sasl.step == SASL_IDLE; }));
    EXPECT_EQ(
        std::string(session_of(client)->sasl.payload, sizeof session_of(client)->sasl.payload),
        std::string(sizeof session_of(client)->sasl.payload, '\0'));
    // The session is not the sole place a payload passes through: line_text must not keep the
    // command either. Its full size is searched, since a NUL near the start would otherwise hide
    // what lies behind it.
    EXPECT_EQ(std::string(line_text, sizeof line_text).find("AUTHENTICATE"), std::string::npos);
}

// The protocol forgets its session when the record closes: the kept payload and
// the password in the PASS scratch are gone before the record's memory is freed.
TEST(Capabilities, ACloseWipesTheSessionBeforeTheRecordIsFreed) {
    InProcessProxy proxy({"D 0 0 pw"});
    Peer test_end;
    // Added without CF_AUTHED, so that the PASS line is handled and leaves the password in
    // pass_scratch.
    ClientConn* client = add_pair_client(&test_end);
    test_end.send_all("PASS pw:irc.test:6667\r\nCAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n"
                      "AUTHENTICATE " +
                      sasl_plain("alice", "sesame") + "\r\n");
    // This state is reachable because sesame differs from the proxy's password; with pw the
    // exchange would end in 904 and keep nothing.
    ASSERT_TRUE(proxy.pump_until([&] { return session_of(client)->sasl.step == SASL_KEPT; }));
    const ClientSession* session = session_of(client);
    // Guards the final check: if the scratch had never held the password, finding zeros later
    // would prove nothing.
    ASSERT_NE(std::string(session->pass_scratch, sizeof session->pass_scratch).find("pw"),
              std::string::npos);
    // No pumping may come between this call and the comparison: the end of a turn frees the
    // record, and the session pointer would then dangle.
    close_connection(&client->conn, CLOSE_SHUTDOWN);
    // Retired, not yet freed: the turn's end frees it.
    const char* bytes = reinterpret_cast<const char*>(session);
    // Covers the complete object, not just the two secrets, so a field that closing leaves at any
    // value other than zero fails the test.
    EXPECT_EQ(std::string(bytes, sizeof *session), std::string(sizeof *session, '\0'));
}

} // namespace
