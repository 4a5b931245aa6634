// SPDX-License-Identifier: MIT
// TLS on the test's side, through OpenSSL: a test CA and certificates made with
// the openssl command line, a TLS client, a TLS fake upstream, and ngircd with a
// TLS port.
#pragma once
#include "support/fixtures.h"

#include <openssl/types.h>

#include <string>
#include <vector>

// A certificate and its private key, as PEM files.
struct CertFiles {
    std::string cert;
    std::string key;
};

// A test CA and certificates made by the openssl command line in a directory of
// their own, with EC keys (prime256v1). Files are readable by all, for ngircd,
// which runs as nobody.
struct TestPki {
    TempDir dir;
    std::string ca_file; // the CA's certificate: the PEM file of an A line
    std::string error;   // the openssl command that failed, and its output

    // Makes the CA; false with error set.
    bool create();
    // Signed by the CA, valid for 30 days from now, with these subjectAltNames
    // ("DNS:irc.test", "IP:127.0.0.1", "IP:::1"); the name is the subject's CN and
    // the files' name. Empty paths on failure.
    CertFiles server_cert(const std::string& name, const std::vector<std::string>& alt_names);
    // As server_cert, but valid only on 1 January 2020.
    CertFiles expired_cert(const std::string& name, const std::vector<std::string>& alt_names);
    // Signed by its own key, not by the CA.
    CertFiles self_signed_cert(const std::string& name, const std::vector<std::string>& alt_names);
    // The SHA-256 fingerprint of a certificate file, as "AB:CD:..."; "" on failure.
    std::string fingerprint(const std::string& cert_path);
};

// What a client checks. Without a CA file nothing is (the handshake takes any
// certificate); with one, the chain, and the name when given: an IP literal, or
// a DNS name, which is also sent as SNI.
struct TlsClientOptions {
    std::string ca_file;
    std::string name;
};

enum class TlsState { Handshaking, Ready, Failed };

// One TLS connection of the test, either side, over a non-blocking socket. The
// blocking calls wait at most their limit; handshake_step and poll_input never
// wait, for use between turns of the in-process proxy:
//   proxy.pump_until([&] { return peer.handshake_step(); });
struct TlsPeer {
    int socket = -1; // the raw socket, for tests that stop reading or shut it down
    SSL* ssl = nullptr;
    TlsState state = TlsState::Failed;
    std::string pending;       // decrypted bytes not yet taken
    bool closed = false;       // the other side has ended, or the connection failed
    bool close_notify = false; // it ended with a TLS close_notify
    std::string error;         // why the handshake or a later step failed
    long verify_result = 0;    // X509_V_OK, or why the peer's certificate did not pass
    std::string server_name;   // on the server side: the SNI the client sent
    short waits_for = 0;       // POLLIN or POLLOUT: what the last step waits for
    bool broken = false;       // a fatal error: no close_notify may follow

    TlsPeer() = default;
    TlsPeer(TlsPeer&& other) noexcept;
    TlsPeer& operator=(TlsPeer&& other) noexcept;
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;
    ~TlsPeer();

    // Connects to 127.0.0.1:port and completes the handshake within the limit.
    static TlsPeer connect_to(unsigned port, const TlsClientOptions& options = {},
                              Millis limit = 3000ms);
    // Connects and leaves the handshake to handshake_step.
    static TlsPeer begin_connect(unsigned port, const TlsClientOptions& options = {});
    // The same over a connection the test made, from an address of its choice.
    static TlsPeer begin_over(Peer tcp, const TlsClientOptions& options = {});
    // The same, after sending bytes in the clear first, as a balancer's header.
    static TlsPeer begin_connect_after(unsigned port, const std::string& clear_bytes,
                                       const TlsClientOptions& options = {});
    bool handshake(Millis limit = 3000ms);
    // Moves the handshake on without waiting; true once it is done or has failed.
    bool handshake_step();
    bool ready() const { return state == TlsState::Ready; }

    bool send_all(const std::string& bytes, Millis limit = 3000ms);
    // Takes whatever has arrived without waiting; false once closed.
    bool poll_input();
    bool has_line() const { return pending.find('\n') != std::string::npos; }
    std::string take_line(); // up to and including the line feed
    // A line within the limit; "" on time-out or close.
    std::string read_line(Millis limit = 3000ms);
    // Reads lines until one holds the needle and returns it; "" on time-out or close.
    std::string read_line_containing(const std::string& needle, Millis limit = 5000ms);
    bool wait_closed(Millis limit = 3000ms);
    // SHA-256 of the peer's certificate by X509_digest, as "AB:CD:..."; "" without one.
    std::string peer_fingerprint() const;
    void close_now(); // with close_notify when the session allows it
    void reset_now(); // no close_notify, and SO_LINGER 0: the other side sees a reset
};

// A TLS server of the test, as the fake upstream of a CONN host +port, serving one
// certificate. (A plain server behind a +port is a plain Listener.)
struct TlsListener {
    Listener tcp;
    unsigned port = 0;
    SSL_CTX* context = nullptr;
    std::string error; // why the certificate or key did not load

    explicit TlsListener(const CertFiles& cert, const char* address = "127.0.0.1");
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;
    ~TlsListener();
    bool ok() const { return context != nullptr; }
    // Accepts one connection and completes the handshake within the limit; the
    // peer's state tells whether it did (no socket: nobody connected).
    TlsPeer accept_one(Millis limit = 3000ms);
    // Accepts a connection waiting up to the limit (0: only one already there) and
    // leaves the handshake to handshake_step.
    TlsPeer begin_accept(Millis limit = 0ms);
};

// ngircd with a TLS port besides its plain one, serving a certificate.
struct TlsIrcServer {
    IrcServer plain; // the process, its plain port and its directory
    unsigned tls_port = 0;
    std::string error;
    bool start(const CertFiles& cert);
    void stop() { plain.stop(); }
};
