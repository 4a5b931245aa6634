// SPDX-License-Identifier: MIT
#include "util/tls.h"

#include "util/bounded.h"
#include "util/net.h"
#include "util/poller.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct TlsSession {
    SSL* ssl;
    uint32_t waits_for; // of the last call
    uint32_t receive_waits;
    uint32_t send_waits;
    bool handshake_failed;
    long verify_result;
    char* resume_key; // towards a server: the kept session it may take and give
};

static SSL_CTX* client_context = nullptr;
static SSL_CTX* server_context = nullptr;

// The last session of each server, port and SNI, for the abbreviated handshake of a
// reconnect. A resumed session is not checked again (OpenSSL gives the result of the
// check of the session it came from), so a session is kept only when it passed, and
// only offered for exactly what it was checked against.
struct KeptSession {
    char key[TLS_RESUME_KEY_SIZE]; // empty: a free slot
    SSL_SESSION* session;
    uint64_t stored; // order of storing: the oldest makes room
};
static KeptSession kept[TLS_KEPT_SESSIONS];
static uint64_t sessions_stored = 0;

static void forget_kept(KeptSession* slot) {
    SSL_SESSION_free(slot->session);
    *slot = KeptSession{};
}

static void forget_all_kept() {
    for (KeptSession& slot : kept)
        if (slot.session != nullptr) forget_kept(&slot);
}

static KeptSession* kept_for(const char* key) {
    for (KeptSession& slot : kept)
        if (slot.session != nullptr && strcmp(slot.key, key) == 0) return &slot;
    return nullptr;
}

// OpenSSL hands over every new session: a TLS 1.2 one at the end of the handshake,
// TLS 1.3 tickets after it, as the server sends them.
static int session_arrived(SSL* ssl, SSL_SESSION* made) {
    auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl));
    if (session == nullptr || session->resume_key == nullptr) return 0;
    if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr ||
        SSL_SESSION_is_resumable(made) != 1)
        return 0;
    KeptSession* slot = kept_for(session->resume_key);
    for (KeptSession& other : kept) {
        if (slot != nullptr) break;
        if (other.session == nullptr) slot = &other;
    }
    if (slot == nullptr) {
        slot = &kept[0];
        for (KeptSession& other : kept)
            if (other.stored < slot->stored) slot = &other;
    }
    if (slot->session != nullptr) forget_kept(slot);
    copy_bounded(slot->key, session->resume_key, sizeof slot->key);
    slot->session = made;
    slot->stored = ++sessions_stored;
    return 1; // the reference is ours now
}

size_t tls_sessions_kept() {
    size_t count = 0;
    for (const KeptSession& slot : kept)
        count += slot.session != nullptr;
    return count;
}

static void last_error(const char* what, char* error, size_t capacity) {
    char reason[256];
    unsigned long code = ERR_get_error();
    if (code == 0)
        copy_bounded(reason, strerror(errno), sizeof reason);
    else
        ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    format_bounded(error, capacity, "%s: %s", what, reason);
}

// Partial writes and a moved buffer: held bytes are retried from where they stand.
static SSL_CTX* new_context(const SSL_METHOD* method) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // An idle session gives its buffers back: most links are idle most of the time.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    return context;
}

// A context is an SSL_CTX behind its own name: the rest of the proxy never sees one.
static SSL_CTX* ssl_context(TlsContext* context) { return reinterpret_cast<SSL_CTX*>(context); }
static TlsContext* made(SSL_CTX* context) { return reinterpret_cast<TlsContext*>(context); }

TlsContext* tls_make_client_context(const char* extra_ca_file, char* error, size_t capacity) {
    SSL_CTX* context = new_context(TLS_client_method());
    if (context == nullptr) {
        last_error("TLS", error, capacity);
        return nullptr;
    }
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(context, session_arrived);
    if (extra_ca_file != nullptr && extra_ca_file[0] != '\0' &&
        SSL_CTX_load_verify_locations(context, extra_ca_file, nullptr) != 1) {
        last_error(extra_ca_file, error, capacity);
        SSL_CTX_free(context);
        return nullptr;
    }
    return made(context);
}

TlsContext* tls_make_server_context(const char* cert_file, const char* key_file, char* error,
                                    size_t capacity) {
    SSL_CTX* context = new_context(TLS_server_method());
    const char* failed = nullptr;
    if (context == nullptr)
        failed = "TLS";
    else if (SSL_CTX_use_certificate_chain_file(context, cert_file) != 1)
        failed = cert_file;
    // OpenSSL refuses here a key that does not match the certificate, too.
    else if (SSL_CTX_use_PrivateKey_file(context, key_file, SSL_FILETYPE_PEM) != 1)
        failed = key_file;
    if (failed != nullptr) {
        last_error(failed, error, capacity);
        SSL_CTX_free(context);
        return nullptr;
    }
    // One ticket is enough for a client that comes back; the stateful cache only
    // costs a walk over every session now and then.
    SSL_CTX_set_num_tickets(context, 1);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return made(context);
}

