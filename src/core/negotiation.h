// SPDX-License-Identifier: MIT
// From a client's connect to its link: the registration is replayed, and for a
// client that negotiated capabilities a phase comes first, in which the server's
// lines are read until its 001 and handed to the client protocol, which answers
// the server's capability list and SASL; the client's bytes go on untouched.
#pragma once
#include "core/lists.h"

// Without a 001 this long after the connect, the link goes transparent.
constexpr int WELCOME_DEADLINE_MS = 60000;
// Lines held for the login's outcome: a server that says this much before it is
// a server that is not answering.
constexpr int HELD_LIMIT = 64 * 1024;
// In force; tests shorten it.
extern int welcome_deadline_ms;

// The server took the client's connect: its registration is replayed there, and
// the client's half and the server half move into a new link, at once or after
// the phase.
void link_client(ClientConn* client);

// The replay has been sent: the phase begins. With login, the server's lines wait
// for the outcome of the SASL login, which must come within the connect deadline.
void begin_server_phase(ClientConn* client, bool login);
// A line from the protocol to the server of a client in the phase.
void server_send(ClientConn* client, const char* text, int length);

struct ConnectFailure;
// The phase ends before its outcome: the server half is closed (a TLS one with its
// goodbye) and the client told, as after a failed CONN.
void abandon_server_phase(ClientConn* client, const ConnectFailure* failure);
// A phase handed over by the old image goes on: client->phase is filled in, its
// server half attached; the deadlines run out their time left (-1: not armed).
void negotiation_taken_over(ClientConn* client, int64_t welcome_left_ms, int64_t deadline_left_ms);
