// SPDX-License-Identifier: MIT
// The end of a client's connect that failed, as it was made or at the SASL login
// that follows it: the client stays, unlinked.
#pragma once
#include "core/lists.h"

// The connect, its TLS handshake, and a SASL login after it, must be done in this long.
constexpr int CONNECT_DEADLINE_MS = 30000;
// The deadline in force; tests shorten it.
extern int connect_deadline_ms;

// The connect's watch and its deadline end.
void stop_connecting(ClientConn* client);

struct ConnectFailure;
// The connect failed after all: logged, the server half closed, the client told,
// and its lines read again.
void fail_connect(ClientConn* client, const ConnectFailure* failure);
