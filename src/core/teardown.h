// SPDX-License-Identifier: MIT
// The one close: every way a connection ends comes here, with its reason.
#pragma once
#include "core/close_reason.h"
#include "core/lists.h"

// The reason's log line (if it has one) is written first; then bytes held for a
// side of a link that is still there get one last try, and a TLS side its
// goodbye; both halves leave the loop and close, and the record is retired. dead
// is the half found closed, if any. Closing a record twice does nothing.
void close_connection(Connection* connection, CloseReason reason, const Half* dead = nullptr);

// A client's connect failed: its server half closes, the client stays.
void close_server_half(ClientConn* client);
// A connection refused before it had a record.
void close_unadmitted(int socket);

// Lets go of what the record holds against its address, the handshake bounds and
// the protocol's session, then unlists it: it is freed when the turn ends. Its
// sockets are the caller's.
void retire_connection(Connection* connection);

// Every client and every link, as DIE asks; the listener stays.
void close_every_connection();
