// SPDX-License-Identifier: MIT
#include "support/tls_fixtures.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

static const char OPENSSL_PATH[] = "/usr/bin/openssl";

// The one config of every openssl command of a TestPki, so that the system's
// openssl.cnf adds nothing. `openssl ca` is the one signer: it alone takes a
// start date, which the expired certificate needs.
static const char PKI_CONFIG[] = R"([req]
distinguished_name = subject
[subject]
[ca_cert]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[self_signed]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
[server_cert]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial
default_md = sha256
policy = any_name
copy_extensions = copy
unique_subject = no
[any_name]
commonName = supplied
)";

// The limit for one openssl command, after which run_openssl kills the child.
static const Millis OPENSSL_LIMIT = 10000ms;

// Runs openssl in dir with args and a config file (empty: the system's); false
// with the command and its output in error.
static bool run_openssl(const std::string& dir, const std::string& config,
                        std::vector<std::string> args, std::string& error,
                        std::string* output = nullptr) {
    args.insert(args.begin(), OPENSSL_PATH);
    std::string output_path = dir + "/openssl.out";
    std::string environment = config.empty() ? "OPENSSL_CONF" : "OPENSSL_CONF=" + config;
    int pid = spawn_program(args, dir, {environment}, output_path);
    int status = wait_child(pid, OPENSSL_LIMIT);
    // The child is killed and reaped before its output is read, so nothing writes to the file any
    // more and no zombie stays behind.
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string text = read_file(output_path);
    if (output != nullptr) *output = text;
    if (status == 0) return true;
    error.clear();
    for (const auto& arg : args)
        error += arg + " ";
    error += status == -1 ? "timed out" : "exited " + std::to_string(status);
    error += ":\n" + text;
    return false;
}

// A new key into name.key, and the subject of the request or certificate.
static std::vector<std::string> new_key_args(const std::string& name,
                                             const std::string& common_name) {
    // With -nodes the key file has no passphrase, so a server can load it unattended. The file
    // name is relative and lands in the directory openssl runs in.
    return {"-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            name + ".key",
            "-subj",
            "/CN=" + common_name};
}

// Ties a command to the directory, config and error text of the pki, which is why its callers can
// pass bare file names such as "ca.pem".
static bool run_pki(TestPki& pki, const std::vector<std::string>& args,
                    std::string* output = nullptr) {
    return run_openssl(pki.dir.path, pki.dir.file("openssl.cnf"), args, pki.error, output);
}

static void add_alt_names(std::vector<std::string>& args,
                          const std::vector<std::string>& alt_names) {
    if (alt_names.empty()) return;
    std::string list;
    for (const auto& name : alt_names)
        list += (list.empty() ? "" : ",") + name;
    args.insert(args.end(), {"-addext", "subjectAltName=" + list});
}

// Opens the files to all: ngircd runs as nobody.
static CertFiles readable(const TempDir& dir, const std::string& name) {
    CertFiles files{dir.file(name + ".pem"), dir.file(name + ".key")};
    chmod(files.cert.c_str(), 0644);
    chmod(files.key.c_str(), 0644);
    return files;
}

bool TestPki::create() {
    // A server that runs as another user must be able to enter the directory to reach its
    // certificate and key.
    chmod(dir.path.c_str(), 0755);
    dir.write("openssl.cnf", PKI_CONFIG);
    // The CA database has to exist, even empty, before the first signing, and so does the serial
    // file below. Each signing then updates both.
    dir.write("index.txt", "");
    dir.write("serial", "1000\n");
    std::vector<std::string> args{"req",  "-x509",  "-new",        "-days",  "30",
                                  "-out", "ca.pem", "-extensions", "ca_cert"};
    auto key = new_key_args("ca", "QEL test CA");
    args.insert(args.end(), key.begin(), key.end());
    if (!run_pki(*this, args)) return false;
    // Set after openssl has succeeded, so a failed create does not leave the path of a certificate
    // that was not made.
    ca_file = dir.file("ca.pem");
    chmod(ca_file.c_str(), 0644);
    return true;
}

