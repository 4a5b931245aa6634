// SPDX-License-Identifier: MIT
// The outbound connection to an IRC server for a client's CONN: the vhost is
// resolved and bound first, then the server's name resolved and the connect made
// in the background under a deadline, and its TLS handshake when asked. Success
// links the client; a failure is handed to the client protocol.
#pragma once
#include "core/connect_failure.h"
#include "core/lists.h"

// Connects the client to client->command's server, port and TLS choice.
void connect_client(ClientConn* client);
// A connect that waited for its pace goes out now, from local to server.
void connect_paced(ClientConn* client, PendingCommand* command, const NetAddress* local,
                   const NetAddress* server);
// A plain connect handed over by the old image waits on, for the time it had left.
void connect_taken_over(ClientConn* client, int64_t deadline_left_ms);
