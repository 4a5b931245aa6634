// SPDX-License-Identifier: MIT
// Real servers through the proxy binary, spoken to line by line: inspircd with its
// IRCv3 modules and atheme for SASL, and ngircd, which offers no SASL.
#include "support/ircv3_server.h"

#include <gtest/gtest.h>

namespace {

// Runs a negotiating client through the proxy to servers with and without SASL. NegotiatingClient
// writes its whole conversation at once, from CAP LS to the link request, and the tests then wait
// for the replies that matter, in the order they should come. Each test runs for both ways of
// naming the server. The Inspircd tests cover login, a refused password and a client without SASL;
// the Ngircd test covers a server that can't do SASL at all.
const char CLIENT_PASSWORD[] = "letmein";
const char ACCOUNT_PASSWORD[] = "sesame-secret";

// Never an exact multiple of 400 characters, which atheme refuses.
std::string payload(const std::string& account, const std::string& password) {
    return sasl_plain(account, password);
}

// Either a CONN line after registration names the server, or the client's PASS carries it. Both
// must lead to the same replies.
enum class LinkForm { typed_conn, pass_carried };
struct Case {
    const char* name;
    LinkForm form;
};
// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
const Case FORMS[] = {{"TypedConn", LinkForm::typed_conn},
                      {"ServerInPassword", LinkForm::pass_carried}};

// A raw client that negotiates with the proxy, and logs in when given a password.
struct NegotiatingClient {
    Peer peer;
    // Shared by the wait_for calls, so that a test can also check for lines that should not have
    // come while it was waiting for another.
    std::string transcript;

    // Sends everything in one go and returns only whether that worked; replies are left to
    // wait_for. An empty password leaves out both the sasl request and the AUTHENTICATE lines. The
    // nick doubles as the account name.
    bool start(unsigned proxy_port, unsigned irc_port, LinkForm form, const std::string& nick,
               const std::string& password) {
        peer = Peer::connect_to(proxy_port);
        if (peer.socket < 0) return false;
        std::string lines = "CAP LS 302\r\nCAP REQ :cap-notify" +
                            std::string(password.empty() ? "" : " sasl") + "\r\n";
        if (!password.empty())
            lines += "AUTHENTICATE PLAIN\r\nAUTHENTICATE " + payload(nick, password) + "\r\n";
        std::string server = "127.0.0.1:" + std::to_string(irc_port);
        lines += "CAP END\r\nPASS " + std::string(CLIENT_PASSWORD) +
                 (form == LinkForm::pass_carried ? ":" + server : "") + "\r\nNICK " + nick +
                 "\r\nUSER u 0 * :real\r\n";
        // CONN has to stand after NICK, USER and PASS, since the proxy links only a registered
        // client.
        if (form == LinkForm::typed_conn)
            lines += "CONN 127.0.0.1 " + std::to_string(irc_port) + "\r\n";
        return peer.send_all(lines);
    }

    std::string wait_for(const std::string& needle, Millis limit = 15000ms) {
        return read_line_containing(peer, needle, limit, &transcript);
    }
};

class Inspircd : public ::testing::TestWithParam<Case> {
  protected:
    Ircv3Server server;
    ProxyProcess proxy;