// Sessions hold a reference of their own: the one replaced lives on while they do.
// The kept sessions were checked against the certificates it trusted, which the new
// one may not: they go with it.
void tls_use_client_context(TlsContext* context) {
    forget_all_kept();
    SSL_CTX_free(client_context);
    client_context = ssl_context(context);
}

void tls_use_server_context(TlsContext* context) {
    SSL_CTX_free(server_context);
    server_context = ssl_context(context);
}

void tls_free_context(TlsContext* context) { SSL_CTX_free(ssl_context(context)); }

bool tls_client_setup(const char* extra_ca_file, char* error, size_t capacity) {
    TlsContext* context = tls_make_client_context(extra_ca_file, error, capacity);
    if (context != nullptr) tls_use_client_context(context);
    return context != nullptr;
}

bool tls_server_setup(const char* cert_file, const char* key_file, char* error, size_t capacity) {
    TlsContext* context = tls_make_server_context(cert_file, key_file, error, capacity);
    if (context != nullptr) tls_use_server_context(context);
    return context != nullptr;
}

bool tls_client_ready() { return client_context != nullptr; }

void tls_reset() {
    forget_all_kept();
    SSL_CTX_free(client_context);
    SSL_CTX_free(server_context);
    client_context = server_context = nullptr;
}

static TlsSession* new_session(SSL_CTX* context, int socket) {
    if (context == nullptr) return nullptr;
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return nullptr;
    auto* session = static_cast<TlsSession*>(calloc(1, sizeof(TlsSession)));
    if (session == nullptr || SSL_set_fd(ssl, socket) != 1) {
        free(session);
        SSL_free(ssl);
        return nullptr;
    }
    session->ssl = ssl;
    SSL_set_app_data(ssl, session);
    session->waits_for = WANT_READ;
    session->receive_waits = WANT_READ;
    session->send_waits = WANT_WRITE;
    return session;
}

// The key of the kept session: the name or address as asked, the port, and the SNI
// sent (none for an address). False when it would not fit: such a server is not
// resumed.
static bool resume_key(const char* server, unsigned port, bool by_address, char* key) {
    int length =
        snprintf(key, TLS_RESUME_KEY_SIZE, "%s %u %s", server, port, by_address ? "-" : server);
    return length > 0 && length < TLS_RESUME_KEY_SIZE;
}

// The kept session of the key, unless its time is up.
static SSL_SESSION* session_to_offer(const char* key) {
    KeptSession* slot = kept_for(key);
    if (slot == nullptr) return nullptr;
    SSL_SESSION* offered = slot->session;
    if (SSL_SESSION_get_time(offered) + SSL_SESSION_get_timeout(offered) <= time(nullptr)) {
        forget_kept(slot);
        return nullptr;
    }
    return offered;
}

// The certificate is checked after the handshake rather than inside it, so that
// the fingerprint of an untrusted one can still be shown; nothing is sent before.
TlsSession* tls_connect_session(int socket, const char* server, unsigned port) {
    TlsSession* session = new_session(client_context, socket);
    if (session == nullptr) return nullptr;
    SSL* ssl = session->ssl;
    NetAddress literal;
    bool by_address = net_parse_address(server, &literal);
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = by_address ? X509_VERIFY_PARAM_set1_ip_asc(check, server)
                         : (SSL_set_tlsext_host_name(ssl, server) == 1 &&
                            X509_VERIFY_PARAM_set1_host(check, server, 0) == 1);
    if (set != 1) {
        tls_free(session);
        return nullptr;
    }
    char key[TLS_RESUME_KEY_SIZE];
    if (resume_key(server, port, by_address, key)) {
        session->resume_key = strdup(key);
        SSL_SESSION* offered = session->resume_key != nullptr ? session_to_offer(key) : nullptr;
        if (offered != nullptr) SSL_set_session(ssl, offered);
    }
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_connect_state(ssl);
    return session;
}

TlsSession* tls_accept_session(int socket) {
    TlsSession* session = new_session(server_context, socket);
    if (session != nullptr) SSL_set_accept_state(session->ssl);
    return session;
}

void tls_free(TlsSession* session) {
    if (session == nullptr) return;
    SSL_free(session->ssl);
    free(session->resume_key);
    free(session);
}

// A server that failed is met afresh next time, with a full handshake.
static void forget_kept_of(TlsSession* session) {
    if (session->resume_key == nullptr) return;
    KeptSession* slot = kept_for(session->resume_key);
    if (slot != nullptr) forget_kept(slot);
}

