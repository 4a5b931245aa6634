// SPDX-License-Identifier: MIT
// Records of clients before and after linking, and their two lists.
#pragma once
#include "core/event_loop.h"
#include "core/halves.h"
#include "core/lookups.h"
#include "core/password_checks.h"
#include "util/line_buffer.h"

#include <cstdint>

constexpr int TEXT_FIELD_SIZE = 256;

enum ConnectionKind : uint8_t { CONNECTION_CLIENT, CONNECTION_LINK };

// What both records begin with: the two halves, and what the one close needs. A
// record closed in a turn keeps its memory until the turn ends, so that nothing
// up the call chain has to be told it is gone.
struct Connection {
    ConnectionKind kind;
    bool closing;
    Half client;
    Half server; // an unlinked client's only while its connect is under way
};

// Where an unlinked client stands. Only a registering client's socket is read:
// while it waits for a name, a connect or the end of its tarpit, its later lines
// wait in the kernel or in `unread`.
enum ClientState : uint8_t {
    CLIENT_NAMING,            // reverse lookup of its address
    CLIENT_HANDSHAKING,       // TLS with a client of the TLS port
    CLIENT_REGISTERING,       // reading lines
    CLIENT_CHECKING_VHOST,    // VIP's lookup
    CLIENT_RESOLVING,         // CONN's vhost or server name
    CLIENT_CONNECTING,        // CONN's connect, and its TLS handshake
    CLIENT_TARPITTED,         // after a wrong password, until its next line may be read
    CLIENT_NEGOTIATING,       // linked to a server that is read until its 001 (see ServerPhase)
    CLIENT_LISTING,           // a listing goes out as the socket drains
    CLIENT_CHECKING_PASSWORD, // a hashed PASS or MAIN, while the checking thread has it
};

// IRCv3 allows 8191 bytes of tags before a 512-byte line.
constexpr int SERVER_LINE_LIMIT = 8704;
constexpr int SERVER_CAPS_SIZE = 4096;

// A client that negotiated, linking: the server's lines are read until its 001,
// then the client's record becomes a link.
struct ServerPhase {
    bool login_pending; // SASL asked for: lines wait for its outcome, under the connect deadline
    bool broken;        // a send to the server failed
    bool listed;        // a CAP LS reply was seen
    uint8_t step;       // the protocol's: which answer of the server it waits for
    Timer welcome;      // no 001 in time: transparent, nothing announced
    int32_t length;     // of the line being read
    int32_t caps_length;
    int32_t held_length; // lines that wait for the login's outcome
    int32_t held_capacity;
    char* held;
    char caps[SERVER_CAPS_SIZE]; // the server's capabilities, space-separated, with values
    char line[SERVER_LINE_LIMIT];
};

struct ClientConn;
// Fills text with the next whole lines of a listing, at most capacity bytes (room
// for a notice at least); 0 when the listing is over.
using ListingLines = int (*)(ClientConn* client, char* text, int capacity);

// A place in the link list that outlives the link it stands at: the serial of the
// next link to give, found again by its socket, and the last link it covers (the
// one appended last when it started).
struct LinkCursor {
    uint64_t next;
    uint64_t last;
    int socket;
};

// What a command in flight asked for, kept while its lookup or connect runs:
// the line it came in is gone by then.
struct PendingCommand {
    char text[1024];     // token 1 as typed: the server, or VIP's name
    char password[1024]; // CONN's server password (token 3)
    bool has_password;
    bool tls; // the port began with a plus
    unsigned port;
};

struct ClientConn {
    Connection conn; // first: the record is found from its connection
    ClientConn* next;
    ClientConn* previous;
    // The client protocol's: its size is the protocol's, its memory follows the
    // record's, and core reaches it only through the protocol's table.
    void* session;
    char vhost[TEXT_FIELD_SIZE];
    char peer_host[TEXT_FIELD_SIZE];
    LineBuffer input;

