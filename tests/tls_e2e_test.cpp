// SPDX-License-Identifier: MIT
// The real binary with TLS on either side: out to ngircd's TLS port, and in from
// clients on its T port; and what a start makes of the T, A and B lines.
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char CLIENT_PASSWORD[] = "letmein";
const std::vector<std::string> NO_IRC_HOST = {"IRC_HOST"};

// One script for clients of either port: the plain Peer and the TlsPeer read alike.
bool send_text(Peer& peer, const std::string& text) { return peer.send_all(text); }
bool send_text(TlsPeer& peer, const std::string& text) { return peer.send_all(text); }
std::string next_line(Peer& peer, Millis limit = 3000ms) { return read_line_blocking(peer, limit); }
std::string next_line(TlsPeer& peer, Millis limit = 3000ms) { return peer.read_line(limit); }
std::string line_with(Peer& peer, const std::string& needle, Millis limit = 5000ms) {
    return read_line_containing(peer, needle, limit);
}
std::string line_with(TlsPeer& peer, const std::string& needle, Millis limit = 5000ms) {
    return peer.read_line_containing(needle, limit);
}

// NICK, USER and PASS, checking each notice of the proxy on the way.
template <class Client> void register_with_proxy(Client& client, const std::string& nick) {
    ASSERT_TRUE(send_text(client, "NICK " + nick + "\r\n"));
    ASSERT_EQ(next_line(client), notice(nick, "You need to say /quote PASS <password>"));
    ASSERT_TRUE(send_text(client, "USER " + nick + " 0 * :Real Name\r\nPASS " +
                                      std::string(CLIENT_PASSWORD) + "\r\n"));
    ASSERT_EQ(next_line(client), notice(nick, "Wecome to QEL, the irc proxy"));
    ASSERT_EQ(next_line(client), notice(nick, "Level two, lets connect to something real now"));
    ASSERT_EQ(next_line(client),
              notice(nick, "type /quote conn [server] <port> <pass> to connect"));
}

// CONN to the port as written ("+6697" asks for TLS), then the server's 001.
template <class Client>
void conn_to(Client& client, const std::string& nick, const std::string& port_word) {
    std::string digits = port_word[0] == '+' ? port_word.substr(1) : port_word;
    ASSERT_TRUE(send_text(client, "CONN 127.0.0.1 " + port_word + "\r\n"));
    ASSERT_EQ(next_line(client), notice(nick, "Making reality through 127.0.0.1 port " + digits));
    ASSERT_EQ(next_line(client), notice(nick, "Suceeded connection"));
    ASSERT_NE(line_with(client, " 001 " + nick), "");
}

// A PING answered by the server: the whole path works both ways, now.
template <class Client> bool round_trip(Client& client, const std::string& token) {
    if (!send_text(client, "PING :" + token + "\r\n")) return false;
    return line_with(client, " PONG irc.test :" + token, 3000ms) != "";
}

template <class Client>
bool joined(Client& client, const std::string& nick, const std::string& channel) {
    send_text(client, "JOIN " + channel + "\r\n");
    // The end of the names list follows the join; then the channel is ours.
    return !line_with(client, " 366 " + nick + " " + channel).empty();
}

// A client registered directly on ngircd's plain port, in the channel, to see
// what reaches the server and to speak back.
Peer observer_in(unsigned irc_port, const std::string& channel) {
    Peer observer = irc_register_direct(irc_port, "watcher");
    if (observer.socket >= 0 && !joined(observer, "watcher", channel)) observer.close_now();
    return observer;
}