// What a call that could not finish waits for; false when it failed for good.
static bool note_wait(TlsSession* session, int result) {
    int reason = SSL_get_error(session->ssl, result);
    if (reason == SSL_ERROR_WANT_READ) {
        session->waits_for = WANT_READ;
        return true;
    }
    if (reason == SSL_ERROR_WANT_WRITE) {
        session->waits_for = WANT_WRITE;
        return true;
    }
    return false;
}

static bool is_client(const TlsSession* session) { return !SSL_is_server(session->ssl); }

TlsStep tls_handshake(TlsSession* session) {
    ERR_clear_error();
    int result = SSL_do_handshake(session->ssl);
    if (result == 1) {
        session->waits_for = WANT_READ;
        session->verify_result =
            is_client(session) ? SSL_get_verify_result(session->ssl) : X509_V_OK;
        if (session->verify_result == X509_V_OK &&
            (!is_client(session) || SSL_get0_peer_certificate(session->ssl) != nullptr))
            return TLS_STEP_DONE;
        session->handshake_failed = true;
        forget_kept_of(session);
        return TLS_STEP_FAILED;
    }
    if (note_wait(session, result)) return TLS_STEP_WAITING;
    ERR_clear_error();
    session->handshake_failed = true;
    forget_kept_of(session);
    return TLS_STEP_FAILED;
}

uint32_t tls_handshake_waits_for(const TlsSession* session) { return session->waits_for; }

bool tls_failure_is_trust(TlsSession* session) {
    switch (session->verify_result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return true;
    default:
        return false;
    }
}

void tls_failure(TlsSession* session, char* reason, size_t capacity) {
    const char* text = "handshake failed";
    long result = session->verify_result;
    if (tls_failure_is_trust(session))
        text = "certificate not trusted";
    else if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
        text = "name mismatch";
    else if (result == X509_V_ERR_CERT_HAS_EXPIRED)
        text = "certificate expired";
    else if (result == X509_V_ERR_CERT_NOT_YET_VALID)
        text = "certificate not yet valid";
    else if (result != X509_V_OK)
        text = X509_verify_cert_error_string(result);
    else if (session->handshake_failed && SSL_get0_peer_certificate(session->ssl) == nullptr &&
             SSL_is_init_finished(session->ssl))
        text = "no certificate";
    copy_bounded(reason, text, capacity);
}

bool tls_peer_fingerprint(TlsSession* session, char* text, size_t capacity) {
    X509* certificate = SSL_get0_peer_certificate(session->ssl);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return false;
    if (capacity < 3 * length) return false;
    for (unsigned int i = 0; i < length; ++i)
        snprintf(text + 3 * i, 4, i + 1 < length ? "%02X:" : "%02X", digest[i]);
    return true;
}

// A clean close_notify and a plain end of stream both end the stream; anything
// else is an error, like a reset.
static ssize_t finished_call(TlsSession* session, int result) {
    if (note_wait(session, result)) return NET_AGAIN;
    int reason = SSL_get_error(session->ssl, result);
    ERR_clear_error();
    if (reason == SSL_ERROR_ZERO_RETURN) return NET_CLOSED;
    if (reason == SSL_ERROR_SYSCALL && result == 0 && errno == 0) return NET_CLOSED;
    return NET_ERROR;
}

ssize_t tls_recv(TlsSession* session, void* bytes, size_t length) {
    ERR_clear_error();
    errno = 0;
    int result = SSL_read(session->ssl, bytes, static_cast<int>(length));
    session->receive_waits = WANT_READ;
    if (result > 0) return result;
    ssize_t end = finished_call(session, result);
    if (end == NET_AGAIN) session->receive_waits = session->waits_for;
    return end;
}

ssize_t tls_send(TlsSession* session, const void* bytes, size_t length) {
    ERR_clear_error();
    errno = 0;
    int result = SSL_write(session->ssl, bytes, static_cast<int>(length));
    session->send_waits = WANT_WRITE;
    if (result > 0) return result;
    ssize_t end = finished_call(session, result);
    if (end == NET_AGAIN) session->send_waits = session->waits_for;
    return end;
}

uint32_t tls_receive_waits_for(const TlsSession* session) { return session->receive_waits; }

uint32_t tls_send_waits_for(const TlsSession* session) { return session->send_waits; }

void tls_say_goodbye(TlsSession* session) {
    if (session == nullptr || !SSL_is_init_finished(session->ssl)) return;
    ERR_clear_error();
    SSL_shutdown(session->ssl);
    ERR_clear_error();
}

bool tls_has_buffered(const TlsSession* session) {
    return SSL_pending(session->ssl) > 0 || SSL_has_pending(session->ssl) == 1;
}
