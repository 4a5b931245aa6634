// SPDX-License-Identifier: MIT
// TLS for the bench programs, through OpenSSL: the test contexts, and bounded I/O
// over blocking or non-blocking sockets. A failure leaves errno set as a plain
// socket's would (0: closed by the peer, EAGAIN: no answer in time), or EPROTO with
// the reason in tls_last_error().
#pragma once
#include <openssl/ssl.h>
#include <string>
#include <sys/types.h>

// Every wait of the calls below, in ms.
constexpr int TLS_WAIT_MS = 5000;

SSL_CTX* tls_server_context(const std::string& cert_file, const std::string& key_file,
                            std::string* why);
// Trusts the CA file alone: the test certificates are the only ones the bench meets.
SSL_CTX* tls_client_context(const std::string& ca_file, std::string* why);

// A full handshake over a connected socket, the server's certificate checked against
// the context's CA and the address 127.0.0.1. nullptr on failure, errno as above.
SSL* tls_client_session(SSL_CTX* context, int socket);
// Sends close_notify without waiting for the peer's, then frees the session.
void tls_end(SSL* session);

bool tls_send_all(SSL* session, const char* bytes, size_t length);
// Bytes as recv gives them: > 0, 0 when the peer closed, -1 with errno. On a
// non-blocking socket EAGAIN means nothing has arrived yet.
ssize_t tls_recv_some(SSL* session, char* bytes, size_t length);

// The reason of the last EPROTO failure of this thread.
const std::string& tls_last_error();
// Version, cipher and key exchange group of an established session.
std::string tls_parameters(SSL* session);
