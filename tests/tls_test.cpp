// SPDX-License-Identifier: MIT
// TLS inside the proxy's own loop: to servers behind a plus port, for clients of
// the TLS port, and slow readers on either side.
#include "core/connector.h"
#include "core/handshakes.h"
#include "core/lookups.h"
#include "core/relay.h"
#include "support/fake_dns.h"
#include "support/fixtures.h"
#include "support/records.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

namespace {

// Runs the proxy inside the test's process and checks TLS on both of its sides: certificate
// checks, failed handshakes and session resumption toward servers, then registration, refusals and
// slow readers on the TLS port. Peers are stepped between turns of the proxy's loop: pump_until
// runs a test's small step again and again until it reports done. The certificates are made once
// and shared through pki(), while each test builds its own proxy. Link and client counts, the kept
// sessions and the connect deadline belong to the process, so a changed deadline is put back.
struct Pki {
    TestPki pki;
    CertFiles trusted, expired, self_signed, other_name;
    Pki() {
        if (!pki.create()) ADD_FAILURE() << pki.error;
        trusted = pki.server_cert("irc", {"DNS:irc.test", "IP:127.0.0.1"});
        expired = pki.expired_cert("old", {"IP:127.0.0.1"});
        self_signed = pki.self_signed_cert("self", {"IP:127.0.0.1"});
        other_name = pki.server_cert("other", {"DNS:other.test"});
    }
};

// A function's static is built on the first call, so the certificates are made inside a running
// test, where ADD_FAILURE can report a failed creation. Later calls get the same object.
Pki& pki() {
    static Pki made;
    return made;
}

// The upstream's side of a handshake, moved on between turns of the proxy.
TlsPeer accept_tls(InProcessProxy& proxy, TlsListener& upstream) {
    TlsPeer server;
    // The connection must be there before the handshake can be stepped. Neither wait's result is
    // looked at, so the peer may come back without a finished handshake; the cases that expect a
    // failure rely on this, and callers judge by the notices or by ready().
    proxy.pump_until([&] {
        server = upstream.begin_accept();
        return server.socket >= 0;
    });
    proxy.pump_until([&] { return server.handshake_step(); });
    return server;
}

} // namespace

