// Client line intake, the command table and the handler contract.
#pragma once
#include "core/lists.h"

#include <cstdint>

enum ClientFlags : uint32_t {
    CF_REALNAME = 0x01,
    CF_USER = 0x02,
    CF_AUTHED = 0x04,
    CF_NICK = 0x08,
    CF_SUPERVISOR = 0x10,
    CF_READY = 0x20,
    CF_AUTOCONN = 0x40,
};

constexpr int MAX_LINE_TOKENS = 101;

// After a wrong PASS or MAIN the client's next line is read no sooner than this:
// about one guess a second per connection.
constexpr int TARPIT_MS = 1000;
// The pause in force; tests shorten it.
extern int tarpit_ms;

// A client that has not registered (NICK, USER and, when required, PASS) this long
// after it connected is closed, so that silent sockets cannot hold the user limit.
// A registered client, linked or not, stays as long as it likes.
constexpr int REGISTRATION_DEADLINE_MS = 120000;
// The deadline in force; tests shorten it.
extern int registration_deadline_ms;

// How a handler ends. An early end skips the completion step; a normal end runs it;
// CLIENT_CONSUMED means the ClientConn no longer exists. A handler that started a
// lookup or a connect ends waiting: the completion step, and the client's further
// lines, follow once the operation has ended (finish_operation).
constexpr int HANDLER_EARLY = 0;
constexpr int HANDLER_DONE = 1;
constexpr int CLIENT_CONSUMED = 100;
constexpr int CLIENT_WAITING = 101;
constexpr int HANDLER_WAITING = CLIENT_WAITING;

// What a command in flight asked for, kept while its lookup or connect runs:
// the line it came in is gone by then.
struct PendingCommand {
    char text[1024];     // token 1 as typed: the server, or VIP's name
    char password[1024]; // CONN's server password (token 3)
    bool has_password;
    bool tls; // the port began with a plus
    unsigned port;
};

using CommandHandler = int (*)(ClientConn* client, int count, char** tokens);

struct CommandEntry {
    const char* word;
    CommandHandler handler;
};

// The eleven words in their fixed order, closed by an empty entry.
extern const CommandEntry command_table[];

// A notice to the client, framed with its nickname as stored.
void send_notice(ClientConn* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends a line to the client without waiting; through its TLS session if it has one.
void client_send(ClientConn* client, const char* text, int length);
// Sends what a TLS client's session could not take before; false when it failed.
bool flush_outbox(ClientConn* client);

// The realname that replaces the client's own in the user line sent upstream.
extern const char proxy_realname[];

void line_buffer_reset(LineBuffer* buffer);
int line_buffer_push(LineBuffer* buffer, char byte);
int line_buffer_pop(LineBuffer* buffer, char* out);
int line_buffer_drain(LineBuffer* buffer, char* text);

// The client's socket handler: one receive of its lines per turn.
void client_ready(Watch* watch);
// A record made without admission (tests) starts reading its lines.
void client_start_reading(ClientConn* client);
// What the client's socket waits for in its state.
uint32_t client_interest(const ClientConn* client);
// An operation has ended and sent its notices: the completion step, then held lines.
void finish_operation(ClientConn* client);
// A wrong password: once its handler and the completion step are done, the client's
// further lines wait out the tarpit. Its reply and log line are not held up.
void tarpit_client(ClientConn* client);
int split_client_line(ClientConn* client);
// The command that token 0 selects, or -1.
int find_command(const char* word);
int handle_client_command(ClientConn* client, int count, char** tokens);
int complete_registration(ClientConn* client);

// Capability negotiation: answered as a server that offers none.
bool is_cap_command(const char* word);
void handle_cap(ClientConn* client, int count, char** tokens);

int handle_nick(ClientConn* client, int count, char** tokens);
int handle_pass(ClientConn* client, int count, char** tokens);
int handle_user(ClientConn* client, int count, char** tokens);
int handle_main(ClientConn* client, int count, char** tokens);
int handle_vip(ClientConn* client, int count, char** tokens);
int handle_conn(ClientConn* client, int count, char** tokens);
int handle_bwho(ClientConn* client, int count, char** tokens);
int handle_bkill(ClientConn* client, int count, char** tokens);
int handle_vdf(ClientConn* client, int count, char** tokens);
int handle_vn(ClientConn* client, int count, char** tokens);
int handle_die(ClientConn* client, int count, char** tokens);
