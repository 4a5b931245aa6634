// SPDX-License-Identifier: MIT
// Connects paced per pair of local address and server address (the R line), and
// a server's refusal heeded: networks ban an address that connects too often, or
// that keeps coming back after they refused it, and every user of a vhost shares
// its standing. Without an R line nothing here acts.
#pragma once
#include "core/lists.h"
#include "util/field_table.h"
#include "util/net.h"

#include <cstdint>
#include <ctime>

// A queue of one pair holds at most this many connects.
constexpr int PACE_QUEUE_LIMIT = 1000;
// The server's first bytes on a new link that are read for a refusal.
constexpr int REFUSAL_WATCH_BYTES = 8192;
// A link the server closes this soon, without a 001, counts towards a cool-down...
constexpr int QUICK_CLOSE_MS = 60000;
// ...when it happens this many times in a row.
constexpr int QUICK_CLOSES_TO_COOL = 3;
// A reason is kept to this many bytes.
constexpr int REFUSAL_REASON_SIZE = 200;
// In force; tests shorten it.
extern int quick_close_ms;

enum PaceVerdict {
    PACE_GO,         // the connect goes out now
    PACE_QUEUED,     // it waits in the pair's queue: the client is told how long
    PACE_COOLING,    // the pair cools down after a refusal: the connect fails
    PACE_QUEUE_FULL, // the pair's queue is full: the connect fails
};

// How a connect that waited goes out, once its pair's window allows: the client
// gets its command back, to be connected from local to server.
using PacedConnect = void (*)(ClientConn* client, PendingCommand* command, const NetAddress* local,
                              const NetAddress* server);

struct ConnectFailure;
// Whether the client's connect from local to server may go out now. PACE_QUEUED
// takes client->command into the queue (the client's is then nullptr), to go out
// through go, and gives the wait in seconds; PACE_COOLING fills the failure.
PaceVerdict pace_connect(ClientConn* client, const NetAddress* local, const NetAddress* server,
                         PacedConnect go, int* wait_seconds, ConnectFailure* failure);
// The connect is going out on the socket: its pair counts it, and the server's first
// lines are watched for a refusal.
void pace_connect_sent(int server_socket, const NetAddress* local, const NetAddress* server);
// The client leaves its pair's queue: it went, or asked for another connect.
void pace_forget_client(ClientConn* client);

// Bytes the server sent on a watched socket, before they go to the client.
void refusal_watch_bytes(int server_socket, const char* bytes, long length);
// The socket is closing; by_server when the server ended it.
void refusal_watch_closed(int server_socket, bool by_server);
// Sockets whose bytes are watched now; the relay asks only while there are any.
extern int refusal_watches;
// Those and the links read past their watched bytes, whose close is still heeded.
extern int refusal_links_watched;

// The cooling pairs, for BWHO: the line of the index-th, into text; false past the last.
struct CoolingPair {
    char local[ADDRESS_TEXT_SIZE];
    char server[ADDRESS_TEXT_SIZE];
    time_t until;
    char reason[REFUSAL_REASON_SIZE];
};
bool pace_cooling_pair(size_t index, CoolingPair* pair);

// Upgrade: each pair with its sends, queue and cool-down as records of the handover,
// and one such record read back once the clients are restored; its queue's
// connects go out through go.
struct HandoverWriter;
void handover_write_pace(HandoverWriter* writer);
bool handover_read_pace(FieldIn payload, bool keep, PacedConnect go);

// Connects waiting in the queues now, and pairs cooling down.
size_t pace_connects_waiting();
size_t pace_pairs_cooling();
// Pairs held now (tests).
size_t pace_pairs_held();
// Forgets every pair and watch (tests, a fresh start).
void pace_reset();
