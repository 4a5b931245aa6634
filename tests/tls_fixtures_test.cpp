// SPDX-License-Identifier: MIT
// The TLS fixtures against real OpenSSL and a real ngircd: what the proxy's TLS
// tests will lean on.
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <future>
#include <regex>
#include <sys/socket.h>

namespace {

const std::vector<std::string> IRC_NAMES{"DNS:irc.test", "IP:127.0.0.1", "IP:::1"};

class TlsFixtures : public ::testing::Test {
  protected:
    TestPki pki;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a CA.
    // Each test gets a new fixture object and with it its own pki.
    void SetUp() override { ASSERT_TRUE(pki.create()) << pki.error; }

    // Checks with EXPECT because the ASSERT macros need a function returning void. A failed
    // certificate is therefore reported here, but the test goes on to its next check.
    CertFiles made(CertFiles files) {
        EXPECT_FALSE(files.cert.empty()) << pki.error;
        return files;
    }
};

// The listener's side runs in a thread, so that both ends block as tests will.
struct Handshake {
    TlsPeer client;
    TlsPeer server;
};

// Returns both ends whether or not the handshake worked. It asserts nothing, because
// ClientVerifiesChainAndName needs the failed peers too. The thread uses listener by reference,
// which holds because get() joins it before the return.
Handshake handshake_with(TlsListener& listener, const TlsClientOptions& options) {
    // The async policy is needed: a deferred accept would start only at get(), after connect_to
    // had waited for a server that was not answering.
    auto accepted = std::async(std::launch::async, [&] { return listener.accept_one(3000ms); });
    Handshake result;
    result.client = TlsPeer::connect_to(listener.port, options, 3000ms);
    result.server = accepted.get();
    return result;
}

TEST_F(TlsFixtures, VerifiedPeersExchangeLinesBothWaysAndCloseWithNotify) {
    TlsListener listener(made(pki.server_cert("irc", IRC_NAMES)));
    ASSERT_TRUE(listener.ok()) << listener.error;
    Handshake pair = handshake_with(listener, {pki.ca_file, "irc.test"});
    ASSERT_TRUE(pair.client.ready()) << pair.client.error;
    ASSERT_TRUE(pair.server.ready()) << pair.server.error;
    EXPECT_EQ(pair.client.verify_result, X509_V_OK);
    EXPECT_EQ(pair.server.server_name, "irc.test");

    // A line is returned as it arrives, not at the end of the wait.
    auto started = std::chrono::steady_clock::now();
    // Both lines go out in one send, so read_line must split them and keep the second for the next
    // call.
    ASSERT_TRUE(pair.client.send_all("NICK a\r\nUSER a 0 * :A\r\n"));
    EXPECT_EQ(pair.server.read_line(3000ms), "NICK a\r\n");
    EXPECT_EQ(pair.server.read_line(3000ms), "USER a 0 * :A\r\n");
    ASSERT_TRUE(pair.server.send_all(":irc.test 001 a :Welcome\r\n"));
    EXPECT_EQ(pair.client.read_line(3000ms), ":irc.test 001 a :Welcome\r\n");
    // The bound is half of one 3000ms read limit, so a single read that sat out its limit would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    started = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.client.read_line(100ms), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);

    // An orderly close must reach the server as an end with close_notify set, and sends after it
    // must fail. The stepwise test checks the opposite, a reset that leaves the flag false.
    pair.client.close_now();
    EXPECT_TRUE(pair.server.wait_closed());
    EXPECT_TRUE(pair.server.close_notify);
    EXPECT_FALSE(pair.server.send_all("after the end\r\n"));
}

enum class Served { Signed, Expired, SelfSigned };

struct VerifyCase {
    const char* label;
    Served served;
    bool other_ca; // the client trusts another test CA
    const char* name;
    // The expected OpenSSL code. X509_V_OK also means that both ends must become ready; with
    // another code neither may.
    long verify_result;
};

// Each failing row changes one thing against the first row: the trusted CA, the name asked for or
// the certificate served. The expected code thus points to a single cause. Names and addresses
// share one field but fail with different codes.
const VerifyCase VERIFY_CASES[] = {
    {"name in the SAN", Served::Signed, false, "irc.test", X509_V_OK},
    {"IPv4 address in the SAN", Served::Signed, false, "127.0.0.1", X509_V_OK},
    {"IPv6 address in the SAN", Served::Signed, false, "::1", X509_V_OK},
    {"chain only", Served::Signed, false, "", X509_V_OK},
    {"wrong CA", Served::Signed, true, "irc.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    {"name not in the SAN", Served::Signed, false, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
    {"address not in the SAN", Served::Signed, false, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
    {"self-signed", Served::SelfSigned, false, "irc.test", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    {"expired", Served::Expired, false, "irc.test", X509_V_ERR_CERT_HAS_EXPIRED},
};

TEST_F(TlsFixtures, ClientVerifiesChainAndName) {
    TestPki other;
    ASSERT_TRUE(other.create()) << other.error;
    // All three certificates carry the same names, so the expired and self-signed rows cannot fail
    // over a name.
    CertFiles signed_cert = made(pki.server_cert("irc", IRC_NAMES));
    CertFiles expired = made(pki.expired_cert("old", IRC_NAMES));
    CertFiles self_signed = made(pki.self_signed_cert("self", IRC_NAMES));
    for (const auto& c : VERIFY_CASES) {
        SCOPED_TRACE(c.label);
        const CertFiles& served = c.served == Served::Signed    ? signed_cert
                                  : c.served == Served::Expired ? expired
                                                                : self_signed;
        TlsListener listener(served);
        ASSERT_TRUE(listener.ok()) << listener.error;
        Handshake pair =
            handshake_with(listener, {c.other_ca ? other.ca_file : pki.ca_file, c.name});
        EXPECT_EQ(pair.client.verify_result, c.verify_result)
            << X509_verify_cert_error_string(pair.client.verify_result);
        bool passes = c.verify_result == X509_V_OK;
        EXPECT_EQ(pair.client.ready(), passes) << pair.client.error;
        // The client's alert ends the handshake on the server's side too.
        EXPECT_EQ(pair.server.ready(), passes) << pair.server.error;
        EXPECT_EQ(pair.client.error.empty(), passes) << pair.client.error;
    }
}

TEST_F(TlsFixtures, FingerprintIsTheServedCertificatesDigest) {
    // Thirty-one pairs with a colon and a last one without: 32 bytes in uppercase hex, 95
    // characters in all.
    std::regex shape("([0-9A-F]{2}:){31}[0-9A-F]{2}");
    std::vector<std::string> seen;
    for (const CertFiles& cert :
         {made(pki.server_cert("irc", IRC_NAMES)), made(pki.self_signed_cert("self", {}))}) {
        SCOPED_TRACE(cert.cert);
        std::string expected = pki.fingerprint(cert.cert);
        EXPECT_TRUE(std::regex_match(expected, shape)) << expected << pki.error;
        TlsListener listener(cert);
        ASSERT_TRUE(listener.ok()) << listener.error;
        Handshake pair = handshake_with(listener, {}); // takes any certificate
        ASSERT_TRUE(pair.client.ready()) << pair.client.error;
        // One digest comes from the certificate file and the other from what the peer received, so
        // a listener serving some other certificate would show here.
        EXPECT_EQ(pair.client.peer_fingerprint(), expected);
        seen.push_back(expected);
    }
    // Both rounds have pushed an entry by now, as a failed ASSERT would have left the test.
    // Differing values rule out a constant fingerprint.
    EXPECT_NE(seen[0], seen[1]);
}

// The step calls drive both ends from one thread, as between turns of the
// in-process proxy.
TEST_F(TlsFixtures, StepwiseHandshakeAndPollingNeverBlock) {
    TlsListener listener(made(pki.server_cert("irc", IRC_NAMES)));
    ASSERT_TRUE(listener.ok()) << listener.error;
    // Connecting before the accept works on one thread because the kernel completes the TCP
    // connection in the listen queue.
    TlsPeer client = TlsPeer::begin_connect(listener.port, {pki.ca_file, "127.0.0.1"});
    TlsPeer server = listener.begin_accept(1000ms);
    ASSERT_EQ(client.state, TlsState::Handshaking) << client.error;
    ASSERT_EQ(server.state, TlsState::Handshaking) << server.error;
    // Both steps run on each turn and are combined afterwards. Joining the calls with && would
    // skip the server while the client is unfinished, and the client would wait for replies that
    // never come.
    ASSERT_TRUE(wait_until([&] {
        bool client_done = client.handshake_step();
        bool server_done = server.handshake_step();
        return client_done && server_done;
    }));
    ASSERT_TRUE(client.ready()) << client.error;
    ASSERT_TRUE(server.ready()) << server.error;

    // True means the connection is still open, even when nothing has arrived.
    EXPECT_TRUE(server.poll_input());
    EXPECT_EQ(server.pending, "");
    ASSERT_TRUE(client.send_all("PING :x\r\n"));
    // Also stops when the connection ends, so a lost peer shows at take_line at once instead of
    // using up the wait.
    ASSERT_TRUE(wait_until([&] { return !server.poll_input() || server.has_line(); }));
    EXPECT_EQ(server.take_line(), "PING :x\r\n");
    client.reset_now();
    ASSERT_TRUE(wait_until([&] { return !server.poll_input(); }));
    EXPECT_FALSE(server.close_notify);
}

// OpenSSL writes with write(): a peer that has gone must fail the send, not kill
// the test with SIGPIPE.
TEST_F(TlsFixtures, BrokenPipeFailsTheSendWithoutSignal) {
    TlsListener listener(made(pki.server_cert("irc", IRC_NAMES)));
    ASSERT_TRUE(listener.ok()) << listener.error;
    Handshake pair = handshake_with(listener, {pki.ca_file, "irc.test"});
    ASSERT_TRUE(pair.server.ready()) << pair.server.error;
    // A socket shut for writing fails every write with EPIPE, as one whose peer
    // has closed and then reset it does.
    ASSERT_EQ(shutdown(pair.server.socket, SHUT_WR), 0);
    EXPECT_FALSE(pair.server.send_all("PING :gone\r\n"));
    EXPECT_NE(pair.server.error, "");
}

// A plain server behind a TLS connect must fail the handshake within its limit,
// whether it stays silent or hangs up.
TEST(TlsPeerBounds, PlainServerFailsTheHandshakeInTime) {
    for (bool hang_up : {false, true}) {
        SCOPED_TRACE(hang_up ? "hangs up" : "silent");
        Listener plain;
        auto started = std::chrono::steady_clock::now();
        // Returning the peer hands it to the future, which holds it until get(), so the silent
        // server does not hang up while the client waits.
        auto accepted = std::async(std::launch::async, [&] {
            Peer peer = plain.accept_one();
            if (hang_up) peer.close_now();
            return peer;
        });
        // Empty options accept any certificate, so the failure can only come from the missing TLS
        // answer.
        TlsPeer client = TlsPeer::connect_to(plain.port, {}, 300ms);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(client.state, TlsState::Failed);
        EXPECT_NE(client.error, "");
        EXPECT_LT(took, 2000ms);
        // Against silence the client must use its whole 300ms; after a hang-up it may fail at
        // once.
        EXPECT_GE(took, hang_up ? 0ms : 300ms);
        accepted.get();
    }
}

TEST_F(TlsFixtures, NgircdServesTlsWithTheTestCertificate) {
    REQUIRE_IRC_SERVER();
    TlsIrcServer server;
    ASSERT_TRUE(server.start(made(pki.server_cert("irc", IRC_NAMES)))) << server.error;
    TlsPeer client = TlsPeer::connect_to(server.tls_port, {pki.ca_file, "127.0.0.1"});
    ASSERT_TRUE(client.ready()) << client.error;
    // The file irc.pem is the one server_cert wrote for "irc", so a match shows that ngircd serves
    // this very certificate.
    EXPECT_EQ(client.peer_fingerprint(), pki.fingerprint(pki.dir.file("irc.pem")));
    ASSERT_TRUE(client.send_all("NICK tlsuser\r\nUSER tlsuser 0 * :TLS user\r\n"));
    EXPECT_NE(client.read_line_containing(" 001 tlsuser"), "")
        << read_file(server.plain.dir.file("ngircd.out"));
    // The plain port still serves beside it.
    EXPECT_GE(irc_register_direct(server.plain.port, "plainuser").socket, 0);
}

} // namespace
