// SPDX-License-Identifier: MIT
// The raw relay between the two halves of every link.
#pragma once
#include "core/lists.h"

constexpr int STALL_DEADLINE_MS = 60000;
// The deadline in force; tests shorten it.
extern int stall_deadline_ms;

// What a link's half waits for, given the bytes held for it and for its peer.
uint32_t half_interest(const Half* half, const Half* peer);

// Puts a new link's halves into the loop. early holds bytes the client sent after
// its CONN line: they go to the server first; to_client, bytes the server sent
// after its 001, go to the client. Bytes already held for a half (the notices a
// TLS client has not taken yet) stay held, under the stall deadline. False when the
// link failed at once.
bool start_link(RelayLink* link, const char* early, int early_length,
                const char* to_client = nullptr, int to_client_length = 0);

// The log line of the link and the client's last words before it.
void announce_link_made(ClientConn* client);
// The client's two halves become a link; to_client goes to the client first.
void join_halves(ClientConn* client, const char* to_client, int to_client_length);
