// SPDX-License-Identifier: MIT
// The ident server (the N line): a network that asks, by RFC 1413, who owns one
// of the proxy's connections to it learns the username its client gave in USER,
// so that users of a shared address are told apart and shown without a ~.
#pragma once
#include "core/event_loop.h"
#include "core/listening_socket.h"

// A query has this long, and one line of at most this many bytes.
constexpr int IDENT_DEADLINE_MS = 10000;
constexpr int IDENT_LINE_LIMIT = 1000;
// Queries at once from one address, and in all; the rest are closed at accept.
constexpr int IDENT_PER_ADDRESS = 10;
constexpr int IDENT_IN_ALL = 200;
// The username given, cut to this many characters.
constexpr int IDENT_SIZE = 10;
// In force; tests shorten it.
extern int ident_deadline_ms;

// Opens the N port on the B address or every address; NO_SOCKET in the socket's
// place when there is no N line.
ListenResult ident_open(const ProxyConfig* config);
extern int ident_listener_socket;

// The ident of the username, the first word of a user line: letters, digits, '.',
// '_' and '-' kept, cut to IDENT_SIZE; empty when nothing is left.
void ident_of_user_line(const char* user_line, char* ident, int capacity);
// A connect to a server went out on the socket for the client with this user line:
// queries about it are answered from now on, until the socket closes.
void ident_remember(int server_socket, const char* user_line);
void ident_forget(int server_socket);

// Upgrade: the ident of each connection handed over, as records of the handover,
// and one such record read back once the connections are restored.
struct HandoverWriter;
struct FieldIn;
void handover_write_idents(HandoverWriter* writer);
// keep: the record is restored, not only checked.
bool handover_read_ident(FieldIn payload, bool keep);

// Closes the listener and every query (tests, a fresh start).
void ident_reset();
