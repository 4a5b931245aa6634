// SPDX-License-Identifier: MIT
// The real binary between test clients and a real IRC server on loopback.
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

// Starts an IRC server and the proxy as processes of their own for each test, and talks to both
// over sockets. The helpers build on each other: a client first registers with the proxy, is then
// linked by CONN, and can then join a channel. A second client connected directly to the server
// shows what arrives there, and the proxy's activity log shows what it recorded. Notices are
// mostly read one line at a time in strict order, so an extra or missing one fails the next
// comparison.
const char CLIENT_PASSWORD[] = "letmein";
const char SUPERVISOR_PASSWORD[] = "overseer";

// A new object is built for each test, so no link, log entry or channel carries over from one to
// the next. Members are destroyed in reverse order, the proxy before the server.
class ThroughProxy : public ::testing::Test {
  protected:
    IrcServer server;
    ProxyProcess proxy;

    // A skip or a failed assertion here keeps the test's body from running. The last wait matters
    // because clients connect at once and need the port to be open.
    void SetUp() override {
        REQUIRE_IRC_SERVER();
        ASSERT_TRUE(server.start()) << read_file(server.dir.file("ngircd.out"));
        std::string config = std::string("D {port} 10 ") + CLIENT_PASSWORD + "\nS " +
                             SUPERVISOR_PASSWORD + "\nL {dir}/activity.log\nP {dir}/pid.qel\n";
        ASSERT_TRUE(proxy.start(config));
        ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    }

    std::string activity() const { return read_file(proxy.dir.file("activity.log")); }
    std::string server_port() const { return std::to_string(server.port); }

    // NICK, USER, PASS through the proxy, checking each notice on the way.
    Peer register_with_proxy(const std::string& nick) {
        Peer client = Peer::connect_to(proxy.port);
        EXPECT_GE(client.socket, 0);
        client.send_all("NICK " + nick + "\r\n");
        EXPECT_EQ(read_line_blocking(client),
                  notice(nick, "You need to say /quote PASS <password>"));
        // USER and PASS go out in one write, so the proxy has to take them apart as two lines. The
        // three notices that follow come only after both.
        client.send_all("USER " + nick + " 0 * :Real Name\r\nPASS " + CLIENT_PASSWORD + "\r\n");
        EXPECT_EQ(read_line_blocking(client), notice(nick, "Wecome to QEL, the irc proxy"));
        EXPECT_EQ(read_line_blocking(client),
                  notice(nick, "Level two, lets connect to something real now"));
        EXPECT_EQ(read_line_blocking(client),
                  notice(nick, "type /quote conn [server] <port> <pass> to connect"));
        return client;
    }

    // Registered and linked to the IRC server, its 001 welcome received.
    Peer linked_client(const std::string& nick) {
        Peer client = register_with_proxy(nick);
        client.send_all("CONN 127.0.0.1 " + server_port() + "\r\n");
        EXPECT_EQ(read_line_blocking(client),
                  notice(nick, "Making reality through 127.0.0.1 port " + server_port()));
        EXPECT_EQ(read_line_blocking(client), notice(nick, "Suceeded connection"));
        // This line is the server's own, so once it is read the registration has passed through
        // the proxy and been accepted. A JOIN sent after it is not too early.
        EXPECT_NE(read_line_containing(client, " 001 " + nick), "");
        return client;
    }
};

// Returns false when the numeric never comes, since the line read is then empty. After true, a
// message sent to the channel by another member reaches this peer.
bool joined(Peer& peer, const std::string& nick, const std::string& channel) {
    peer.send_all("JOIN " + channel + "\r\n");
    // The end of the names list follows the join; then the channel is ours.
    return !read_line_containing(peer, " 366 " + nick + " " + channel).empty();
}

