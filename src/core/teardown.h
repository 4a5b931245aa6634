// SPDX-License-Identifier: MIT
// The one close: every way a connection ends comes here, with its reason.
#pragma once
#include "core/lists.h"

enum CloseReason {
    CLOSE_PEER_GONE,            // a client hung up, or its socket failed
    CLOSE_LINE_TOO_LONG,        // a line overflowed the client's buffer
    CLOSE_REGISTRATION_OVERDUE, // no NICK, USER and PASS in time
    CLOSE_TLS_HANDSHAKE,        // the TLS port's handshake failed or took too long
    CLOSE_WRONG_PASSWORDS,      // the third wrong PASS of a connection
    CLOSE_NO_MEMORY,            // a buffer or record could not be had
    CLOSE_OVERFLOWED,           // a TLS client let its notices pile up
    CLOSE_SHUTDOWN,             // DIE or a stop signal
    CLOSE_LINK_ENDED,           // a side of a link closed, failed or stalled
    CLOSE_BKILL,                // a supervisor cut the link
    CLOSE_UPGRADE,              // a TLS connection, which cannot move to the new image
    CLOSE_HANDOVER,             // the new image could not restore what was handed over
    CLOSE_SILENT,               // silent longest while newcomers need room
    CLOSE_TLS_DISPLACED,        // a half-done handshake whose slot a newcomer took
    CLOSE_REASON_COUNT,         // not a reason: how many there are
};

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
