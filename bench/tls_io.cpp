// SPDX-License-Identifier: MIT
#include "tls_io.h"

#include <cerrno>
#include <chrono>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

// Makes OpenSSL sessions behave like plain sockets with a time limit. When an SSL call fails,
// retry_after turns the result into a poll event to wait for or an errno value, and wait_for then
// sleeps until the socket is ready or the deadline has passed. The handshake and the send loop
// over that pair, while a receive makes a single attempt. SSL_get_error also looks at the thread's
// OpenSSL error queue, so these calls empty it first, lest an old entry be taken for their own
// failure.
static thread_local std::string last_error;

const std::string& tls_last_error() { return last_error; }

// Takes the newest entry, then empties the whole queue so that nothing is left to colour a later
// SSL_get_error.
static std::string queued_reason() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "protocol failure";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "protocol failure";
}

// Returns nullptr so that callers can return its result directly. The context may be null too,
// since SSL_CTX_free ignores that.
static SSL_CTX* context_failed(SSL_CTX* context, const std::string& step, std::string* why) {
    if (why != nullptr) *why = step + ": " + queued_reason();
    SSL_CTX_free(context);
    return nullptr;
}

SSL_CTX* tls_server_context(const std::string& cert_file, const std::string& key_file,
                            std::string* why) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return context_failed(context, "TLS context", why);
    if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1)
        return context_failed(context, cert_file, why);
    // The key is matched against the certificate already loaded, so the chain file has to come
    // first.
    if (SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1)
        return context_failed(context, key_file, why);
    // Echoed bytes that a full socket held back are sent again from another buffer.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

SSL_CTX* tls_client_context(const std::string& ca_file, std::string* why) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return context_failed(context, "TLS context", why);
    if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1)
        return context_failed(context, ca_file, why);
    // A client context does not verify by default: without this the handshake would succeed with a
    // certificate the CA never signed.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

// After a failed call: true with the events to wait for when it is to be tried again;
// else false with errno set (and last_error for EPROTO).
static bool retry_after(SSL* session, int result, short* events) {
    // Saved first, because the OpenSSL calls below may overwrite the errno of the failed socket
    // call.
    int saved = errno;
    switch (SSL_get_error(session, result)) {
    case SSL_ERROR_WANT_READ:
        *events = POLLIN;
        return true;
    case SSL_ERROR_WANT_WRITE:
        *events = POLLOUT;
        return true;
    case SSL_ERROR_ZERO_RETURN:
        // Zero marks an orderly close, which tls_recv_some turns into a return of 0.
        errno = 0;
        return false;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        errno = saved;
        return false;
    default:
        break;
    }
    // OpenSSL 3 reports a peer that closed without close_notify as a protocol error.
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        errno = 0;
        return false;
    }
    // A failed certificate check has its own, more precise reason; the queue is used only when
    // verification reports no error.
    long verified = SSL_get_verify_result(session);
    last_error = verified != X509_V_OK
                     ? std::string("certificate: ") + X509_verify_cert_error_string(verified)
                     : queued_reason();
    errno = EPROTO;
    return false;
}

using Clock = std::chrono::steady_clock;

// Waits for the socket, within what is left of the call's time.
static bool wait_for(SSL* session, short events, Clock::time_point deadline) {
    // Rounds down to whole milliseconds: 0.6 ms left becomes 0 and counts as timed out. A negative
    // value must not reach poll, which would wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry = {SSL_get_fd(session), events, 0};
    if (left.count() > 0 && poll(&entry, 1, static_cast<int>(left.count())) > 0) return true;
    errno = EAGAIN;
    return false;
}

SSL* tls_client_session(SSL_CTX* context, int socket) {
    ERR_clear_error();
    SSL* session = SSL_new(context);
    if (session == nullptr || SSL_set_fd(session, socket) != 1) {
        last_error = queued_reason();
        SSL_free(session);
        errno = EPROTO;
        return nullptr;
    }
    // Peer verification alone checks the chain; this also ties the certificate to the address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), "127.0.0.1");
    // One deadline spans all rounds of the handshake, so retries do not extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(TLS_WAIT_MS);
    for (;;) {
        int result = SSL_connect(session);
        if (result == 1) return session;
        short events = 0;
        if (!retry_after(session, result, &events) || !wait_for(session, events, deadline)) break;
    }
    // SSL_free may change errno, which the caller reads for the reason.
    int saved = errno;
    SSL_free(session);
    errno = saved;
    return nullptr;
}

void tls_end(SSL* session) {
    if (session == nullptr) return;
    SSL_shutdown(session);
    ERR_clear_error();
    SSL_free(session);
}

bool tls_send_all(SSL* session, const char* bytes, size_t length) {
    ERR_clear_error();
    auto deadline = Clock::now() + std::chrono::milliseconds(TLS_WAIT_MS);
    while (length > 0) {
        int sent = SSL_write(session, bytes, static_cast<int>(length));
        if (sent > 0) {
            bytes += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        short events = 0;
        // A retry passes the same bytes and length, as OpenSSL requires after an unfinished write.
        if (!retry_after(session, sent, &events) || !wait_for(session, events, deadline))
            return false;
    }
    return true;
}

ssize_t tls_recv_some(SSL* session, char* bytes, size_t length) {
    ERR_clear_error();
    int got = SSL_read(session, bytes, static_cast<int>(length));
    if (got > 0) return got;
    short events = 0;
    // Either wait condition becomes EAGAIN; the waiting is left to the caller.
    if (retry_after(session, got, &events)) {
        errno = EAGAIN;
        return -1;
    }
    return errno == 0 ? 0 : -1;
}

std::string tls_parameters(SSL* session) {
    std::string text = std::string(SSL_get_version(session)) + " " + SSL_get_cipher_name(session);
    int group = static_cast<int>(SSL_get_negotiated_group(session));
    // Without a known group the text holds just version and cipher.
    const char* name = group > 0 ? OBJ_nid2sn(group) : nullptr;
    if (name != nullptr) text += std::string(" ") + name;
    return text;
}