TEST(TlsUpstream, CertificatesAreCheckedAndFailuresNamed) {
    struct Case {
        const char* name;
        const CertFiles* cert;
        bool trust_ca; // an A line names the test CA
        const char* replies;
        // True where the failure is followed by a second notice with the certificate's
        // fingerprint, so that two notices are read instead of one.
        bool fingerprint;
    };
    // The rows vary one thing at a time. The second serves the same good certificate as the first
    // but leaves out the A line, and the mismatch row names only other.test while the CONN goes to
    // 127.0.0.1.
    const Case cases[] = {
        {"trusted", &pki().trusted, true, "Suceeded connection\n", false},
        {"CA not trusted", &pki().trusted, false,
         "Failed Connection (TLS: certificate not trusted)\n", true},
        {"self-signed", &pki().self_signed, true,
         "Failed Connection (TLS: certificate not trusted)\n", true},
        {"name mismatch", &pki().other_name, true, "Failed Connection (TLS: name mismatch)\n",
         false},
        {"expired", &pki().expired, true, "Failed Connection (TLS: certificate expired)\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        if (c.trust_ca) lines.push_back("A " + pki().pki.ca_file);
        InProcessProxy proxy(lines);
        TlsListener upstream(*c.cert);
        ASSERT_TRUE(upstream.ok()) << upstream.error;
        Peer client = register_client(proxy, "joe");
        std::string port = std::to_string(upstream.port);
        client.send_all("CONN 127.0.0.1 +" + port + "\r\n");
        // This notice comes before the handshake. Reading it here leaves only the outcome for the
        // next read.
        EXPECT_EQ(notice_texts(proxy, client, "joe", 1),
                  "Making reality through 127.0.0.1 port " + port + "\n");
        TlsPeer server = accept_tls(proxy, upstream);
        std::string expected = c.replies;
        if (c.fingerprint)
            expected +=
                "Server certificate SHA-256 fingerprint: " + pki().pki.fingerprint(c.cert->cert) +
                "\n";
        if (!c.fingerprint && c.replies[0] == 'F') expected = c.replies;
        EXPECT_EQ(notice_texts(proxy, client, "joe", c.fingerprint ? 2 : 1), expected);
        // The first letter tells success from failure. A refused certificate must leave no link
        // behind, and the rest of the loop body needs one.
        if (c.replies[0] != 'S') {
            EXPECT_EQ(link_count(), 0u);
            EXPECT_EQ(client_count(), 1u) << "the client stays, free to try again";
            continue;
        }
        // Registration, then lines both ways, all through the session.
        EXPECT_TRUE(proxy.pump_until([&] {
            server.poll_input();
            return server.pending.find("USER") != std::string::npos;
        }));
        // The wait ended only when USER had arrived, so the NICK line before it is complete. The
        // proxy's own lines end in a bare \n, while relayed lines keep the client's \r\n.
        EXPECT_EQ(server.take_line(), "NICK joe\n");
        client.send_all("PRIVMSG #x :up\r\n");
        EXPECT_TRUE(proxy.pump_until([&] {
            server.poll_input();
            return server.pending.find("up\r\n") != std::string::npos;
        }));
        server.send_all(":irc.test 001 joe :Welcome\r\n");
        EXPECT_EQ(proxy.next_line(client), ":irc.test 001 joe :Welcome\r\n");
    }
}

TEST(TlsUpstream, APlainServerOrASilentOneFailsCleanly) {
    struct Case {
        const char* name;
        bool speaks; // answers the handshake with plain text, else never speaks
        const char* reply;
    };
    const Case cases[] = {
        {"plain server", true, "Failed Connection (TLS: handshake failed)\n"},
        {"silent server: the connect's deadline", false,
         "Failed Connection (TLS: handshake timed out)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessProxy proxy;
        // Shortened so that the silent row ends after about half a second.
        connect_deadline_ms = 500;
        Listener upstream;
        Peer client = register_client(proxy, "joe");
        std::string port = std::to_string(upstream.port);
        // VN goes out together with CONN, yet its answer is expected after the failure notice: the
        // line waits while the connect runs and is served once it has failed.
        client.send_all("CONN 127.0.0.1 +" + port + "\r\nVN\r\n");
        proxy.next_line(client); // Making reality
        Peer server;
        // The accept waits only 1 ms at a time, so that the proxy gets its turns in between.
        ASSERT_TRUE(
            proxy.pump_until([&] { return (server = upstream.accept_one(1ms)).socket >= 0; }));
        // Plain text where a TLS record is due breaks the handshake at once. Without it nothing
        // ever arrives and only the deadline ends the attempt.
        if (c.speaks) server.send_all(":irc.test NOTICE * :*** Looking up your hostname\r\n");
        EXPECT_EQ(notice_texts(proxy, client, "joe", 2),
                  std::string(c.reply) + "Nulling out Vhost to system internal default\n");
        EXPECT_EQ(client_count(), 1u);
        connect_deadline_ms = CONNECT_DEADLINE_MS;
    }
}

namespace {

// Whether each ClientHello the upstream got offered a session to resume: a TLS 1.3
// pre_shared_key, or a TLS 1.2 session ticket that is not empty.
std::vector<bool> offers;

// OpenSSL calls this for a ClientHello before it acts on it. It only takes notes: returning
// success lets the handshake go on unchanged.
int note_offer(SSL* ssl, int*, void*) {
    const unsigned char* data = nullptr;
    size_t length = 0;
    bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &length) == 1;
    // A TLS 1.2 client with no ticket sends this extension empty, just to say that it supports
    // tickets. Without the length check a first connect would count as an offer.
    bool ticket = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &length) == 1 &&
                  length > 0;
    offers.push_back(psk || ticket);
    return SSL_CLIENT_HELLO_SUCCESS;
}

struct Resumption {
    FakeDns dns;
    InProcessProxy proxy{{"A " + pki().pki.ca_file}};
    TlsListener upstream{pki().trusted}; // irc.test and 127.0.0.1
    Resumption() {
        dns.answer_a("irc.test", "127.0.0.1");
        dns.answer_a("other.test", "127.0.0.1");
        lookups_use_servers(dns.servers_csv().c_str());
        // The vector outlives a test, so offers noted by an earlier one are dropped here.
        offers.clear();
        if (upstream.ok()) SSL_CTX_set_client_hello_cb(upstream.context, note_offer, nullptr);
    }
    struct Outcome {
        std::string reply;
        bool resumed = false;
    };
    // A CONN of a new client to the upstream by that name, as far as the proxy's
    // reply; the link, when made, ends with the client.
    Outcome conn(const std::string& name) {
        Outcome outcome;
        Peer client = register_client(proxy, "joe");
        std::string port = std::to_string(upstream.port);
        client.send_all("CONN " + name + " +" + port + "\r\n");
        EXPECT_EQ(notice_texts(proxy, client, "joe", 1),
                  "Making reality through " + name + " port " + port + "\n");
        TlsPeer server = accept_tls(proxy, upstream);
        outcome.reply = notice_texts(proxy, client, "joe", 1);
        // Read from the server's end, so it tells what the handshake did and not what the proxy
        // believes.
        outcome.resumed = server.ssl != nullptr && SSL_session_reused(server.ssl) == 1;
        // In TLS 1.3 the proxy only gets a ticket by reading after the handshake. Without this
        // exchange a CONN could end with no session to keep, and the next one would have nothing
        // to offer.
        if (server.ready() && outcome.reply == "Suceeded connection\n") {
            // Tickets come after the handshake: the link reads them with the first lines.
            server.send_all(":irc.test 001 joe :Welcome\r\n");
            EXPECT_EQ(proxy.next_line(client), ":irc.test 001 joe :Welcome\r\n");
        }
        client.close_now();
        // Waits until both the client and its link are gone, so that the next call can register
        // joe again and starts from zero counts.
        proxy.pump_until([&] { return client_count() == 0 && link_count() == 0; });
        return outcome;
    }
};

} // namespace

