// SPDX-License-Identifier: MIT
// The phase between a negotiating client's connect and its link: the server's
// lines are read until its 001 and handed to the client protocol, which answers
// the server's capability list and SASL; the client's bytes go on untouched.
#pragma once
#include "core/lists.h"

// Without a 001 this long after the connect, the link goes transparent.
constexpr int WELCOME_DEADLINE_MS = 60000;
// In force; tests shorten it.
extern int welcome_deadline_ms;

// The replay has been sent: the phase begins. With login, the server's lines wait
// for the outcome of the SASL login, which must come within the connect deadline.
void begin_server_phase(ClientConn* client, bool login);
// A line from the protocol to the server of a client in the phase.
void server_send(ClientConn* client, const char* text, int length);
// The client's socket is ready while it is in the phase.
void negotiating_client_ready(ClientConn* client);