TEST_F(ThroughProxy, TypedConnRelaysChannelTrafficBothWays) {
    Peer alice = linked_client("alice");
    Peer observer = irc_register_direct(server.port, "watcher");
    ASSERT_GE(observer.socket, 0);
    ASSERT_TRUE(joined(observer, "watcher", "#qel"));
    ASSERT_TRUE(joined(alice, "alice", "#qel"));
    // The observer joined first, so the server tells it of alice's join. With the order reversed
    // there would be no such line to wait for.
    EXPECT_NE(read_line_containing(observer, ":alice!"), "");

    alice.send_all("PRIVMSG #qel :hello from behind the proxy\r\n");
    std::string heard = read_line_containing(observer, "PRIVMSG #qel");
    EXPECT_NE(heard.find(":alice!"), std::string::npos) << heard;
    EXPECT_NE(heard.find(":hello from behind the proxy\r\n"), std::string::npos) << heard;

    observer.send_all("PRIVMSG #qel :and back through it\r\n");
    // Server lines come through byte for byte, carriage returns included.
    std::string back = read_line_containing(alice, "PRIVMSG #qel");
    EXPECT_NE(back.find(":watcher!"), std::string::npos) << back;
    EXPECT_NE(back.find(":and back through it\r\n"), std::string::npos) << back;

    // The server got the proxy's realname in place of the client's own.
    observer.send_all("WHOIS alice\r\n");
    // 311 is the WHOIS reply that ends with the realname. The observer asks over its direct
    // connection, so the answer shows what the server holds, untouched by the proxy.
    std::string whois = read_line_containing(observer, " 311 watcher alice ");
    EXPECT_NE(whois.find(":Relayed by QEL"), std::string::npos) << whois;
    EXPECT_EQ(whois.find("Real Name"), std::string::npos) << whois;

    std::string log = activity();
    EXPECT_NE(log.find(": Connection from localhost\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Conn to 127.0.0.1 from alice@localhost\n"), std::string::npos) << log;
}

TEST_F(ThroughProxy, FailedConnLeavesClientFreeToConnAgain) {
    Peer carol = register_with_proxy("carol");
    // A port just freed: nothing listens there.
    std::string closed_port = std::to_string(free_port());
    carol.send_all("CONN 127.0.0.1 " + closed_port + "\r\n");
    EXPECT_EQ(read_line_blocking(carol),
              notice("carol", "Making reality through 127.0.0.1 port " + closed_port));
    EXPECT_EQ(read_line_blocking(carol), notice("carol", "Failed Connection"));

    // No NICK, USER or PASS is sent again: the registration must have outlived the failed attempt.
    carol.send_all("CONN 127.0.0.1 " + server_port() + "\r\n");
    EXPECT_EQ(read_line_blocking(carol),
              notice("carol", "Making reality through 127.0.0.1 port " + server_port()));
    EXPECT_EQ(read_line_blocking(carol), notice("carol", "Suceeded connection"));
    EXPECT_NE(read_line_containing(carol, " 001 carol"), "");
    // The first and last positions are equal only if the entry does not occur twice, so the failed
    // and the successful attempt must not both have logged it.
    EXPECT_EQ(activity().find("Conn to 127.0.0.1 from carol@localhost"),
              activity().rfind("Conn to 127.0.0.1 from carol@localhost"));
}

TEST_F(ThroughProxy, ServerInPassLinksAsSoonAsRegistrationCompletes) {
    Peer bob = Peer::connect_to(proxy.port);
    ASSERT_GE(bob.socket, 0);
    bob.send_all(std::string("PASS ") + CLIENT_PASSWORD + ":127.0.0.1:" + server_port() +
                 "\r\nNICK bob\r\nUSER bob 0 * :Bob\r\n");
    // No connect instructions: the proxy makes the CONN itself.
    EXPECT_EQ(read_line_blocking(bob),
              notice("bob", "Making reality through 127.0.0.1 port " + server_port()));
    EXPECT_EQ(read_line_blocking(bob), notice("bob", "Suceeded connection"));
    std::string transcript;
    EXPECT_NE(read_line_containing(bob, " 001 bob", 5000ms, &transcript), "");
    // The transcript holds what was read while waiting for the welcome. Notices from the proxy
    // carry this sender, so finding none shows that it added nothing after reporting the link.
    EXPECT_EQ(transcript.find("Qel!system@"), std::string::npos) << transcript;

    Peer observer = irc_register_direct(server.port, "watcher");
    ASSERT_GE(observer.socket, 0);
    ASSERT_TRUE(joined(observer, "watcher", "#auto"));
    ASSERT_TRUE(joined(bob, "bob", "#auto"));
    bob.send_all("PRIVMSG #auto :linked by pass\r\n");
    EXPECT_NE(read_line_containing(observer, ":linked by pass"), "");
    EXPECT_NE(activity().find(": Conn to 127.0.0.1 from bob@localhost\n"), std::string::npos);
}

