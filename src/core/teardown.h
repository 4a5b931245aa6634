// The one way each kind of connection ends, whatever the cause.
#pragma once
#include "core/lists.h"

// Cancels the client's lookup, connect and timers, takes its sockets out of the
// loop, closes them and frees the record. Nothing is logged or sent.
void close_client(ClientConn* client);

// Bytes held for a side that is still there get one last try; then both sockets
// leave the loop and close, the log line is written (log_format with the link's
// nick and host, or none) and the record is freed. dead is the socket found
// closed, or NO_SOCKET.
void close_link(RelayLink* link, int dead, const char* log_format);

extern const char LINK_CLOSED_LOG[];

// Every client and every link, as DIE asks; the listener stays.
void close_every_connection();
