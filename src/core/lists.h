// Records of clients before and after linking, and their two lists.
#pragma once
#include "core/event_loop.h"
#include "core/halves.h"
#include "core/lookups.h"
#include "core/password_checks.h"
#include "util/line_buffer.h"

#include <cstdint>

constexpr int TEXT_FIELD_SIZE = 256;
constexpr int AUTO_CONN_TOKENS = 5;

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
    CLIENT_NAMING,         // reverse lookup of its address
    CLIENT_HANDSHAKING,    // TLS with a client of the TLS port
    CLIENT_REGISTERING,    // reading lines
    CLIENT_CHECKING_VHOST, // VIP's lookup
    CLIENT_RESOLVING,      // CONN's vhost or server name
    CLIENT_CONNECTING,     // CONN's connect, and its TLS handshake
    CLIENT_TARPITTED,      // after a wrong password, until its next line may be read
    // A hashed PASS or MAIN, while the checking thread has it.
    CLIENT_CHECKING_PASSWORD,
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
    char user_line[TEXT_FIELD_SIZE];
    char nick[TEXT_FIELD_SIZE];
    char vhost[TEXT_FIELD_SIZE];
    char peer_host[TEXT_FIELD_SIZE];
    uint32_t flags;
    int32_t failed_passes;
    LineBuffer input;
    int32_t auto_argc;
    char* auto_argv[AUTO_CONN_TOKENS];
    char pass_scratch[1024];

    ClientState state;
    Task resume;             // goes on with held lines once an operation has ended
    Lookup lookup;           // the one lookup in flight
    Timer deadline;          // of the connect or TLS handshake in flight
    PendingCommand* command; // what a command waiting for its lookup or connect asked for
    PendingBytes* unread;    // bytes received after the line that started an operation
    bool overflowed;         // a TLS client let more notices pile up than a buffer: it goes
    bool tarpit_due;         // a wrong password: the lines after this one wait
    Timer tarpit;
    Timer registration;        // the deadline for NICK, USER and PASS, from admission
    bool counted_unregistered; // held against its address's cap until it links
    // The one hashed password check in flight.
    PasswordWait password_check;
    bool counted_handshake; // a TLS handshake in flight, held against its bounds
};

struct RelayLink {
    Connection conn; // first: the record is found from its connection
    RelayLink* next;
    RelayLink* previous;
    char nick[TEXT_FIELD_SIZE];
    char host[TEXT_FIELD_SIZE];
};

inline ClientConn* client_of(Connection* connection) {
    return reinterpret_cast<ClientConn*>(connection);
}
inline RelayLink* link_of(Connection* connection) {
    return reinterpret_cast<RelayLink*>(connection);
}
// The sockets of a record, as BWHO and BKILL name them.
inline int client_socket(const ClientConn* client) { return half_socket(&client->conn.client); }
inline int link_client_socket(const RelayLink* link) { return half_socket(&link->conn.client); }
inline int link_server_socket(const RelayLink* link) { return half_socket(&link->conn.server); }

// List heads: their next is the first record, and their previous the last.
extern ClientConn ClientList;
extern RelayLink LinkList;

// A new zero-filled record at the tail, or nullptr when memory is exhausted.
ClientConn* append_client(ClientConn* head);
RelayLink* append_link(RelayLink* head);
// Unlinks the record that holds the socket; it is freed once the turn ends. Its
// sockets are the caller's. False when no record holds it.
bool remove_client(ClientConn* head, int socket);
bool remove_link(RelayLink* head, int socket);
// Unlinks the record; it is freed once the turn ends.
void retire_connection(Connection* connection);
RelayLink* find_link(RelayLink* first, int socket);
int partner_socket(RelayLink* first, int socket);
// Kept as records come and go, so that admission need not walk the lists.
unsigned users_held();
void free_client_list(ClientConn* first);
void free_link_list(RelayLink* first);
void free_all_connections();
// Frees the records retired so far: the loop calls it at the end of each turn.
void free_retired_records();

// Test hook: when set, the append operations fail as if memory were exhausted.
extern bool lists_fail_allocations;
