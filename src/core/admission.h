// SPDX-License-Identifier: MIT
// Admission of new clients on the listening socket.
#pragma once
#include "core/event_loop.h"
#include "core/lists.h"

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
// Ends a pause in accepting once a socket was closed.
void admission_after_turn();
void admission_reset();
bool accepting_paused();
