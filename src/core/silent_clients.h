// SPDX-License-Identifier: MIT
// Room for newcomers under pressure: the unlinked connection that has sent no line
// and nothing at all for longest is closed, so that silent sockets cannot hold the
// address table, the descriptors or the user limit against real users.
#pragma once
#include "core/lists.h"

// Only a connection silent this long may go.
constexpr int SILENT_CLOSE_MS = 10000;
// In force; tests shorten it.
extern int silent_close_ms;

// Bytes arrived from the client: its silence starts again.
void client_heard(ClientConn* client);
// Closes the client that has sent nothing for longest, never one that sent a line
// or is silent for less than silent_close_ms; false when none may go. At most one
// log line a minute says so.
bool close_longest_silent();
void silent_clients_reset();
