// SPDX-License-Identifier: MIT
// Fuzz target for the TLS port: whatever a client sends before and during the
// handshake, and after it as records, over a socketpair to the proxy's own TLS
// layer. The server's certificate is made in memory at start.
#include "util/net.h"
#include "util/poller.h"
#include "util/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// The key decides what is written: with one, the private key goes out unencrypted and the
// certificate argument is ignored; with null, the certificate is written.
static bool write_pem(const char* path, EVP_PKEY* key, X509* certificate) {
    FILE* file = fopen(path, "w");
    if (file == nullptr) return false;
    bool written = key != nullptr
                       ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                       : PEM_write_X509(file, certificate) == 1;
    fclose(file);
    return written;
}

static X509* self_signed(EVP_PKEY* key) {
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1, 0);
    // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
    // covers every field set above.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    return certificate;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* certificate = key != nullptr ? self_signed(key) : nullptr;
    // A writable array, since mkdtemp replaces the X's in place; both paths are built only after
    // that.
    char directory[] = "/tmp/qel-tls-fuzz-XXXXXX";
    if (certificate == nullptr || mkdtemp(directory) == nullptr) abort();
    std::string cert = std::string(directory) + "/cert.pem";
    std::string key_path = std::string(directory) + "/key.pem";
    char error[256];
    if (!write_pem(cert.c_str(), nullptr, certificate) ||
        !write_pem(key_path.c_str(), key, nullptr) ||
        !tls_server_setup(cert.c_str(), key_path.c_str(), error, sizeof error)) {
        fprintf(stderr, "tls_handshake_fuzz: %s\n", error);
        abort();
    }
    // Setup has already loaded both files. They go first, as rmdir removes only an empty
    // directory.
    unlink(cert.c_str());
    unlink(key_path.c_str());
    rmdir(directory);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return 0;
}

// Drives the session as the loop would until it stops moving.
static void serve(TlsSession* session) {
    char bytes[1024];
    bool shaken = false;
    for (int step = 0; step < 64; ++step) {
        if (!shaken) {
            TlsStep result = tls_handshake(session);
            if (result == TLS_STEP_FAILED) {
                char reason[128];
                tls_failure(session, reason, sizeof reason);
                return;
            }
            if (result != TLS_STEP_DONE) {
                // All input was queued before the session began, so waiting to read cannot bring
                // more. Steps 0 to 8 may still retry; step 9 gives up. A wait to write retries
                // until the 64 steps run out.
                if (tls_handshake_waits_for(session) == WANT_READ && step > 8) return;
                continue;
            }
            shaken = true;
        }
        ssize_t got = tls_recv(session, bytes, sizeof bytes);
        // A failed or empty read ends the session only when TLS holds no bytes it has already
        // taken in.
        if (got <= 0 && !tls_has_buffered(session)) return;
        // Echoing drives the sending side too; whatever is not taken is dropped.
        if (got > 0) tls_send(session, bytes, static_cast<size_t>(got));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) abort();
    net_set_nonblocking(ends[0]);
    net_set_nonblocking(ends[1]);
    size_t written = 0;
    while (written < size) {
        // Nothing reads the other end yet, so a full socket buffer fails this nonblocking write
        // and the rest of the input is left out.
        ssize_t sent = write(ends[1], data + written, size - written);
        if (sent <= 0) break;
        written += static_cast<size_t>(sent);
    }
    // Only this end's sending stops: the session meets end of stream after the input, yet can
    // still send its replies.
    shutdown(ends[1], SHUT_WR);
    TlsSession* session = tls_accept_session(ends[0]);
    if (session == nullptr) abort();
    serve(session);
    // The goodbye needs both the session and its open socket, so it precedes the free and the
    // closes.
    tls_say_goodbye(session);
    tls_free(session);
    close(ends[0]);
    close(ends[1]);
    return 0;
}