// The linked client joins the observer's channel; lines cross both ways; the
// observer's WHOIS tells whether the server took the link as a TLS one.
template <class Client>
void relays_both_ways(Client& client, const std::string& nick, Peer& observer,
                      const std::string& channel, bool tls_upstream) {
    ASSERT_TRUE(joined(client, nick, channel));
    ASSERT_NE(read_line_containing(observer, ":" + nick + "!"), "");
    ASSERT_TRUE(send_text(client, "PRIVMSG " + channel + " :from " + nick + " to the server\r\n"));
    std::string heard = read_line_containing(observer, "PRIVMSG " + channel);
    EXPECT_EQ(heard.rfind(":" + nick + "!", 0), 0u) << heard;
    EXPECT_NE(heard.find(":from " + nick + " to the server\r\n"), std::string::npos) << heard;

    observer.send_all("PRIVMSG " + channel + " :back to " + nick + "\r\n");
    std::string back = line_with(client, "PRIVMSG " + channel);
    EXPECT_EQ(back.rfind(":watcher!", 0), 0u) << back;
    EXPECT_NE(back.find(":back to " + nick + "\r\n"), std::string::npos) << back;

    observer.send_all("WHOIS " + nick + "\r\n");
    std::string whois;
    EXPECT_NE(read_line_containing(observer, " 318 watcher " + nick, 5000ms, &whois), "");
    EXPECT_NE(whois.find(":Relayed by QEL"), std::string::npos) << whois;
    EXPECT_EQ(whois.find(" 275 watcher " + nick + " :is connected via SSL") != std::string::npos,
              tls_upstream)
        << whois;
}

const std::vector<std::string> LOOPBACK_NAMES = {"IP:127.0.0.1"};

// A test CA, ngircd with a TLS port serving a certificate of it for 127.0.0.1,
// and the proxy started by each test with the lines it needs.
class TlsEndToEnd : public ::testing::Test {
  protected:
    TestPki pki;
    CertFiles irc_cert;
    TlsIrcServer irc;
    ProxyProcess proxy;
    unsigned proxy_tls_port = 0;

    void SetUp() override {
        REQUIRE_IRC_SERVER();
        ASSERT_TRUE(pki.create()) << pki.error;
        irc_cert = pki.server_cert("irc", LOOPBACK_NAMES);
        ASSERT_FALSE(irc_cert.cert.empty()) << pki.error;
        ASSERT_TRUE(irc.start(irc_cert)) << irc.error;
    }

    std::string plain_port() const { return std::to_string(irc.plain.port); }
    std::string tls_port() const { return "+" + std::to_string(irc.tls_port); }
    std::string trust_line() const { return "A " + pki.ca_file + "\n"; }

    // A T line for a new free port with a certificate of the test CA for 127.0.0.1.
    std::string tls_listener_line() {
        CertFiles own = pki.server_cert("qel", LOOPBACK_NAMES);
        EXPECT_FALSE(own.cert.empty()) << pki.error;
        proxy_tls_port = free_port();
        return "T " + std::to_string(proxy_tls_port) + " " + own.cert + " " + own.key + "\n";
    }

    void start_proxy(const std::string& lines, const std::vector<std::string>& env = {}) {
        ASSERT_TRUE(proxy.start(std::string("D {port} 10 ") + CLIENT_PASSWORD +
                                    "\nS overseer\nL {dir}/activity.log\nP {dir}/pid.qel\n" + lines,
                                env));
        ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
        // The pid file is written once every listener is open.
        ASSERT_TRUE(wait_until([&] { return !read_file(proxy.dir.file("pid.qel")).empty(); }))
            << proxy.console();
    }

    std::string activity() const { return read_file(proxy.dir.file("activity.log")); }

    TlsPeer tls_client() { return TlsPeer::connect_to(proxy_tls_port, {pki.ca_file, "127.0.0.1"}); }
};