// A request for name with its own new key, signed by the CA over the dates given
// as openssl ca options.
static CertFiles signed_cert(TestPki& pki, const std::string& name,
                             const std::vector<std::string>& alt_names,
                             const std::vector<std::string>& dates) {
    std::vector<std::string> request{"req", "-new", "-out", name + ".csr"};
    auto key = new_key_args(name, name);
    request.insert(request.end(), key.begin(), key.end());
    add_alt_names(request, alt_names);
    // A failure gives empty paths, with the reason in pki.error.
    if (!run_pki(pki, request)) return {};
    // With -batch openssl signs without asking for confirmation, which would hang a test. With
    // -notext the file holds just the PEM block.
    std::vector<std::string> sign{"ca",  "-batch",      "-notext", "-extensions", "server_cert",
                                  "-in", name + ".csr", "-out",    name + ".pem"};
    sign.insert(sign.end(), dates.begin(), dates.end());
    if (!run_pki(pki, sign)) return {};
    return readable(pki.dir, name);
}

CertFiles TestPki::server_cert(const std::string& name, const std::vector<std::string>& alt_names) {
    return signed_cert(*this, name, alt_names, {"-days", "30"});
}

CertFiles TestPki::expired_cert(const std::string& name,
                                const std::vector<std::string>& alt_names) {
    // Both ends of the validity lie in the past, one day apart, so the certificate is expired by
    // any sensible clock. The signature and the names are as good as those from server_cert.
    return signed_cert(*this, name, alt_names,
                       {"-startdate", "200101000000Z", "-enddate", "200102000000Z"});
}

CertFiles TestPki::self_signed_cert(const std::string& name,
                                    const std::vector<std::string>& alt_names) {
    // With -x509 the new key signs its own certificate and the CA takes no part, so a client that
    // trusts just ca_file refuses it.
    std::vector<std::string> args{"req",  "-x509",       "-new",        "-days",      "30",
                                  "-out", name + ".pem", "-extensions", "self_signed"};
    auto key = new_key_args(name, name);
    args.insert(args.end(), key.begin(), key.end());
    add_alt_names(args, alt_names);
    if (!run_pki(*this, args)) return {};
    return readable(dir, name);
}

std::string TestPki::fingerprint(const std::string& cert_path) {
    std::string output;
    // The result has the form that peer_fingerprint gives, colons and capitals included, so the
    // two can be compared as strings.
    if (!run_pki(*this, {"x509", "-noout", "-fingerprint", "-sha256", "-in", cert_path}, &output))
        return "";
    // "sha256 Fingerprint=AB:CD:...\n"
    size_t equals = output.find('=');
    size_t end = output.find('\n');
    if (equals == std::string::npos || end == std::string::npos || end < equals) return "";
    // For "sha256 Fingerprint=AB:CD\n" equals is 18 and end is 24, so 5 characters from 19 on are
    // taken: "AB:CD".
    return output.substr(equals + 1, end - equals - 1);
}