    void SetUp() override {
        REQUIRE_IRCV3_SERVER();
        // A fatal failure inside the helper would only leave the helper. The wrapper makes SetUp
        // stop too, so the test body doesn't run against servers that never came up.
        ASSERT_NO_FATAL_FAILURE(
            start_before_ircv3(server, proxy, CLIENT_PASSWORD, "alice", ACCOUNT_PASSWORD));
    }
};

TEST_P(Inspircd, LogsInAndAnnouncesTheServersCapabilitiesButNotSts) {
    NegotiatingClient client;
    ASSERT_TRUE(client.start(proxy.port, server.port, GetParam().form, "alice", ACCOUNT_PASSWORD));
    // The waits follow the expected order: the login's 900 precedes the welcome 001, and the
    // capabilities are announced after that.
    std::string logged_in = client.wait_for(" 900 alice ");
    ASSERT_NE(logged_in, "") << client.transcript;
    EXPECT_NE(logged_in.find(" alice :You are now logged in as alice"), std::string::npos);
    ASSERT_NE(client.wait_for(" 001 alice "), "") << client.transcript;
    std::string announced = client.wait_for(" CAP alice NEW :");
    ASSERT_NE(announced, "") << client.transcript;
    for (const char* cap : {"server-time", "message-tags", "account-tag", "away-notify"})
        EXPECT_NE(announced.find(cap), std::string::npos) << cap << " in " << announced;
    // sasl has been used for this login by now, and sts would tell a client to switch to TLS on
    // the host it is connected to, which here is the proxy.
    EXPECT_EQ(announced.find("sasl"), std::string::npos) << announced;
    EXPECT_EQ(announced.find("sts"), std::string::npos) << announced;
    // 903 is the numeric for a finished SASL exchange. The client gets the account line, 900, but
    // must not get this one.
    EXPECT_EQ(client.transcript.find(" 903 alice"), std::string::npos) << client.transcript;
    // The client asks the server itself, through the relay, after its registration.
    client.peer.send_all("CAP REQ :server-time message-tags\r\nPING :stamp\r\n");
    ASSERT_NE(client.wait_for(" ACK :server-time message-tags"), "") << client.transcript;
    std::string pong = client.wait_for("PONG");
    // Message tags put an "@" at the very start of a line. The PING was sent behind the CAP REQ,
    // so its answer must already carry them.
    EXPECT_EQ(pong.rfind("@", 0), 0u) << "no tags after the ACK: " << pong;

    // The secrets are nowhere: not in the log, the console or BWHO.
    Peer boss = Peer::connect_to(proxy.port);
    boss.send_all("NICK boss\r\nPASS letmein\r\nUSER b 0 * :b\r\nMAIN overseer\r\nBWHO\r\n");
    std::string bwho;
    read_line_containing(boss, "alice", 5000ms, &bwho);
    // Waits for text that doesn't come, so the read lasts its full 300 ms and gathers the rest of
    // the listing for the search below.
    read_line_containing(boss, "no-such-line", 300ms, &bwho);
    // Looked for in both forms, as typed and as encoded in the SASL payload, because a search for
    // one would miss the other.
    for (const std::string& secret :
         {std::string(ACCOUNT_PASSWORD), payload("alice", ACCOUNT_PASSWORD)}) {
        EXPECT_EQ(read_file(proxy.dir.file("activity.log")).find(secret), std::string::npos);
        EXPECT_EQ(proxy.console().find(secret), std::string::npos);
        EXPECT_EQ(bwho.find(secret), std::string::npos) << bwho;
    }
}

TEST_P(Inspircd, WrongPasswordFailsTheLinkAndTheClientStays) {
    NegotiatingClient client;
    ASSERT_TRUE(client.start(proxy.port, server.port, GetParam().form, "alice", "wrong-secret"));
    ASSERT_NE(client.wait_for("Failed Connection (SASL: SASL authentication failed)"), "")
        << client.transcript;
    // The link must fail before success is reported; a success notice followed by a failure would
    // be caught here.
    EXPECT_EQ(client.transcript.find("Suceeded connection"), std::string::npos);
    // The answer comes from qel.proxy, not from the IRC server, which shows that the client is
    // still connected to the proxy and can go on using it.
    client.peer.send_all("CAP LIST\r\n");
    EXPECT_NE(client.wait_for(":qel.proxy CAP alice LIST :"), "") << client.transcript;
}

// No SASL settings: the client links as before and is told of the capabilities.
TEST_P(Inspircd, ClientWithoutSaslLinksAndHearsOfCapabilities) {
    NegotiatingClient client;
    ASSERT_TRUE(client.start(proxy.port, server.port, GetParam().form, "bob", ""));
    ASSERT_NE(client.wait_for("Suceeded connection"), "") << client.transcript;
    ASSERT_NE(client.wait_for(" 001 bob "), "") << client.transcript;
    std::string announced = client.wait_for(" CAP bob NEW :");
    EXPECT_NE(announced.find("server-time"), std::string::npos) << announced;
}

INSTANTIATE_TEST_SUITE_P(Forms, Inspircd, ::testing::ValuesIn(FORMS), case_name);

class Ngircd : public ::testing::TestWithParam<Case> {
  protected:
    IrcServer server;
    ProxyProcess proxy;

    void SetUp() override {
        REQUIRE_IRC_SERVER();
        ASSERT_TRUE(server.start()) << read_file(server.dir.file("ngircd.out"));
        // Started after the server and with the same client password that NegotiatingClient puts
        // in its PASS line.
        ASSERT_TRUE(proxy.start(std::string("D {port} 10 ") + CLIENT_PASSWORD +
                                "\nS overseer\nL {dir}/activity.log\nP {dir}/pid.qel\n"));
        ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    }
};

TEST_P(Ngircd, OffersItsFewCapabilitiesAndNoSasl) {
    NegotiatingClient plain;
    ASSERT_TRUE(plain.start(proxy.port, server.port, GetParam().form, "bob", ""));
    ASSERT_NE(plain.wait_for(" 001 bob "), "") << plain.transcript;
    std::string announced = plain.wait_for(" CAP bob NEW :");
    EXPECT_NE(announced.find("multi-prefix"), std::string::npos) << announced;

    NegotiatingClient login;
    // A second client on the same proxy, this time asking to log in. No account is needed: the
    // link has to fail because the server lacks SASL, so the password is never judged.
    ASSERT_TRUE(login.start(proxy.port, server.port, GetParam().form, "carol", "whatever1"));
    ASSERT_NE(login.wait_for("Failed Connection (SASL: not offered by the server)"), "")
        << login.transcript;
}

INSTANTIATE_TEST_SUITE_P(Forms, Ngircd, ::testing::ValuesIn(FORMS), case_name);

} // namespace