TEST_F(TlsEndToEnd, ConnWithPlusLinksOverTlsAndRelaysBothWays) {
    ASSERT_NO_FATAL_FAILURE(start_proxy(trust_line()));
    Peer observer = observer_in(irc.plain.port, "#tls");
    ASSERT_GE(observer.socket, 0);
    Peer alice = Peer::connect_to(proxy.port);
    ASSERT_NO_FATAL_FAILURE(register_with_proxy(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(conn_to(alice, "alice", tls_port()));
    ASSERT_NO_FATAL_FAILURE(relays_both_ways(alice, "alice", observer, "#tls", true));
    EXPECT_TRUE(round_trip(alice, "still-there"));
    EXPECT_NE(activity().find(": Conn to 127.0.0.1 from alice@localhost\n"), std::string::npos)
        << activity();

    // The client's hang-up reaches the server through the session.
    alice.close_now();
    std::string quit = read_line_containing(observer, " QUIT");
    EXPECT_EQ(quit.rfind(":alice!", 0), 0u) << quit;
    EXPECT_TRUE(wait_until([&] {
        return activity().find(": connection closed on alice@localhost\n") != std::string::npos;
    })) << activity();
}

TEST_F(TlsEndToEnd, ServerInPassLinksOverTls) {
    ASSERT_NO_FATAL_FAILURE(start_proxy(trust_line()));
    Peer observer = observer_in(irc.plain.port, "#auto");
    ASSERT_GE(observer.socket, 0);
    Peer bob = Peer::connect_to(proxy.port);
    ASSERT_TRUE(bob.send_all(std::string("PASS ") + CLIENT_PASSWORD + ":127.0.0.1:" + tls_port() +
                             "\r\nNICK bob\r\nUSER bob 0 * :Bob\r\n"));
    EXPECT_EQ(read_line_blocking(bob), notice("bob", "Making reality through 127.0.0.1 port " +
                                                         std::to_string(irc.tls_port)));
    EXPECT_EQ(read_line_blocking(bob), notice("bob", "Suceeded connection"));
    std::string transcript;
    ASSERT_NE(read_line_containing(bob, " 001 bob", 5000ms, &transcript), "");
    EXPECT_EQ(transcript.find("Qel!system@"), std::string::npos) << transcript;
    ASSERT_NO_FATAL_FAILURE(relays_both_ways(bob, "bob", observer, "#auto", true));

    // Refused in that form, the client is told why and can go on with CONN.
    Peer erin = Peer::connect_to(proxy.port);
    ASSERT_TRUE(erin.send_all(std::string("PASS ") + CLIENT_PASSWORD + ":localhost:" + tls_port() +
                              "\r\nNICK erin\r\nUSER erin 0 * :Erin\r\n"));
    EXPECT_EQ(read_line_blocking(erin), notice("erin", "Making reality through localhost port " +
                                                           std::to_string(irc.tls_port)));
    EXPECT_EQ(read_line_blocking(erin), notice("erin", "Failed Connection (TLS: name mismatch)"));
    EXPECT_EQ(read_line_blocking(erin),
              notice("erin", "Level two, lets connect to something real now"));
    EXPECT_EQ(read_line_blocking(erin),
              notice("erin", "type /quote conn [server] <port> <pass> to connect"));
    ASSERT_NO_FATAL_FAILURE(conn_to(erin, "erin", tls_port()));
    EXPECT_TRUE(round_trip(erin, "typed-after-carried"));
}

// What ngircd's TLS port serves in a refused case.
enum class Served {
    LoopbackCert,
    OtherNameCert,
    ExpiredCert,
    SelfSignedCert,
    GreetingPlain, // a plain server of the test that speaks first
};

struct RefusedCase {
    const char* label;
    Served served;
    bool trust_test_ca; // the proxy has the test CA in an A file
    const char* server; // as CONN names it
    const char* reason;
    bool fingerprint; // the notice of the certificate's fingerprint follows
};

// Each refusal is one notice (two for an untrusted certificate); the client stays
// registered and its next CONN links.
TEST_F(TlsEndToEnd, RefusedServersFailWithTheirReasonAndTheClientCanConnAgain) {
    const RefusedCase cases[] = {
        {"untrusted", Served::LoopbackCert, false, "127.0.0.1", "certificate not trusted", true},
        {"self-signed", Served::SelfSignedCert, true, "127.0.0.1", "certificate not trusted", true},
        {"address not in certificate", Served::OtherNameCert, true, "127.0.0.1", "name mismatch",
         false},
        {"name not in certificate", Served::LoopbackCert, true, "localhost", "name mismatch",
         false},
        {"expired", Served::ExpiredCert, true, "127.0.0.1", "certificate expired", false},
        {"greeting plain server", Served::GreetingPlain, true, "127.0.0.1", "handshake failed",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TlsIrcServer other;
        Listener greeter;
        CertFiles served = irc_cert;
        unsigned port = irc.tls_port;
        if (c.served == Served::OtherNameCert)
            served = pki.server_cert("other", {"DNS:irc.test"});
        else if (c.served == Served::ExpiredCert)
            served = pki.expired_cert("expired", LOOPBACK_NAMES);
        else if (c.served == Served::SelfSignedCert)
            served = pki.self_signed_cert("self", LOOPBACK_NAMES);
        else if (c.served == Served::GreetingPlain)
            port = greeter.port;
        ASSERT_FALSE(served.cert.empty()) << pki.error;
        if (served.cert != irc_cert.cert) {
            ASSERT_TRUE(other.start(served)) << other.error;
            port = other.tls_port;
        }

        ProxyProcess own;
        ASSERT_TRUE(own.start(std::string("D {port} 10 ") + CLIENT_PASSWORD + "\nS overseer\n" +
                              (c.trust_test_ca ? trust_line() : "")));
        ASSERT_TRUE(own.wait_listening()) << own.console();
        Peer carol = Peer::connect_to(own.port);
        ASSERT_NO_FATAL_FAILURE(register_with_proxy(carol, "carol"));
        std::string digits = std::to_string(port);
        ASSERT_TRUE(carol.send_all(std::string("CONN ") + c.server + " +" + digits + "\r\n"));
        EXPECT_EQ(
            read_line_blocking(carol),
            notice("carol", std::string("Making reality through ") + c.server + " port " + digits));
        if (c.served == Served::GreetingPlain) {
            Peer server = greeter.accept_one();
            ASSERT_TRUE(server.send_all(":irc.test NOTICE * :*** Hello\r\n"));
        }
        EXPECT_EQ(read_line_blocking(carol),
                  notice("carol", std::string("Failed Connection (TLS: ") + c.reason + ")"));
        if (c.fingerprint) {
            std::string digest = pki.fingerprint(served.cert);
            ASSERT_FALSE(digest.empty()) << pki.error;
            EXPECT_EQ(read_line_blocking(carol),
                      notice("carol", "Server certificate SHA-256 fingerprint: " + digest));
        }
        // Nothing else came between: the next line answers the next CONN.
        ASSERT_NO_FATAL_FAILURE(conn_to(carol, "carol", plain_port()));
        EXPECT_TRUE(round_trip(carol, "after-refusal"));
    }
}

// ngircd's plain port takes the ClientHello as the start of a line and waits for
// its end: nothing answers the handshake, which ends at the connect deadline
// (shortened here). That is a failed handshake too, and the notice should say so.
TEST_F(TlsEndToEnd, APlainServerThatNeverAnswersTheHandshakeFailsAsATlsFailure) {
    ASSERT_NO_FATAL_FAILURE(start_proxy(trust_line(), {"QEL_TEST_CONNECT_DEADLINE_MS=3000"}));
    Peer dave = Peer::connect_to(proxy.port);
    ASSERT_NO_FATAL_FAILURE(register_with_proxy(dave, "dave"));
    ASSERT_TRUE(dave.send_all("CONN 127.0.0.1 +" + plain_port() + "\r\n"));
    EXPECT_EQ(read_line_blocking(dave),
              notice("dave", "Making reality through 127.0.0.1 port " + plain_port()));
    std::string failure = read_line_blocking(dave, 6000ms);
    EXPECT_EQ(failure.rfind(":Qel!system@qel.proxy NOTICE dave :Failed Connection (TLS: ", 0), 0u)
        << failure;
    // The client is still registered and links with its next CONN.
    ASSERT_NO_FATAL_FAILURE(conn_to(dave, "dave", plain_port()));
    EXPECT_TRUE(round_trip(dave, "after-the-deadline"));
}

// The proxy with a T port and the test CA trusted for its own links.
class TlsClients : public TlsEndToEnd {
  protected:
    void start_tls_proxy(const std::vector<std::string>& env = {}) {
        ASSERT_NO_FATAL_FAILURE(start_proxy(tls_listener_line() + trust_line(), env));
    }
};

struct UpstreamCase {
    const char* nick;
    bool tls_upstream;
};

TEST_F(TlsClients, TlsClientRegistersAndLinksToPlainAndTlsServers) {
    ASSERT_NO_FATAL_FAILURE(start_tls_proxy());
    Peer observer = observer_in(irc.plain.port, "#secure");
    ASSERT_GE(observer.socket, 0);
    const UpstreamCase cases[] = {{"plainup", false}, {"tlsup", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nick);
        TlsPeer client = tls_client();
        ASSERT_TRUE(client.ready()) << client.error;
        ASSERT_NO_FATAL_FAILURE(register_with_proxy(client, c.nick));
        ASSERT_NO_FATAL_FAILURE(
            conn_to(client, c.nick, c.tls_upstream ? tls_port() : plain_port()));
        ASSERT_NO_FATAL_FAILURE(
            relays_both_ways(client, c.nick, observer, "#secure", c.tls_upstream));
        EXPECT_NE(
            activity().find(std::string(": Conn to 127.0.0.1 from ") + c.nick + "@localhost\n"),
            std::string::npos)
            << activity();

        client.close_now();
        std::string quit = read_line_containing(observer, " QUIT");
        EXPECT_EQ(quit.rfind(std::string(":") + c.nick + "!", 0), 0u) << quit;
    }
    EXPECT_EQ(activity().find("TLS handshake failed"), std::string::npos) << activity();
}

// What a client that fails the T port's handshake does.
enum class BadClient { PlainLines, Silent, RefusesCertificate, ResetsMidHandshake };

struct BadClientCase {
    const char* label;
    BadClient kind;
};

TEST_F(TlsClients, FailedHandshakesAreClosedAndLoggedWhileLinkedUsersGoOn) {
    // The handshake has a deadline of its own; shortened, the silent client ends soon.
    ASSERT_NO_FATAL_FAILURE(start_tls_proxy({"QEL_TEST_TLS_HANDSHAKE_DEADLINE_MS=2500"}));
    TlsPeer secure = tls_client();
    ASSERT_TRUE(secure.ready()) << secure.error;
    ASSERT_NO_FATAL_FAILURE(register_with_proxy(secure, "secure"));
    ASSERT_NO_FATAL_FAILURE(conn_to(secure, "secure", tls_port()));
    Peer plain = Peer::connect_to(proxy.port);
    ASSERT_NO_FATAL_FAILURE(register_with_proxy(plain, "plain"));
    ASSERT_NO_FATAL_FAILURE(conn_to(plain, "plain", plain_port()));

    size_t connections = count_of(activity(), ": Connection from ");

    const BadClientCase cases[] = {
        {"plain IRC lines", BadClient::PlainLines},
        {"silent until the deadline", BadClient::Silent},
        {"refuses the certificate", BadClient::RefusesCertificate},
        {"resets mid-handshake", BadClient::ResetsMidHandshake},
    };
    const std::string failed = ": TLS handshake failed from 127.0.0.1\n";
    size_t failures = 0;
    int trip = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.kind == BadClient::PlainLines) {
            Peer intruder = Peer::connect_to(proxy_tls_port);
            ASSERT_TRUE(intruder.send_all("NICK intruder\r\nUSER i 0 * :I\r\n"));
            // At once, not at the deadline.
            EXPECT_TRUE(wait_closed_blocking(intruder, 1500ms));
            EXPECT_FALSE(intruder.has_line()) << intruder.pending;
        } else if (c.kind == BadClient::Silent) {
            Peer silent = Peer::connect_to(proxy_tls_port);
            ASSERT_GE(silent.socket, 0);
            // While it holds its handshake open, the others are served.
            EXPECT_TRUE(round_trip(secure, "t" + std::to_string(++trip)));
            EXPECT_TRUE(round_trip(plain, "t" + std::to_string(++trip)));
            EXPECT_TRUE(socket_is_open(silent.socket));
            EXPECT_TRUE(wait_closed_blocking(silent, 6000ms));
        } else if (c.kind == BadClient::RefusesCertificate) {
            TlsPeer picky = TlsPeer::connect_to(proxy_tls_port, {pki.ca_file, "elsewhere.test"});
            EXPECT_FALSE(picky.ready());
        } else {
            // A record header and the start of a ClientHello, the rest never sent.
            Peer quitter = Peer::connect_to(proxy_tls_port);
            ASSERT_TRUE(quitter.send_all(std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)));
            EXPECT_FALSE(wait_closed_blocking(quitter, 200ms));
            quitter.reset_now();
        }
        ++failures;
        EXPECT_TRUE(wait_until([&] { return count_of(activity(), failed) == failures; }))
            << activity();
        EXPECT_TRUE(round_trip(secure, "t" + std::to_string(++trip)));
        EXPECT_TRUE(round_trip(plain, "t" + std::to_string(++trip)));
    }
    // None of them got as far as the name lookup that follows a handshake.
    EXPECT_EQ(count_of(activity(), ": Connection from "), connections) << activity();
}

} // namespace