// A reconnect to the same name and port resumes the last session: an abbreviated
// handshake, whose certificate is the one checked before. Another name is never
// offered it, since a resumed session is not checked against the name again.
TEST(TlsUpstream, AReconnectResumesTheSessionOfItsName) {
    Resumption r;
    ASSERT_TRUE(r.upstream.ok()) << r.upstream.error;
    struct Step {
        const char* name;
        const char* reply;
        bool offered;
        bool resumed;
    };
    // The order matters, as each row builds on the sessions left by those before. The first
    // irc.test has nothing to offer and the next two resume; the last resumes again, which shows
    // that neither the failure of other.test nor the connects by address cost irc.test its
    // session.
    const Step steps[] = {
        {"irc.test", "Suceeded connection\n", false, false},
        {"irc.test", "Suceeded connection\n", true, true},
        {"irc.test", "Suceeded connection\n", true, true},
        // Not in the certificate: it must fail, as a full handshake does.
        {"other.test", "Failed Connection (TLS: name mismatch)\n", false, false},
        // The same server by its address is another key.
        {"127.0.0.1", "Suceeded connection\n", false, false},
        {"127.0.0.1", "Suceeded connection\n", true, true},
        {"irc.test", "Suceeded connection\n", true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("CONN ") + step.name);
        size_t before = offers.size();
        Resumption::Outcome outcome = r.conn(step.name);
        EXPECT_EQ(outcome.reply, step.reply);
        // Exactly one ClientHello per CONN. This also makes sure that back() below reads the entry
        // of this step.
        ASSERT_EQ(offers.size(), before + 1);
        // Offer and resumption are checked apart: a server that declined a session would also give
        // resumed == false, and only the offer shows that the proxy never sent it under another
        // name.
        EXPECT_EQ(offers.back(), step.offered);
        EXPECT_EQ(outcome.resumed, step.resumed);
    }
    EXPECT_EQ(tls_sessions_kept(), 2u);
}

