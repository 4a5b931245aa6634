// Records of clients before and after linking, and their two lists.
#pragma once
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
};

// Bytes of one receive that the destination could not take yet; while any are
// held, that direction's source is not read.
struct PendingBytes {
    int32_t offset;
    int32_t length;
    char data[RELAY_CHUNK];
};

struct RelayLink {
    RelayLink* next;
    char nick[TEXT_FIELD_SIZE];
    char host[TEXT_FIELD_SIZE];
    int32_t client_socket;
    int32_t server_socket;
    PendingBytes to_server;
    PendingBytes to_client;
};

// List heads: only their next is used.
extern ClientConn ClientList;
extern RelayLink LinkList;

ClientConn* append_client(ClientConn* head);
RelayLink* append_link(RelayLink* head);
bool remove_client(ClientConn* head, int socket);
bool remove_link(RelayLink* head, int socket);
RelayLink* find_link(RelayLink* first, int socket);
int partner_socket(RelayLink* first, int socket);
unsigned count_users(const ClientConn* first, const RelayLink* first_link);
void free_client_list(ClientConn* first);
void free_link_list(RelayLink* first);
void free_all_connections();

// Test hook: when set, the append operations fail as if memory were exhausted.
extern bool lists_fail_allocations;