namespace {

const std::string BINARY = QEL_BINARY;

std::string exit_line(int code, const std::string& message) {
    return "Exit " + BINARY + "{" + std::to_string(code) + "} :" + message + ".\n";
}

// The report of a config of a D line (the port, 5 users, a client password), an S
// line and P run.pid, then the lines given.
std::string report_with(const std::string& config_path, unsigned port, const std::string& tail) {
    return "--Using conf file " + config_path +
           "\n--Configuration:\n"
           "    Daemon port......:" +
           std::to_string(port) +
           "\n"
           "    Admin password...:********\n"
           "    Client password..:********\n"
           "    Maxusers.........:5\n"
           "    Default conn port:6667\n"
           "    Pid File.........:run.pid\n"
           "    Vhost Default....:-SYSTEM DEFAULT-\n" +
           tail;
}

class TlsStartup : public ::testing::Test {
  protected:
    TestPki pki;
    CertFiles cert;
    CertFiles other;
    TempDir dir;

    void SetUp() override {
        ASSERT_TRUE(pki.create()) << pki.error;
        cert = pki.server_cert("qel", LOOPBACK_NAMES);
        other = pki.server_cert("other", LOOPBACK_NAMES);
        ASSERT_FALSE(cert.cert.empty() || other.cert.empty()) << pki.error;
    }