// Kept sessions were checked against the certificates trusted then: a new client
// context (a reload) drops them, and a failed handshake drops its server's.
TEST(TlsUpstream, KeptSessionsGoWithTheirTrustAndAfterAFailure) {
    Resumption r;
    ASSERT_TRUE(r.upstream.ok()) << r.upstream.error;
    EXPECT_EQ(r.conn("irc.test").reply, "Suceeded connection\n");
    ASSERT_EQ(tls_sessions_kept(), 1u);
    char error[256];
    // Made from the same CA file, so the sessions are dropped because the context is replaced and
    // not because the trust differs.
    TlsContext* fresh = tls_make_client_context(pki().pki.ca_file.c_str(), error, sizeof error);
    ASSERT_NE(fresh, nullptr) << error;
    tls_use_client_context(fresh);
    EXPECT_EQ(tls_sessions_kept(), 0u);
    Resumption::Outcome again = r.conn("irc.test");
    EXPECT_EQ(again.reply, "Suceeded connection\n");
    EXPECT_FALSE(again.resumed);
    EXPECT_EQ(tls_sessions_kept(), 1u);

    // The server now presents a certificate of another name on that port.
    TlsListener moved(pki().other_name);
    ASSERT_TRUE(moved.ok()) << moved.error;
    // The upstream keeps its socket and port and takes over the other listener's context. The old
    // context is freed first, and moved.context is set to null so that only one listener owns the
    // new one. The hello callback stays behind with the old context, so offers is not used from
    // here on.
    SSL_CTX_free(r.upstream.context);
    r.upstream.context = moved.context;
    moved.context = nullptr;
    // The new context has its own ticket keys and cannot resume the kept session. A full handshake
    // follows, the name is checked again, and the kept count falls from 1 to 0.
    Resumption::Outcome failed = r.conn("irc.test");
    EXPECT_EQ(failed.reply, "Failed Connection (TLS: name mismatch)\n");
    EXPECT_EQ(tls_sessions_kept(), 0u);
}

TEST(TlsUpstream, TheOneLineFormLinksOverTls) {
    InProcessProxy proxy({"D 0 0 pw", "A " + pki().pki.ca_file});
    TlsListener upstream(pki().trusted);
    Peer client = proxy.admit_client();
    // Password, host and port travel in one PASS argument, and the plus before the port asks for
    // TLS. The link is made from registration alone, with no CONN.
    client.send_all("PASS pw:127.0.0.1:+" + std::to_string(upstream.port) +
                    "\r\nNICK joe\r\nUSER a b c d\r\n");
    TlsPeer server = accept_tls(proxy, upstream);
    ASSERT_TRUE(server.ready()) << server.error;
    EXPECT_TRUE(proxy.pump_until([&] {
        server.poll_input();
        return server.pending.find("NICK joe\n") != std::string::npos;
    }));
    EXPECT_EQ(link_count(), 1u);
}

namespace {

struct TlsPort {
    InProcessProxy proxy;
    explicit TlsPort(std::vector<std::string> lines = {})
        : proxy(with_tls_line(std::move(lines))) {}
    // Static because it runs in the initializer list, before the proxy exists. The T line is added
    // after the lines the test gave.
    static std::vector<std::string> with_tls_line(std::vector<std::string> lines) {
        lines.push_back("T " + std::to_string(free_port()) + " " + pki().trusted.cert + " " +
                        pki().trusted.key);
        return lines;
    }
    TlsPeer client() {
        TlsPeer peer = TlsPeer::begin_connect(proxy.tls_port, {pki().pki.ca_file, "127.0.0.1"});
        proxy.pump_until([&] { return peer.handshake_step(); });
        return peer;
    }
    std::string line(TlsPeer& peer) {
        // A closed connection ends the wait too, so a dropped client does not hold the test until
        // the time limit.
        proxy.pump_until([&] { return !peer.poll_input() || peer.has_line(); });
        return peer.take_line();
    }
};

} // namespace

