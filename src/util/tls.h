// SPDX-License-Identifier: MIT
// TLS over the proxy's non-blocking sockets, through OpenSSL: the one place that
// knows it. Nothing of it is loaded unless a config asks for TLS.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct TlsSession; // one TLS connection over one socket

enum TlsStep { TLS_STEP_DONE, TLS_STEP_WAITING, TLS_STEP_FAILED };

// Sessions kept for resumption, one per server name (or address), port and SNI;
// the oldest makes room. A key longer than the bound is never kept.
constexpr int TLS_KEPT_SESSIONS = 64;
constexpr int TLS_RESUME_KEY_SIZE = 600;

// The context for connections to servers: the system's trusted certificates and,
// when extra_ca_file is not empty, those of that PEM file. False with the reason.
bool tls_client_setup(const char* extra_ca_file, char* error, size_t capacity);
// The context for clients of the TLS port. False with the reason.
bool tls_server_setup(const char* cert_file, const char* key_file, char* error, size_t capacity);
bool tls_client_ready();
// Drops both contexts and the kept sessions (tests).
void tls_reset();
// Sessions kept now (tests).
size_t tls_sessions_kept();

// The same contexts made apart from their use, so that a reload can check every
// file before it replaces anything. nullptr with the reason when one cannot be made.
struct TlsContext;
TlsContext* tls_make_client_context(const char* extra_ca_file, char* error, size_t capacity);
TlsContext* tls_make_server_context(const char* cert_file, const char* key_file, char* error,
                                    size_t capacity);
// Puts the context in use for new sessions and frees the one before, which sessions
// still open keep until they end. A client context of nullptr is made again, from
// the system's certificates, at the next connect that needs it.
void tls_use_client_context(TlsContext* context);
void tls_use_server_context(TlsContext* context);
void tls_free_context(TlsContext* context);

// A session towards a server, checked against the name or address it was asked
// by (a name is also sent as SNI); or towards a client of the TLS port. The last
// session that passed with the same name, port and SNI is offered for resumption.
TlsSession* tls_connect_session(int socket, const char* server, unsigned port);
TlsSession* tls_accept_session(int socket);
void tls_free(TlsSession* session);

// Moves the handshake on; while it waits, tls_handshake_waits_for tells for what
// (WANT_READ or WANT_WRITE from util/poller.h).
TlsStep tls_handshake(TlsSession* session);
uint32_t tls_handshake_waits_for(const TlsSession* session);
// A server whose certificate did not pass, or a handshake that failed: a short
// reason, as "certificate not trusted" or "name mismatch".
void tls_failure(TlsSession* session, char* reason, size_t capacity);
// Whether the failure was an untrusted certificate, whose fingerprint the user
// can show the admin.
bool tls_failure_is_trust(TlsSession* session);
// The SHA-256 fingerprint of the peer's certificate, as colon-separated hex.
bool tls_peer_fingerprint(TlsSession* session, char* text, size_t capacity);

// As net_recv and net_send: bytes, NET_CLOSED, NET_ERROR, or NET_AGAIN. What the
// next receive and the next send wait for on the socket: WANT_READ or WANT_WRITE,
// since either may need the other direction.
ssize_t tls_recv(TlsSession* session, void* bytes, size_t length);
ssize_t tls_send(TlsSession* session, const void* bytes, size_t length);
uint32_t tls_receive_waits_for(const TlsSession* session);
uint32_t tls_send_waits_for(const TlsSession* session);
// A last close_notify, sent without waiting, before the socket closes.
void tls_say_goodbye(TlsSession* session);
// Decrypted bytes, or a record, already read from the socket: the socket will not
// tell of them again.
bool tls_has_buffered(const TlsSession* session);