TEST_F(ThroughProxy, SupervisorListsAndCutsLinkAndServerSeesQuit) {
    Peer dave = linked_client("dave");
    Peer observer = irc_register_direct(server.port, "watcher");
    ASSERT_GE(observer.socket, 0);
    // Both must share a channel, because a server sends a QUIT only to those who share one with
    // the client that left.
    ASSERT_TRUE(joined(observer, "watcher", "#cut"));
    ASSERT_TRUE(joined(dave, "dave", "#cut"));
    ASSERT_NE(read_line_containing(observer, ":dave!"), "");

    Peer boss = register_with_proxy("boss");
    // Registration alone does not make a supervisor: MAIN with the S line's password comes before
    // BWHO and BKILL.
    boss.send_all(std::string("MAIN ") + SUPERVISOR_PASSWORD + "\r\n");
    EXPECT_EQ(read_line_blocking(boss), notice("boss", "Welcome Supervisor!!"));
    boss.send_all("BWHO\r\n");
    std::string listing = read_line_blocking(boss);
    const std::string head = ":Qel!system@qel.proxy NOTICE boss :(FD ";
    // A prefix test: rfind from position 0 can match only at the start. For a listing that ends in
    // (FD 7)[dave@localhost], the text between head and bracket gives 7, and the rest from the
    // bracket on is compared whole, so boss itself is not part of the entry.
    ASSERT_EQ(listing.rfind(head, 0), 0u) << listing;
    size_t close = listing.find(')', head.size());
    ASSERT_NE(close, std::string::npos) << listing;
    std::string fd = listing.substr(head.size(), close - head.size());
    EXPECT_EQ(listing.substr(close), ")[dave@localhost]\n");

    boss.send_all("BKILL " + fd + "\r\n");
    EXPECT_EQ(read_line_blocking(boss), notice("boss", "Killed " + fd));
    EXPECT_TRUE(wait_closed_blocking(dave));
    std::string quit = read_line_containing(observer, " QUIT");
    EXPECT_EQ(quit.rfind(":dave!", 0), 0u) << quit;

    // The cut link is gone from the listing; the supervisor itself is still served.
    boss.send_all("BWHO\r\nBKILL " + fd + "\r\n");
    // BWHO prints nothing when no link is left, so the first line read is already the answer to
    // BKILL. An entry still listed would be read here instead and fail the comparison.
    EXPECT_EQ(read_line_blocking(boss), notice("boss", "No such FD " + fd));
    EXPECT_NE(activity().find(": BKILL to dave@localhost\n"), std::string::npos) << activity();
}

// A server that wants a password: the proxy hands on the one the client named.
class LockedServer : public ThroughProxy {
  protected:
    // Set in the constructor because that runs before SetUp, which starts the server.
    LockedServer() { server.password = "serverkey"; }
};

struct LockedCase {
    const char* nick;
    bool carried_in_pass; // the server and its password inside the client's PASS
    const char* server_password;
    bool admitted;
};

// One server and one proxy serve all three cases, so each has a nick of its own, which also labels
// its failures.
TEST_F(LockedServer, ServerPasswordReachesTheServer) {
    const LockedCase cases[] = {
        {"typed", false, "serverkey", true},
        {"carried", true, "serverkey", true},
        {"wrongkey", false, "guess", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nick);
        Peer client;
        if (c.carried_in_pass) {
            client = Peer::connect_to(proxy.port);
            client.send_all(std::string("PASS ") + CLIENT_PASSWORD + ":127.0.0.1:" + server_port() +
                            ":" + c.server_password + "\r\nNICK " + c.nick +
                            "\r\nUSER u 0 * :U\r\n");
        } else {
            client = register_with_proxy(c.nick);
            client.send_all("CONN 127.0.0.1 " + server_port() + " " + c.server_password + "\r\n");
        }
        // Expected with the wrong password too: the notice reports the connection, and the server
        // judges the password only afterwards.
        EXPECT_NE(read_line_containing(client, ":Suceeded connection"), "");
        std::string transcript;
        // The welcome decides whether the client was admitted. When it does not come, the
        // transcript still holds the lines read, among them the server's refusal checked below.
        bool welcomed =
            !read_line_containing(client, std::string(" 001 ") + c.nick, 5000ms, &transcript)
                 .empty();
        EXPECT_EQ(welcomed, c.admitted) << transcript;
        if (c.admitted) continue;
        // The server refused and hung up: the proxy closes the client's side too.
        EXPECT_NE(transcript.find("ERROR :Access denied"), std::string::npos) << transcript;
        EXPECT_TRUE(wait_closed_blocking(client));
        // The log is polled because its entry need not be in the file yet at the moment the client
        // sees its socket close.
        EXPECT_TRUE(wait_until([&] {
            return activity().find(std::string(": connection closed on ") + c.nick +
                                   "@localhost\n") != std::string::npos;
        })) << activity();
    }
}

} // namespace
