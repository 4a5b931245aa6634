// Records of clients before and after linking, and their two lists.
#pragma once
#include "core/event_loop.h"
#include "core/lookups.h"
#include "util/tls.h"

#include <cstdint>

constexpr int TEXT_FIELD_SIZE = 256;
constexpr int LINE_BUFFER_SIZE = 1024;
constexpr int RELAY_CHUNK = 1024;
constexpr int AUTO_CONN_TOKENS = 5;

struct LineBuffer {
    int32_t read_pos;
    int32_t length;
    char data[LINE_BUFFER_SIZE];
};

// Bytes of one receive that their destination could not take yet. Allocated only
// while a peer is slow; while any are held, that direction's source is not read.
struct PendingBytes {
    int32_t offset;
    int32_t length;
    Timer stall; // held bytes that make no progress for this long end the link
    char data[RELAY_CHUNK];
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
};

struct PendingCommand; // owned by the record while it waits

struct ClientConn {
    ClientConn* next;
    char user_line[TEXT_FIELD_SIZE];
    char nick[TEXT_FIELD_SIZE];
    char vhost[TEXT_FIELD_SIZE];
    char peer_host[TEXT_FIELD_SIZE];
    uint32_t flags;
    int32_t socket;
    int32_t failed_passes;
    LineBuffer input;
    int32_t auto_argc;
    char* auto_argv[AUTO_CONN_TOKENS];
    char pass_scratch[1024];

    ClientState state;
    NetAddress address;    // the client's, as it connected
    Watch watch;           // the client's socket
    Task resume;           // goes on with held lines once an operation has ended
    Lookup lookup;         // the one lookup in flight
    int32_t server_socket; // the socket of a connect in flight, else NO_SOCKET
    Watch server_watch;
    Timer deadline;          // of the connect in flight
    PendingCommand* command; // what a command waiting for its lookup or connect asked for
    PendingBytes* unread;    // bytes received after the line that started an operation
    TlsSession* tls;         // a client of the TLS port
    PendingBytes* outbox;    // what its TLS session could not take yet
    bool overflowed;         // more than that: the client goes
    TlsSession* server_tls;  // the TLS connect in flight
    bool tarpit_due;         // a wrong password: the lines after this one wait
    Timer tarpit;
    Timer registration;        // the deadline for NICK, USER and PASS, from admission
    bool counted_unregistered; // held against its address's cap until it registers
};

struct RelayLink {
    RelayLink* next;
    char nick[TEXT_FIELD_SIZE];
    char host[TEXT_FIELD_SIZE];
    int32_t client_socket;
    int32_t server_socket;
    PendingBytes* to_server;
    PendingBytes* to_client;
    Watch client_watch;
    Watch server_watch;
    TlsSession* client_tls;
    TlsSession* server_tls;
};

// List heads: only their next is used.
extern ClientConn ClientList;
extern RelayLink LinkList;

ClientConn* append_client(ClientConn* head);
RelayLink* append_link(RelayLink* head);
// Unlink and free the record, with what it owns; its sockets are the caller's.
bool remove_client(ClientConn* head, int socket);
bool remove_link(RelayLink* head, int socket);
RelayLink* find_link(RelayLink* first, int socket);
int partner_socket(RelayLink* first, int socket);
unsigned count_users(const ClientConn* first, const RelayLink* first_link);
// Kept as records come and go, so that admission need not walk the lists.
unsigned users_held();
void free_client_list(ClientConn* first);
void free_link_list(RelayLink* first);
void free_all_connections();

// Test hook: when set, the append operations fail as if memory were exhausted.
extern bool lists_fail_allocations;