    std::string head(unsigned port) const {
        return "D " + std::to_string(port) + " 5 Cl1entSecret\nS Adm1nSecret\nP run.pid\n";
    }
};

// A running proxy lists the new settings after the old ones, and its T port serves
// the certificate named there.
TEST_F(TlsStartup, TheReportNamesTlsPortCertificateKeyTrustedCaAndListenAddress) {
    ProxyProcess proxy;
    unsigned tls = free_port();
    std::string tls_line = "T " + std::to_string(tls) + " " + cert.cert + " " + cert.key + "\n";
    ASSERT_TRUE(proxy.start("D {port} 5 Cl1entSecret\nS Adm1nSecret\nP run.pid\n" + tls_line +
                                "A " + pki.ca_file + "\nB 127.0.0.1\n",
                            NO_IRC_HOST));
    ASSERT_TRUE(wait_until([&] { return !read_file(proxy.dir.file("run.pid")).empty(); }))
        << proxy.console();
    std::string console = proxy.console();
    std::string banner_end = "\nUse CTRL+C to end the program.\n";
    size_t body = console.find(banner_end);
    ASSERT_NE(body, std::string::npos) << console;
    EXPECT_EQ(console.substr(body + banner_end.size()),
              report_with(proxy.config_path, proxy.port,
                          "    Listen address...:127.0.0.1\n"
                          "    TLS port.........:" +
                              std::to_string(tls) +
                              "\n"
                              "    TLS certificate..:" +
                              cert.cert +
                              "\n"
                              "    TLS key..........:" +
                              cert.key +
                              "\n"
                              "    Trusted CA file..:" +
                              pki.ca_file + "\n"));
    EXPECT_EQ(console.find("Secret"), std::string::npos) << "a password reached the console";

    TlsPeer client = TlsPeer::connect_to(tls, {pki.ca_file, "127.0.0.1"});
    ASSERT_TRUE(client.ready()) << client.error;
    EXPECT_EQ(client.peer_fingerprint(), pki.fingerprint(cert.cert));
    ASSERT_TRUE(client.send_all("NICK probe\r\n"));
    EXPECT_EQ(client.read_line(), notice("probe", "You need to say /quote PASS <password>"));
}

struct SettingCase {
    const char* name;
    std::string lines;  // after D, S and P
    std::string report; // the report's lines after the vhost default
};

// --check reads and loads the files as a start would: each key alone adds its lines only.
TEST_F(TlsStartup, EachNewKeyAloneAddsOnlyItsOwnReportLines) {
    unsigned port = free_port();
    std::string tls = std::to_string(free_port());
    const SettingCase cases[] = {
        {"T alone", "T " + tls + " " + cert.cert + " " + cert.key + "\n",
         "    TLS port.........:" + tls + "\n    TLS certificate..:" + cert.cert +
             "\n    TLS key..........:" + cert.key + "\n"},
        {"A alone", "A " + pki.ca_file + "\n", "    Trusted CA file..:" + pki.ca_file + "\n"},
        {"B alone", "B 127.0.0.1\n", "    Listen address...:127.0.0.1\n"},
        {"B IPv6", "B [::1]\n", "    Listen address...:::1\n"},
        {"none", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = dir.write("qel.cfg", head(port) + c.lines);
        RunResult run = run_binary({"--check", config}, dir.path, NO_IRC_HOST, 5000ms, true);
        EXPECT_EQ(run.status, 0) << run.output << run.errors;
        size_t body = run.output.find('\n');
        ASSERT_NE(body, std::string::npos) << run.output;
        EXPECT_EQ(run.output.substr(body + 1), report_with(config, port, c.report));
        EXPECT_EQ(run.errors, "");
    }
}

struct RefusalCase {
    const char* name;
    std::string lines;       // after D, S and P
    std::string error_start; // the one line on standard error begins so
    std::string error_holds; // and holds this
};

TEST_F(TlsStartup, ATlsFileOrAddressThatCannotBeUsedEndsTheStartWithExit2) {
    dir.write("garbage.pem", "not a certificate\n");
    mkdir(dir.file("a-directory").c_str(), 0755);
    std::string missing = dir.file("missing.pem");
    std::string tls = "T " + std::to_string(free_port()) + " ";
    const RefusalCase cases[] = {
        {"missing certificate", tls + missing + " " + cert.key + "\n", "Config line T: ", missing},
        {"missing key", tls + cert.cert + " " + missing + "\n", "Config line T: ", missing},
        {"certificate not PEM", tls + dir.file("garbage.pem") + " " + cert.key + "\n",
         "Config line T: ", dir.file("garbage.pem")},
        {"key of another certificate", tls + cert.cert + " " + other.key + "\n",
         "Config line T: " + other.key + ": ", "mismatch"},
        {"the key as certificate", tls + cert.key + " " + cert.key + "\n",
         "Config line T: ", cert.key},
        {"missing A file", "A " + missing + "\n", "Config line A: ", missing},
        {"A file not PEM", "A " + dir.file("garbage.pem") + "\n",
         "Config line A: ", dir.file("garbage.pem")},
        {"A file a directory", "A " + dir.file("a-directory") + "\n",
         "Config line A: ", dir.file("a-directory")},
        {"A file below a file", "A " + cert.cert + "/ca.pem\n", "Config line A: ", cert.cert},
        {"B a name", "B localhost\n", "Config line B: ", "not an IPv4 or IPv6 address"},
        {"B no address", "B 300.1.2.3\n", "Config line B: ", "not an IPv4 or IPv6 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned port = free_port();
        std::string config = dir.write("qel.cfg", head(port) + c.lines);
        unlink(dir.file("run.pid").c_str());
        RunResult run = run_binary({config}, dir.path, NO_IRC_HOST, 5000ms, true);
        EXPECT_EQ(run.status, 2) << run.output << run.errors;
        EXPECT_EQ(run.errors.rfind(c.error_start, 0), 0u) << run.errors;
        EXPECT_NE(run.errors.find(c.error_holds), std::string::npos) << run.errors;
        EXPECT_EQ(count_of(run.errors, "\n"), 1u) << run.errors;
        std::string exit = exit_line(2, "Configuration file did not satisfy all requirments");
        ASSERT_GE(run.output.size(), exit.size()) << run.output;
        EXPECT_EQ(run.output.substr(run.output.size() - exit.size()), exit) << run.output;
        EXPECT_NE(run.output.find("--Configuration:\n"), std::string::npos) << run.output;
        EXPECT_NE(access(dir.file("run.pid").c_str(), F_OK), 0) << "pid file written";
    }
}

// A FIFO with no writer never gives the bytes a TLS file is read for: the start must
// refuse it as it refuses any file it cannot use, not wait on it for good.
TEST_F(TlsStartup, AFifoInPlaceOfATlsFileEndsTheStartInsteadOfFreezingIt) {
    std::string fifo = dir.file("waiting.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string tls = "T " + std::to_string(free_port()) + " ";
    const RefusalCase cases[] = {
        {"A file", "A " + fifo + "\n", "Config line A: ", fifo},
        {"certificate", tls + fifo + " " + cert.key + "\n", "Config line T: ", fifo},
        {"key", tls + cert.cert + " " + fifo + "\n", "Config line T: ", fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = dir.write("qel.cfg", head(free_port()) + c.lines);
        RunResult run = run_binary({config}, dir.path, NO_IRC_HOST, 3000ms, true);
        EXPECT_EQ(run.status, 2) << "-1 is a start still waiting after 3 s\n"
                                 << run.output << run.errors;
        EXPECT_EQ(run.errors.rfind(c.error_start, 0), 0u) << run.errors;
        EXPECT_NE(run.errors.find(c.error_holds), std::string::npos) << run.errors;
    }
}

// B binds the T port as it binds the D port.
TEST_F(TlsStartup, TheListenAddressHoldsForTheTlsPortToo) {
    ProxyProcess proxy;
    unsigned tls = free_port();
    ASSERT_TRUE(proxy.start("D {port} 5\nS adm\nP run.pid\nB 127.0.0.2\nT " + std::to_string(tls) +
                            " " + cert.cert + " " + cert.key + "\n"));
    ASSERT_TRUE(wait_until([&] { return !read_file(proxy.dir.file("run.pid")).empty(); }))
        << proxy.console();
    for (unsigned port : {proxy.port, tls}) {
        SCOPED_TRACE(port);
        EXPECT_GE(Peer::connect_to(port, "127.0.0.2").socket, 0);
        EXPECT_LT(Peer::connect_to(port, "127.0.0.1").socket, 0);
    }
}

} // namespace