// OpenSSL writes to its socket with write(): a peer that has gone would raise
// SIGPIPE and end the test. Blocked in this thread for one call, and a SIGPIPE it
// raised taken back, so that children started later inherit nothing.
struct NoSigpipe {
    sigset_t pipe_only{};
    sigset_t old_mask{};
    bool was_pending = false;
    NoSigpipe() {
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before belongs to someone else, and the destructor must leave
        // it there.
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
        // SSL_get_error also looks at this thread's error queue, so an old entry would make the
        // coming call look failed.
        ERR_clear_error();
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        // Taken back while still blocked: restoring the mask first would deliver the signal and
        // end the test. The zero timeout makes sigtimedwait return at once.
        if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
            timespec none{0, 0};
            sigtimedwait(&pipe_only, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

// Empties the thread's error queue, oldest entry first, joined with "; ". The text is empty when
// nothing was queued.
static std::string openssl_errors() {
    std::string text;
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text;
}

// Files what a failed or waiting SSL call asks for: true when it only waits.
static bool note_result(TlsPeer& peer, int result) {
    int code = SSL_get_error(peer.ssl, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // Taken from the result and not from the kind of call, since in TLS a read may have to
        // write first and a write may have to read.
        peer.waits_for = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return true;
    }
    peer.closed = true;
    // The other side ended the session with a close_notify alert: closed, but neither broken nor
    // an error.
    if (code == SSL_ERROR_ZERO_RETURN) {
        peer.close_notify = true;
        return false;
    }
    peer.broken = true;
    // Saved before further calls can change it. It is used when OpenSSL queued no error of its
    // own, as after a connection reset.
    int saved_errno = errno;
    peer.error = openssl_errors();
    if (peer.error.empty())
        peer.error = code == SSL_ERROR_SYSCALL && saved_errno != 0 ? strerror(saved_errno)
                                                                   : "connection closed";
    return false;
}

// Waits until the socket is ready for what the last step waits for; false when
// the deadline has passed.
static bool wait_socket(const TlsPeer& peer, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // Less than a whole millisecond left is cast to 0 and counts as passed.
    if (left <= 0ms) return false;
    pollfd entry{peer.socket, peer.waits_for, 0};
    // The cast rounds down, so one is added to keep poll from ending early: 2.7 ms left gives 2,
    // and poll waits up to 3. An interrupted poll returns -1 and counts as ready, so the caller
    // just tries its step again.
    return poll(&entry, 1, static_cast<int>(left.count()) + 1) != 0;
}

// A session over a connected socket; the peer takes both.
static TlsPeer start_session(int socket, SSL_CTX* context, bool as_server) {
    TlsPeer peer;
    peer.socket = socket;
    // The state does not become Handshaking, so a later handshake returns at once and this error
    // stays in place.
    if (socket < 0) {
        peer.error = "no connection";
        return peer;
    }
    // Without blocking, an SSL call that cannot go on returns and note_result files what it waits
    // for. That is how the callers keep their deadlines, and how one thread can drive both ends.
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    peer.ssl = SSL_new(context);
    if (peer.ssl == nullptr || SSL_set_fd(peer.ssl, socket) != 1) {
        peer.error = openssl_errors();
        return peer;
    }
    if (as_server)
        SSL_set_accept_state(peer.ssl);
    else
        SSL_set_connect_state(peer.ssl);
    peer.state = TlsState::Handshaking;
    return peer;
}

static bool is_ip_literal(const std::string& name) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

static SSL_CTX* client_context(const TlsClientOptions& options, std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        error = openssl_errors();
        return nullptr;
    }
    // Without a CA file the client goes on whatever the certificate is. The outcome of the check
    // can still be read from verify_result.
    if (options.ca_file.empty()) return context;
    if (SSL_CTX_load_verify_locations(context, options.ca_file.c_str(), nullptr) != 1) {
        error = "cannot load " + options.ca_file + ": " + openssl_errors();
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

static void expect_name(SSL* ssl, const std::string& name) {
    if (name.empty()) return;
    // An address is matched against the IP entries of the certificate and is not sent as server
    // name, since SNI carries host names only. A host name below is both checked and sent.
    if (is_ip_literal(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
        return;
    }
    SSL_set1_host(ssl, name.c_str());
    SSL_set_tlsext_host_name(ssl, name.c_str());
}

TlsPeer TlsPeer::begin_connect(unsigned port, const TlsClientOptions& options) {
    return begin_connect_after(port, "", options);
}

TlsPeer TlsPeer::begin_connect_after(unsigned port, const std::string& clear_bytes,
                                     const TlsClientOptions& options) {
    Peer tcp = Peer::connect_to(port);
    // These bytes go out before the handshake on the same connection, as a header in front of the
    // TLS stream would.
    if (!clear_bytes.empty()) tcp.send_all(clear_bytes);
    return begin_over(std::move(tcp), options);
}

TlsPeer TlsPeer::begin_over(Peer tcp, const TlsClientOptions& options) {
    std::string error;
    SSL_CTX* context = client_context(options, error);
    if (context == nullptr) {
        TlsPeer failed;
        failed.error = error;
        return failed;
    }
    int socket = tcp.socket;
    // The socket now belongs to the session, so tcp must not close it as well. If no context could
    // be made, it was still left with tcp.
    tcp.socket = -1;
    TlsPeer peer = start_session(socket, context, false);
    SSL_CTX_free(context); // the session holds its own reference
    if (peer.ssl != nullptr) expect_name(peer.ssl, options.name);
    return peer;
}

TlsPeer TlsPeer::connect_to(unsigned port, const TlsClientOptions& options, Millis limit) {
    TlsPeer peer = begin_connect(port, options);
    peer.handshake(limit);
    return peer;
}

bool TlsPeer::handshake_step() {
    // True means there is nothing more to wait for, not success: a failed handshake returns true
    // as well. Callers tell the two apart with ready().
    if (state != TlsState::Handshaking) return true;
    NoSigpipe guard;
    int result = SSL_do_handshake(ssl);
    // Read before the result is judged, so that it is set after a failure too.
    verify_result = SSL_get_verify_result(ssl);
    if (result == 1) {
        state = TlsState::Ready;
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // The pointer is null when no name was sent, and a std::string cannot be made from null.
        if (sni != nullptr) server_name = sni;
        return true;
    }
    if (note_result(*this, result)) return false;
    state = TlsState::Failed;
    // Added to the text from note_result, so that a refused certificate shows its reason beside
    // the TLS error.
    if (verify_result != X509_V_OK)
        error += std::string(" (") + X509_verify_cert_error_string(verify_result) + ")";
    return true;
}

bool TlsPeer::handshake(Millis limit) {
    auto deadline = Clock::now() + limit;
    while (!handshake_step()) {
        if (!wait_socket(*this, deadline)) {
            state = TlsState::Failed;
            broken = true;
            // Replaces any earlier text. With broken set, close_now sends no close_notify on the
            // half-made session.
            error = "handshake timed out";
            return false;
        }
    }
    return ready();
}

bool TlsPeer::send_all(const std::string& bytes, Millis limit) {
    if (!ready() || closed) return false;
    auto deadline = Clock::now() + limit;
    size_t done = 0;
    while (done < bytes.size()) {
        size_t written = 0;
        int result;
        {
            // The guard ends with the inner block, so SIGPIPE is not held back during the wait
            // below.
            NoSigpipe guard;
            result = SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &written);
        }
        if (result == 1) {
            done += written;
            continue;
        }
        // When the call only has to wait, done stays as it is and the next round passes the same
        // bytes and length again, as OpenSSL requires of a repeated write.
        if (!note_result(*this, result)) return false;
        if (!wait_socket(*this, deadline)) {
            // Part of the bytes may have gone out by now, so sending the whole text again would
            // repeat them.
            error = "send timed out";
            return false;
        }
    }
    return true;
}

// True means that more may come later, false that the session has ended or was not set up. Bytes
// read before the end stay in pending either way.
bool TlsPeer::poll_input() {
    if (state == TlsState::Handshaking && !handshake_step()) return true;
    if (!ready() || closed) return false;
    // As large as the plaintext of one full TLS record.
    char chunk[16384];
    // Reads on until OpenSSL has to wait. Bytes it has already taken from the socket are invisible
    // to poll, so stopping earlier could leave a caller waiting for data that is already here.
    for (;;) {
        size_t got = 0;
        int result;
        {
            NoSigpipe guard;
            result = SSL_read_ex(ssl, chunk, sizeof chunk, &got);
        }
        if (result == 1) {
            pending.append(chunk, got);
            continue;
        }
        return note_result(*this, result);
    }
}

// The line keeps its newline, so an empty line is "\n" and "" can mean that no whole line is
// there. From "ab\ncd" it takes "ab\n" and leaves "cd".
std::string TlsPeer::take_line() {
    size_t end = pending.find('\n');
    if (end == std::string::npos) return "";
    std::string line = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    return line;
}

std::string TlsPeer::read_line(Millis limit) {
    auto deadline = Clock::now() + limit;
    // Input is read before the line test, and a line already in pending ends the loop without a
    // wait. After the other side has closed, the lines it sent before can still be taken one by
    // one.
    while (poll_input() && !has_line())
        if (!wait_socket(*this, deadline)) break;
    return take_line();
}

std::string TlsPeer::read_line_containing(const std::string& needle, Millis limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= 0ms) return "";
        // The lines share one deadline: with a limit of 1000 ms and a first line after 300, the
        // next gets about 700. Lines without the needle are dropped and cannot be read again.
        std::string line = read_line(left);
        if (line.empty()) return "";
        if (line.find(needle) != std::string::npos) return line;
    }
}

bool TlsPeer::wait_closed(Millis limit) {
    auto deadline = Clock::now() + limit;
    // What arrives meanwhile is kept in pending for a later read. A peer that did not connect
    // counts as closed at once.
    while (poll_input())
        if (!wait_socket(*this, deadline)) return false;
    return true;
}

std::string TlsPeer::peer_fingerprint() const {
    // The certificate still belongs to the session and must not be freed here. It is null when
    // there is no session or the other side sent none.
    X509* cert = ssl == nullptr ? nullptr : SSL_get0_peer_certificate(ssl);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // Holds a colon, two digits and the NUL. The 32 bytes of SHA-256 give 64 digits and 31
        // colons, 95 characters.
        char pair[4];
        snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += pair;
    }
    return text;
}

void TlsPeer::close_now() {
    if (ssl != nullptr) {
        // OpenSSL forbids SSL_shutdown after a fatal error. The single call sends close_notify and
        // does not wait for the answer.
        if (ready() && !broken) {
            NoSigpipe guard;
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ssl = nullptr;
    }
    // Closed after the session, which still writes to it in SSL_shutdown. The members are reset,
    // so a second call does nothing.
    if (socket >= 0) close(socket);
    socket = -1;
}

void TlsPeer::reset_now() {
    if (socket >= 0) {
        // Lingering for zero seconds makes close drop unsent data and send a reset in place of the
        // normal end.
        linger hard{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // Makes close_now skip the close_notify, so the other side sees the connection cut without a
    // TLS goodbye.
    broken = true;
    close_now();
}

TlsPeer::TlsPeer(TlsPeer&& other) noexcept { *this = std::move(other); }

TlsPeer& TlsPeer::operator=(TlsPeer&& other) noexcept {
    if (this == &other) return *this;
    // What this peer held is closed before it is overwritten. The other peer gives up its socket
    // and session below, so just one destructor closes them.
    close_now();
    socket = other.socket;
    ssl = other.ssl;
    state = other.state;
    pending = std::move(other.pending);
    closed = other.closed;
    close_notify = other.close_notify;
    error = std::move(other.error);
    verify_result = other.verify_result;
    server_name = std::move(other.server_name);
    waits_for = other.waits_for;
    broken = other.broken;
    other.socket = -1;
    other.ssl = nullptr;
    return *this;
}

TlsPeer::~TlsPeer() { close_now(); }

TlsListener::TlsListener(const CertFiles& cert, const char* address)
    : tcp(address), port(tcp.port) {
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    if (made == nullptr || SSL_CTX_use_certificate_chain_file(made, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(made, cert.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(made) != 1) {
        error = "cannot load " + cert.cert + " and " + cert.key + ": " + openssl_errors();
        // Freeing null is allowed, so this also serves when no context was made. The member
        // context stays unset and begin_accept hands the error on to the test.
        SSL_CTX_free(made);
        return;
    }
    context = made;
}

TlsListener::~TlsListener() { SSL_CTX_free(context); }

TlsPeer TlsListener::begin_accept(Millis limit) {
    if (context == nullptr) {
        TlsPeer failed;
        failed.error = error;
        return failed;
    }
    Peer tcp_peer = tcp.accept_one(limit);
    int socket = tcp_peer.socket;
    // The returned peer owns the socket from here. Its handshake has not begun, so a test can take
    // the steps itself or leave the client waiting.
    tcp_peer.socket = -1;
    return start_session(socket, context, true);
}

TlsPeer TlsListener::accept_one(Millis limit) {
    auto deadline = Clock::now() + limit;
    TlsPeer peer = begin_accept(limit);
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // Accept and handshake share the limit: if the accept took 990 of 1000 ms, about 10 are left.
    // At least 1 ms is given, so a late connection still gets a try.
    if (peer.state == TlsState::Handshaking) peer.handshake(std::max(left, 1ms));
    return peer;
}

// Adds a TLS port to the plain server. The DH file and the extra config must be ready before
// plain.start, and error tells which step failed.
bool TlsIrcServer::start(const CertFiles& cert) {
    // Without a DH parameter file ngircd's GnuTLS makes new ones at every start,
    // which takes about half a second; the RFC 7919 group is instant.
    std::string dh_file = plain.dir.file("dhparams.pem");
    if (!run_openssl(plain.dir.path, "",
                     {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
                      "-out", dh_file},
                     error))
        return false;
    chmod(dh_file.c_str(), 0644);
    tls_port = free_port();
    plain.extra_config = "[SSL]\nCertFile = " + cert.cert + "\nKeyFile = " + cert.key +
                         "\nDHFile = " + dh_file + "\nPorts = " + std::to_string(tls_port) + "\n";
    if (!plain.start()) {
        error = "ngircd did not start:\n" + read_file(plain.dir.file("ngircd.out"));
        return false;
    }
    // Can be compared only now, since the plain server has its port once it has started.
    if (plain.port == tls_port) {
        error = "both ports drew the same number";
        return false;
    }
    // A handshake, not a bare connect, which ngircd would log as a TLS error.
    if (!wait_until([&] { return TlsPeer::connect_to(tls_port, {}, 1000ms).ready(); }, 5000ms)) {
        error = "no TLS port:\n" + read_file(plain.dir.file("ngircd.out"));
        return false;
    }
    return true;
}
