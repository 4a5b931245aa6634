// The outbound connection to an IRC server: bound first, then connected in the
// background under a deadline.
#pragma once
#include "util/net.h"

#include <cstdint>

constexpr int UPSTREAM_UNRESOLVED = -1;
constexpr int UPSTREAM_FAILED = -2;
constexpr int UPSTREAM_BIND_FAILED = -9;
// The TLS handshake failed; its notice is already sent.
constexpr int UPSTREAM_TLS_FAILED = -10;

constexpr int CONNECT_DEADLINE_MS = 30000;
// The deadline in force; tests shorten it.
extern int connect_deadline_ms;

// A new socket of the family, bound to the local address (family 0: left to the
// system), or UPSTREAM_FAILED, or UPSTREAM_BIND_FAILED when the address is not
// this machine's.
int upstream_socket(int family, const NetAddress* local);
// Starts the connect: 0 when it is under way or made (the socket turns writable
// once it is settled), UPSTREAM_FAILED when it cannot be.
int upstream_connect(int socket, const NetAddress* address, unsigned port);
// After the socket turned writable: 0 when connected, else UPSTREAM_FAILED.
int upstream_connected(int socket);