TEST(TlsClients, RegisterAndLinkAsOnThePlainPort) {
    TlsPort port;
    Listener upstream;
    TlsPeer client = port.client();
    ASSERT_TRUE(client.ready()) << client.error;
    client.send_all("NICK joe\r\nUSER a b c d\r\nCONN 127.0.0.1 " + std::to_string(upstream.port) +
                    "\r\nJOIN #x\r\n");
    EXPECT_EQ(port.line(client), notice("joe", "Level two, lets connect to something real now"));
    EXPECT_EQ(port.line(client),
              notice("joe", "type /quote conn [server] <port> <pass> to connect"));
    port.line(client); // Making reality
    EXPECT_EQ(port.line(client), notice("joe", "Suceeded connection"));
    Peer server = upstream.accept_one();
    EXPECT_EQ(port.proxy.next_line(server), "NICK joe\n");
    port.proxy.next_line(server); // USER
    EXPECT_EQ(port.proxy.next_line(server), "JOIN #x\r\n");
    server.send_all(":irc.test 001 joe :Welcome\r\n");
    EXPECT_EQ(port.line(client), ":irc.test 001 joe :Welcome\r\n");
    EXPECT_NE(port.proxy.log_text().find("Connection from localhost"), std::string::npos);
}

TEST(TlsClients, APlainClientOnTheTlsPortIsClosedAndLogged) {
    TlsPort port;
    Peer other = register_client(port.proxy, "other");
    Peer plain = Peer::connect_to(port.proxy.tls_port);
    plain.send_all("NICK plain\r\nUSER a b c d\r\n");
    EXPECT_TRUE(port.proxy.wait_closed(plain));
    EXPECT_NE(port.proxy.log_text().find("TLS handshake failed from 127.0.0.1\n"),
              std::string::npos);
    other.send_all("VN\r\n");
    EXPECT_EQ(port.proxy.next_line(other),
              notice("other", "Nulling out Vhost to system internal default"));
    EXPECT_EQ(client_count(), 1u);
}

// Handshake work is bounded per turn by time as well as by count while someone
// else waits on the loop: with each step costing the test's clock so much, a turn
// takes steps until its 2 ms are spent, and none begins after.
TEST(TlsClients, HandshakeStepsStopAtTheTurnsTimeBudget) {
    struct Case {
        int step_us;
        int most_steps; // in one turn
    };
    const Case cases[] = {{0, HANDSHAKE_STEPS_PER_TURN}, {700, 3}, {1000, 2}, {2500, 1}};
    static int64_t now_us = 0;
    static int step_us = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_us);
        TlsPort port;
        Peer waiting = register_client(port.proxy, "waiting");
        step_us = c.step_us;
        // Called as a step begins and as it ends: each step costs step_us.
        handshake_clock_us = [] { return now_us += step_us; };
        std::vector<TlsPeer> clients;
        for (int i = 0; i < 12; ++i)
            clients.push_back(
                TlsPeer::begin_connect(port.proxy.tls_port, {pki().pki.ca_file, "127.0.0.1"}));
        ASSERT_TRUE(port.proxy.pump_until([&] {
            bool all = true;
            for (TlsPeer& client : clients)
                all = client.handshake_step() && all;
            return all;
        }));
        for (TlsPeer& client : clients)
            EXPECT_TRUE(client.ready()) << client.error;
        HandshakeTurns turns = handshake_turns();
        EXPECT_EQ(turns.most_steps, c.most_steps);
        EXPECT_EQ(turns.past_budget, 0);
        EXPECT_GE(turns.turns * c.most_steps, 12);
    }
}

