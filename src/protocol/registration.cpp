// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "core/failed_logins.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/notice.h"
#include "util/secrets.h"
#include "util/tokens.h"

#include <cstring>

const char proxy_realname[] = ":Relayed by QEL";

static bool has_flag(const ClientConn* client, uint32_t flag) {
    return (session_of(client)->flags & flag) != 0;
}

HandlerEnd handle_nick(ClientConn* client, int, char** tokens) {
    ClientSession* session = session_of(client);
    copy_bounded(session->nick, tokens[1], sizeof session->nick);
    session->flags |= CF_NICK;
    if (!has_flag(client, CF_AUTHED)) send_notice(client, "You need to say /quote PASS <password>");
    return HANDLER_DONE;
}

constexpr int PASS_ARGUMENT_AT = 5; // after "CONN:"

// "CONN:" and the argument, cut at colons into CONN, password, server, port, server
// password. The scratch is wiped first, so that the argument ends at its last byte
// that is not a NUL.
static void split_pass_argument(ClientConn* client, const char* argument) {
    ClientSession* session = session_of(client);
    explicit_bzero(session->pass_scratch, sizeof session->pass_scratch);
    copy_bounded(session->pass_scratch, "CONN:", sizeof session->pass_scratch);
    append_bounded(session->pass_scratch, argument, sizeof session->pass_scratch);
    session->auto_argc =
        split_tokens(session->pass_scratch, ":", session->auto_argv, AUTO_CONN_TOKENS);
}

// The argument with its colons back: split_tokens made a NUL of the one after each token.
static bool is_pass_argument(const ClientConn* client, const char* password, int length) {
    const char* argument = session_of(client)->pass_scratch + PASS_ARGUMENT_AT;
    int end = static_cast<int>(sizeof session_of(client)->pass_scratch) - PASS_ARGUMENT_AT;
    while (end > 0 && argument[end - 1] == '\0')
        --end;
    if (length != end) return false;
    for (int i = 0; i < length; ++i)
        if (password[i] != argument[i] && !(password[i] == ':' && argument[i] == '\0'))
            return false;
    return true;
}

bool is_proxy_password(const ClientConn* client, const char* password, int length) {
    if (session_of(client)->pass_scratch[0] == '\0' || length <= 0) return false;
    const char* piece = session_of(client)->pass_scratch + PASS_ARGUMENT_AT;
    while (*piece == ':')
        ++piece;
    bool same_piece = strlen(piece) == static_cast<size_t>(length) &&
                      memcmp(piece, password, static_cast<size_t>(length)) == 0;
    return same_piece || is_pass_argument(client, password, length);
}

// Every failure counts against the address, the third of a connection too. An
// answer of a full check queue is given as a failure's, but not counted.
static HandlerEnd refuse_password(ClientConn* client, bool counted = true) {
    if (counted && ++session_of(client)->failed_passes > 2) {
        login_failed(&client->conn.client.address, LOGIN_PASS);
        close_connection(&client->conn, CLOSE_WRONG_PASSWORDS);
        return CLIENT_CONSUMED;
    }
    if (counted) {
        format_bounded(log_buffer, sizeof log_buffer, "Failed pass from %s", client->peer_host);
        log_event(proxy_config, log_buffer);
        login_failed(&client->conn.client.address, LOGIN_PASS);
    }
    if (has_flag(client, CF_NICK)) send_notice(client, "Failed Pass!!");
    tarpit_client(client);
    return HANDLER_DONE;
}

static HandlerEnd accept_password(ClientConn* client) {
    ClientSession* session = session_of(client);
    session->flags |= CF_AUTHED;
    login_succeeded(&client->conn.client.address, LOGIN_PASS);
    if (has_flag(client, CF_NICK)) send_notice(client, "Wecome to QEL, the irc proxy");
    if (session->auto_argc > 2) session->flags |= CF_AUTOCONN;
    return HANDLER_DONE;
}

void check_hashed(ClientConn* client, const char* word, const char* argument, const char* given,
                  const char* stored, PasswordCheckDone done) {
    char asked[LINE_BUFFER_SIZE + 8];
    format_bounded(asked, sizeof asked, "%s %s", word, argument);
    client_check_password(client, asked, given, stored, done);
    explicit_bzero(asked, sizeof asked);
}

// The hash's verdict, as if the PASS line had just been handled; then its later lines.
static void pass_checked(void* owner, PasswordVerdict verdict) {
    ClientConn* client = owner_client(owner);
    if (verdict == PASSWORD_RIGHT)
        accept_password(client);
    else if (refuse_password(client, verdict == PASSWORD_WRONG) == CLIENT_CONSUMED)
        return;
    finish_operation(client);
}

HandlerEnd handle_pass(ClientConn* client, int, char** tokens) {
    ClientSession* session = session_of(client);
    if (has_flag(client, CF_AUTHED)) return HANDLER_DONE;
    split_pass_argument(client, tokens[1]);
    drop_payload_of_proxy_password(client);
    // Only colons: there is no password to compare, which counts as a wrong one.
    if (session->auto_argc < 2) {
        session->auto_argc = 0;
        return refuse_password(client);
    }
    const char* password = session->auto_argv[1];
    for (int i = 1; i + 1 < session->auto_argc; ++i)
        session->auto_argv[i] = session->auto_argv[i + 1];
    session->auto_argv[--session->auto_argc] = nullptr;
    const char* stored = proxy_config->client_password;
    if (is_password_hash(stored)) {
        check_hashed(client, "PASS", tokens[1], password, stored, pass_checked);
        return HANDLER_WAITING;
    }
    if (!password_matches(password, stored)) return refuse_password(client);
    return accept_password(client);
}

HandlerEnd handle_user(ClientConn* client, int count, char** tokens) {
    ClientSession* session = session_of(client);
    copy_bounded(session->user_line, tokens[1], sizeof session->user_line);
    for (int i = 2; i <= 3; ++i) {
        append_bounded(session->user_line, " ", sizeof session->user_line);
        append_bounded(session->user_line, tokens[i], sizeof session->user_line);
    }
    // Every USER line builds the whole line afresh, so a later one keeps the realname.
    for (int i = 4; i < count; ++i) {
        append_bounded(session->user_line, " ", sizeof session->user_line);
        if (i == 4) append_bounded(session->user_line, proxy_realname, sizeof session->user_line);
    }
    session->flags |= CF_REALNAME | CF_USER;
    return HANDLER_DONE;
}

HandlerEnd complete_registration(ClientConn* client) {
    ClientSession* session = session_of(client);
    const uint32_t needed = CF_NICK | CF_USER | CF_AUTHED;
    if ((session->flags & needed) != needed || has_flag(client, CF_READY)) return HANDLER_EARLY;
    // A client that began capability negotiation registers at its CAP END.
    if (session->caps & CAPS_HOLDING) return HANDLER_EARLY;
    session->flags |= CF_READY;
    abort_sasl_exchange(client);
    client_registered(client);
    if (has_flag(client, CF_AUTOCONN))
        return handle_client_command(client, session->auto_argc, session->auto_argv);
    send_notice(client, "Level two, lets connect to something real now");
    send_notice(client, "type /quote conn [server] <port> <pass> to connect");
    return HANDLER_EARLY;
}

void start_registration(ClientConn* client) {
    if (proxy_config->password_required == 0) session_of(client)->flags |= CF_AUTHED;
}

void registration_after_operation(ClientConn* client) { complete_registration(client); }
