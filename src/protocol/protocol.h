// SPDX-License-Identifier: MIT
// The client protocol: the command table, the handler contract, registration and
// the notices. Core hands it each complete line of an unlinked client.
#pragma once
#include "core/client_protocol.h"
#include "core/lists.h"
#include "protocol/session.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int MAX_LINE_TOKENS = 101;

// How a handler ends. An early end skips the completion step; a normal end runs it;
// CLIENT_CONSUMED means the client is closed. A handler that started a lookup or a
// connect ends waiting: the completion step, and the client's further lines, follow
// once the operation has ended.
enum HandlerEnd {
    HANDLER_EARLY = 0,
    HANDLER_DONE = 1,
    HANDLER_WAITING = 2,
    CLIENT_CONSUMED = 100,
};

using CommandHandler = HandlerEnd (*)(ClientConn* client, int count, char** tokens);

// What a command needs of the client before its handler runs.
enum CommandNeeds : uint8_t {
    NEEDS_NOTHING,
    NEEDS_REGISTERED, // CF_READY
    NEEDS_SUPERVISOR, // CF_SUPERVISOR
};
// How token 0 selects a command: any prefix of its word, or the word whole.
enum CommandMatch : uint8_t { MATCH_PREFIX, MATCH_WORD };

// Dispatch checks the fewest tokens (the word included) and the needs once; the
// handler holds only its own logic.
struct CommandEntry {
    const char* word;
    CommandHandler handler;
    int fewest;
    CommandNeeds needs;
    CommandMatch match;
};

// The commands in their fixed order, closed by an empty entry.
extern const CommandEntry command_table[];

// What core calls: start-up hands it over with use_protocol.
extern const ClientProtocol client_line_protocol;

// A notice to the client, framed with its nickname as stored.
void send_notice(ClientConn* client, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The realname that replaces the client's own in the user line sent upstream.
extern const char proxy_realname[];

// Cuts line_text into tokens and dispatches them.
HandlerEnd split_client_line(ClientConn* client);
// The command that token 0 selects, or -1.
int find_command(const char* word);
HandlerEnd handle_client_command(ClientConn* client, int count, char** tokens);
HandlerEnd complete_registration(ClientConn* client);
// A hashed password goes to the checking thread; the line "<word> <argument>" is
// what an upgrade hands over to be read again while the check runs.
void check_hashed(ClientConn* client, const char* word, const char* argument, const char* given,
                  const char* stored, PasswordCheckDone done);

// The client protocol's answers to core (see core/client_protocol.h).
void start_registration(ClientConn* client);
void take_client_line(ClientConn* client);
void registration_after_operation(ClientConn* client);
void report_connect_failure(ClientConn* client, const ConnectFailure* failure);
void report_connect_waiting(ClientConn* client, const char* server, int seconds);
// A moment as hh:mm in local time.
void format_clock(time_t moment, char* text, size_t capacity);
void announce_link(ClientConn* client);
int registration_replay(const ClientConn* client, char* lines, int capacity);
const char* refusal_line(AddressVerdict verdict);
void vhost_checked(void* owner, const Lookup* lookup);

// A line as the proxy's server speaks it: its prefix, the text, one line feed.
void send_server_reply(ClientConn* client, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The client's nickname in replies, "*" before it has one.
const char* reply_target(const ClientConn* client);

// Capability negotiation before linking: cap-notify and sasl are offered. CAP END
// ends with a normal end, so that the completion step runs.
HandlerEnd handle_cap(ClientConn* client, int count, char** tokens);
bool same_word(const char* a, const char* b);
// The proxy's table of capabilities: the row of a name (length bytes), or -1; its
// name; the bit of a name in ClientSession::held_caps, 0 when it is not offered.
int offered_cap(const char* name, size_t length);
const char* offered_cap_name(int row);
uint32_t cap_bit(const char* name);
// The rows offered to the client; whether it can be told of changes (302 or
// cap-notify), and so hears of NEW and DEL.
uint32_t caps_offered_to(const ClientConn* client);
bool hears_of_changes(const ClientConn* client);
// Whether the capability name (length bytes) is a server's STS policy, which no
// client is told of: sts and draft/sts, exactly.
bool is_sts_name(const char* name, size_t length);

// SASL PLAIN before linking: the credentials are kept for the server. An
// AUTHENTICATE parameter, and each chunk of a payload, is at most SASL_CHUNK long.
constexpr int SASL_CHUNK = 400;
HandlerEnd handle_authenticate(ClientConn* client, int count, char** tokens);
void forget_credentials(ClientConn* client);
// A payload still arriving is given up: 906, and nothing is kept.
void abort_sasl_exchange(ClientConn* client);
// A kept payload whose password is the client's PASS to the proxy goes: 904.
void drop_payload_of_proxy_password(ClientConn* client);
// Whether the password is the password piece of the client's PASS, or its whole
// argument.
bool is_proxy_password(const ClientConn* client, const char* password, int length);

// The server's side of the negotiation at linking (see ClientProtocol).
LinkPhase link_phase(const ClientConn* client);
ServerLineVerdict take_server_line(ClientConn* client, const char* line, int length,
                                   ConnectFailure* failure);
void announce_capabilities(ClientConn* client, const char* line, int length);
// After the 001: sts and draft/sts taken out of the server's CAP LS and NEW lines.
int filter_server_bytes(ServerLineFilter* filter, const char* bytes, int length, char* out);

HandlerEnd handle_nick(ClientConn* client, int count, char** tokens);
HandlerEnd handle_pass(ClientConn* client, int count, char** tokens);
HandlerEnd handle_user(ClientConn* client, int count, char** tokens);
HandlerEnd handle_main(ClientConn* client, int count, char** tokens);
HandlerEnd handle_vip(ClientConn* client, int count, char** tokens);
HandlerEnd handle_conn(ClientConn* client, int count, char** tokens);
HandlerEnd handle_bwho(ClientConn* client, int count, char** tokens);
HandlerEnd handle_bkill(ClientConn* client, int count, char** tokens);
HandlerEnd handle_vdf(ClientConn* client, int count, char** tokens);
HandlerEnd handle_vn(ClientConn* client, int count, char** tokens);
HandlerEnd handle_die(ClientConn* client, int count, char** tokens);