    ClientState state;
    Task resume;             // goes on with held lines once an operation has ended
    Lookup lookup;           // the one lookup in flight
    Timer deadline;          // of the naming, the connect or the TLS handshake in flight
    PendingCommand* command; // what a command waiting for its lookup or connect asked for
    PendingBytes* unread;    // bytes received after the line that started an operation
    bool overflowed;         // a TLS client let more notices pile up than a buffer: it goes
    bool tarpit_due;         // a wrong password: the lines after this one wait
    Timer tarpit;
    Timer registration;        // the deadline for NICK, USER and PASS, from admission
    bool counted_unregistered; // held against its address's cap until it links
    ServerPhase* phase;        // while CLIENT_NEGOTIATING
    ListingLines listing;      // while CLIENT_LISTING: makes the next lines
    LinkCursor cursor;         // where a listing of the links stands
    // The one hashed password check in flight.
    PasswordWait password_check;
    bool counted_handshake; // a TLS handshake in flight, held against its bounds
    // Under pressure a client that never sent a line may go once silent long enough.
    int64_t heard_at; // admission, or its last bytes
    bool sent_line;
};

// A link whose client negotiated capabilities: the server's CAP LS and NEW lines
// pass the protocol's filter (ClientProtocol::filter_server_bytes), which keeps
// here where the stream stands within a line, and holds the start of a line until
// it knows whether the line goes whole.
struct ServerLineFilter {
    bool active;
    uint8_t state;
    uint8_t matched;
    uint16_t flags;
    uint8_t name_length;
    uint8_t spaces;
    char name[10];
    PendingBytes* held;
};
// What the filter keeps back: a read leaves room for it, so that what the filter
// gives of one read fits one chunk.
inline int server_filter_backlog(const ServerLineFilter* filter) {
    return (filter->held != nullptr ? filter->held->length : 0) + filter->spaces +
           filter->name_length;
}

struct RelayLink {
    Connection conn; // first: the record is found from its connection
    RelayLink* next;
    RelayLink* previous;
    char nick[TEXT_FIELD_SIZE];
    char host[TEXT_FIELD_SIZE];
    uint64_t serial; // in order of creation, never reused
    ServerLineFilter filter;
};

inline ClientConn* client_of(Connection* connection) {
    return reinterpret_cast<ClientConn*>(connection);
}
inline RelayLink* link_of(Connection* connection) {
    return reinterpret_cast<RelayLink*>(connection);
}
// The record a watch, timer, task or lookup names as its owner: the connection
// every record begins with.
inline Connection* owner_connection(void* owner) { return static_cast<Connection*>(owner); }
inline ClientConn* owner_client(void* owner) { return client_of(owner_connection(owner)); }
inline RelayLink* owner_link(void* owner) { return link_of(owner_connection(owner)); }
// The sockets of a record, as BWHO and BKILL name them.
inline int client_socket(const ClientConn* client) { return half_socket(&client->conn.client); }
inline int link_client_socket(const RelayLink* link) { return half_socket(&link->conn.client); }
inline int link_server_socket(const RelayLink* link) { return half_socket(&link->conn.server); }

// List heads: their next is the first record, and their previous the last.
extern ClientConn ClientList;
extern RelayLink LinkList;

// A new zero-filled record at the tail, or nullptr when memory is exhausted. A
// client's carries a zero-filled session of the protocol in use.
ClientConn* append_client(ClientConn* head);
RelayLink* append_link(RelayLink* head);
// Takes the record out of the loop (its timers, task, lookup and password check
// too) and out of its list; it is freed once the turn ends. Its sockets are the
// caller's. What is held for it above (core/teardown.h: retire_connection) must be
// let go of first.
void unlist_connection(Connection* connection);
// Room each new client record keeps after it for the protocol's session.
extern size_t client_session_size;
// The link that holds the socket, by either of its halves, or nullptr.
RelayLink* find_link(int socket);
// From the first link to the last one now.
void link_cursor_start(LinkCursor* cursor);
// The link the cursor stands at: the first still open from its place, or nullptr
// once it is past its last.
RelayLink* link_cursor_link(LinkCursor* cursor);
// On past the link it stands at.
void link_cursor_advance(LinkCursor* cursor);
// The other socket of the link that holds this one, or NO_SOCKET.
int partner_socket(int socket);
// Kept as records come and go, so that admission need not walk the lists.
unsigned users_held();
// Frees the records retired so far: an end-of-turn hook of the loop from the first
// record retired on.
void free_retired_records();

// Test hook: when set, the append operations fail as if memory were exhausted.
extern bool lists_fail_allocations;
