// SPDX-License-Identifier: MIT
// The listeners, and admission of new clients on them.
#pragma once
#include "core/event_loop.h"
#include "core/listening_socket.h"
#include "core/lists.h"
#include "settings/config.h"

extern int listener_socket;
extern int tls_listener_socket; // the T line's port, or NO_SOCKET

ListenResult open_listener(ProxyConfig* config);
// The listeners an upgrade handed over, in place of open_listener (NO_SOCKET: none).
void adopt_listeners(int plain, int tls);

// How long accepting pauses after the process ran out of descriptors.
constexpr int ACCEPT_PAUSE_MS = 250;
// At most this many connections are taken in one turn, so that a flood of new
// clients cannot hold up the users already linked.
constexpr int ACCEPTS_PER_TURN = 32;
// Descriptors kept free for what admitted clients still open (their server's
// socket, lookups): within this of the limit, silent clients make room.
constexpr int DESCRIPTOR_SPARE = 64;

// The listeners' handlers: admit clients up to the user limit, on the plain port
// and on the TLS port.
void accept_clients(Watch* listener);
void accept_tls_clients(Watch* listener);
// A connection accepted on a listener, from the address it is judged by (a
// balancer's client, or the socket's peer): the handshake bounds, bans and caps,
// the user limit, then its record. via is the balancer it came through, or none.
void admit_connection(int socket, const NetAddress* address, const NetAddress* via, bool tls);
// Closes the listeners and ends a pause.
void admission_reset();
bool accepting_paused();