// A TLS client that reads nothing while the proxy's notices pile up is dropped,
// past a small bound, instead of holding them for ever.
TEST(TlsClients, AClientThatNeverReadsItsNoticesIsDroppedPastTheBound) {
    TlsPort port({"V 127.0.0.2", "V 127.0.0.3", "V 127.0.0.4"});
    TlsPeer client = port.client();
    ASSERT_TRUE(client.ready());
    int small = 4096;
    setsockopt(client.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.send_all("NICK joe\r\nUSER a b c d\r\n");
    std::string burst;
    for (int i = 0; i < 150; ++i)
        burst += "VIP\r\n";
    Peer other = register_client(port.proxy, "other");
    bool dropped = port.proxy.pump_until(
        [&] {
            send(client.socket, "", 0, MSG_DONTWAIT);
            SSL_write(client.ssl, burst.data(), static_cast<int>(burst.size()));
            return client_count() == 1;
        },
        10000ms);
    EXPECT_TRUE(dropped);
    other.send_all("VN\r\n");
    EXPECT_EQ(port.proxy.next_line(other),
              notice("other", "Nulling out Vhost to system internal default"));
}

namespace {

struct TlsLinkCase {
    const char* name;
    bool tls_client;
    bool tls_server;
    bool toward_client; // the stream flows to the client; else to the server
};
// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes.
void PrintTo(const TlsLinkCase& c, std::ostream* out) { *out << c.name; }

class TlsBackpressure : public testing::TestWithParam<TlsLinkCase> {};

} // namespace

// A TLS reader that stops reading holds up only its own link, and every byte
// arrives in order once it reads again.
TEST_P(TlsBackpressure, OnlyTheSlowLinkWaitsAndEveryByteArrives) {
    const TlsLinkCase& c = GetParam();
    std::vector<std::string> lines = {"A " + pki().pki.ca_file};
    TlsPort port(lines);
    InProcessProxy& proxy = port.proxy;
    Listener other_upstream;
    // Linked before the slow client, which puts it first in the list of links that is walked
    // below.
    LinkedClient other = conn_through(proxy, other_upstream, "other");
    Listener plain_upstream;
    TlsListener tls_upstream(pki().trusted);
    unsigned upstream_port = c.tls_server ? tls_upstream.port : plain_upstream.port;
    std::string conn = "NICK slow\r\nUSER a b c d\r\nCONN 127.0.0.1 " +
                       std::string(c.tls_server ? "+" : "") + std::to_string(upstream_port) +
                       "\r\n";
    TlsPeer tls_client;
    Peer plain_client;
    if (c.tls_client) {
        tls_client = port.client();
        tls_client.send_all(conn);
    } else {
        plain_client = proxy.admit_client();
        plain_client.send_all(conn);
    }
    TlsPeer tls_server;
    Peer plain_server;
    if (c.tls_server)
        tls_server = accept_tls(proxy, tls_upstream);
    else
        ASSERT_TRUE(proxy.pump_until(
            [&] { return (plain_server = plain_upstream.accept_one(1ms)).socket >= 0; }));
    ASSERT_TRUE(proxy.pump_until([] { return link_count() == 2; }));
    // Each side's own bytes so far (notices, registration) are not part of the stream.
    proxy.pump_until([&] {
        tls_client.poll_input();
        plain_client.poll_input();
        return tls_client.pending.find("Suceeded") != std::string::npos ||
               plain_client.pending.find("Suceeded") != std::string::npos;
    });
    proxy.lines_for(plain_client, 100ms);
    for (std::string* pending :
         {&tls_client.pending, &plain_client.pending, &tls_server.pending, &plain_server.pending})
        pending->clear();
    // Takes in what reached the server side during the last turns, so that the stream starts from
    // empty buffers.
    tls_server.poll_input();
    plain_server.poll_input();
    tls_server.pending.clear();
    plain_server.pending.clear();
    const uint64_t total = 24u << 20;
    // Picks the two ends by direction. For TlsClientReadsSlowly the plain server sends and the TLS
    // client reads; the peers not picked stay idle.
    bool sender_tls = c.toward_client ? c.tls_server : c.tls_client;
    bool reader_tls = c.toward_client ? c.tls_client : c.tls_server;
    TlsPeer& sender_tls_peer = c.toward_client ? tls_server : tls_client;
    Peer& sender_plain = c.toward_client ? plain_server : plain_client;
    TlsPeer& reader_tls_peer = c.toward_client ? tls_client : tls_server;
    Peer& reader_plain = c.toward_client ? plain_client : plain_server;
    std::string stream(total, '\0');
    // Each byte depends on its position, so lost, doubled or swapped pieces show up in the final
    // comparison.
    for (uint64_t i = 0; i < total; ++i)
        stream[i] = static_cast<char>(pattern_byte(21, i));
    size_t sent = 0;
    auto send_some = [&] {
        if (sent >= total) return;
        // 16384 bytes is the most that one TLS record carries. While sent does not move, pointer
        // and length stay the same, as SSL_write needs when a blocked write is tried again.
        size_t chunk = std::min<size_t>(16384, total - sent);
        ssize_t n = sender_tls ? SSL_write(sender_tls_peer.ssl, stream.data() + sent,
                                           static_cast<int>(chunk))
                               : send(sender_plain.socket, stream.data() + sent, chunk,
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
    };
    RelayLink* slow = LinkList.next->next;
    ASSERT_STREQ(slow->nick, "slow");
    // A pointer to the field and not its value, because held changes as the proxy stores and
    // drains bytes.
    PendingBytes** held = c.toward_client ? &slow->conn.client.held : &slow->conn.server.held;
    // The reader reads nothing while the sender pushes, until the proxy holds bytes
    // for it and the sender can send no more.
    size_t before = 0;
    int still = 0;
    for (int round = 0; round < 20000 && still < 20; ++round) {
        before = sent;
        send_some();
        proxy.turn(1ms);
        // Asks for 20 rounds in a row with bytes held and nothing sent, since one idle round may
        // be a mere pause. Any progress starts the count again from 0.
        still = (*held != nullptr && sent == before) ? still + 1 : 0;
    }
    ASSERT_NE(*held, nullptr) << "the proxy never had to hold bytes";
    // The sender stopped because it was held back and not because the stream had run out.
    ASSERT_LT(sent, total);
    ProxiedLink other_link{std::move(other.client), std::move(other.server)};
    // The slow link is still stuck at this point, so each of these lines must get through beside
    // it within 500 ms.
    for (int i = 0; i < 20; ++i) {
        other_link.client.send_all("PING :x\r\n");
        ASSERT_EQ(proxy.next_line(other_link.server, 500ms), "PING :x\r\n")
            << "the other link stalled";
    }
    // Now the reader takes everything, while the rest is sent.
    std::string got;
    ASSERT_TRUE(proxy.pump_until(
        [&] {
            // Sending goes on in the same loop as reading: the rest of the stream can only enter
            // as the reader makes room.
            send_some();
            if (reader_tls) {
                reader_tls_peer.poll_input();
                got += reader_tls_peer.pending;
                reader_tls_peer.pending.clear();
            } else {
                reader_plain.poll_input();
                got += reader_plain.pending;
                reader_plain.pending.clear();
            }
            return got.size() >= total;
        },
        60000ms));
    // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 24 MiB.
    EXPECT_TRUE(got == stream) << "the stream arrived changed";
}

// In each row the reading side is the TLS one; the last two put TLS on the sending side as well.
INSTANTIATE_TEST_SUITE_P(Sides, TlsBackpressure,
                         testing::Values(TlsLinkCase{"TlsClientReadsSlowly", true, false, true},
                                         TlsLinkCase{"TlsServerReadsSlowly", false, true, false},
                                         TlsLinkCase{"TlsBothWaysClientSlow", true, true, true},
                                         TlsLinkCase{"TlsBothWaysServerSlow", true, true, false}),
                         case_name);
