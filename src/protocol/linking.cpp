// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "core/connector.h"
#include "core/failure_texts.h"
#include "settings/config.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/readable_text.h"
#include "util/tokens.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Turns a client's CONN line into a connect and tells the client how it goes. The handler fills a
// PendingCommand and hangs it on the client, where the registration replay and some failure
// notices read it back. Replay lines are added whole or not at all: one that would pass the
// capacity leaves the used length unchanged.
static int append_line(char* lines, int used, int capacity, const char* format,
                       const char* argument) {
    int length = format_bounded(notice_buffer, sizeof notice_buffer, format, argument);
    if (used + length > capacity) return used;
    memcpy(lines + used, notice_buffer, static_cast<size_t>(length));
    return used + length;
}

// Each line is cut at the shared buffer's size, as each was sent on its own.
int registration_replay(const ClientConn* client, char* lines, int capacity) {
    const PendingCommand* command = client->command;
    int used = 0;
    // The server's capabilities are asked for before it can register the client;
    // under 302 only for a client that can hear of their changes.
    if (link_phase(client) != LINK_DIRECT)
        used = append_line(lines, used, capacity, "%s\n",
                           hears_of_changes(client) ? "CAP LS 302" : "CAP LS");
    // PASS has to reach the server ahead of NICK and USER, which complete a registration.
    if (command->has_password)
        used = append_line(lines, used, capacity, "PASS :%s\n", command->password);
    used = append_line(lines, used, capacity, "NICK %s\n", session_of(client)->nick);
    return append_line(lines, used, capacity, "USER %s\n", session_of(client)->user_line);
}

void announce_link(ClientConn* client) { send_notice(client, "Suceeded connection"); }

void format_clock(time_t moment, char* text, size_t capacity) {
    struct tm local;
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, hence the "?"
    // in its place.
    if (localtime_r(&moment, &local) == nullptr || strftime(text, capacity, "%H:%M", &local) == 0)
        copy_bounded(text, "?", capacity);
}

static void report_cooling(ClientConn* client, const ConnectFailure* failure) {
    const char* server = failure->server != nullptr ? failure->server : client->command->text;
    // Whole minutes, rounded down: a refusal 119 seconds old is shown as 1 min.
    long minutes = static_cast<long>(time(nullptr) - failure->refused_at) / 60;
    // Four times the size of the stored reason leaves up to four characters for each of its bytes
    // once made readable.
    char until[16], reason[4 * sizeof failure->reason];
    format_clock(failure->retry_after, until, sizeof until);
    int written = 0;
    make_readable(failure->reason, static_cast<int>(strlen(failure->reason)), reason, sizeof reason,
                  &written);
    send_notice(client,
                "Failed Connection (%s refused this address %li min ago: %s; try again after %s "
                "or choose another vhost with VIP)",
                server, minutes, reason, until);
}

void report_connect_waiting(ClientConn* client, const char* server, int seconds) {
    send_notice(client, "Waiting %i s before connecting: %s limits connects from this address",
                seconds, server);
}

static void report_queue_full(ClientConn* client) {
    send_notice(client,
                "Failed Connection (%s: too many connects wait from this address; try again "
                "later or choose another vhost with VIP)",
                client->command->text);
}

// A failed login is remembered, its payload being gone: the next CONN is told.
void report_connect_failure(ClientConn* client, const ConnectFailure* failure) {
    UpstreamFailure kind = failure->kind;
    if (kind == UPSTREAM_LOGIN_FAILED || kind == UPSTREAM_LOGIN_UNANSWERED)
        session_of(client)->caps |= CAPS_LOGIN_FAILED;
    // Cooling and a full queue have notices with details of their own, so they return before the
    // general text of failure_text is used.
    if (kind == UPSTREAM_COOLING) {
        report_cooling(client, failure);
        return;
    }
    if (kind == UPSTREAM_QUEUE_FULL) {
        report_queue_full(client);
        return;
    }
    send_notice(client, failure_text(kind)->notice, failure_detail(failure));
    if (kind == UPSTREAM_TLS_FAILED && failure->fingerprint[0] != '\0')
        send_notice(client, "Server certificate SHA-256 fingerprint: %s", failure->fingerprint);
}

// Skips spaces and the control characters from tab to carriage return, so a tab followed by
// "+6697" still yields the plus. An empty text yields NUL.
static char first_visible(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    return *text;
}

// Reached from a typed CONN line or from complete_registration with the pieces of the PASS
// argument; both give server, port and password as tokens 1 to 3. Dispatch has already checked
// that the server is there.
HandlerEnd handle_conn(ClientConn* client, int count, char** tokens) {
    ClientSession* session = session_of(client);
    // An automatic connect is tried once. With both flags cleared, the completion step after a
    // failed connect registers the client again and, instead of repeating the connect, sends the
    // hints for typing conn.
    if (session->flags & CF_AUTOCONN) session->flags &= ~uint32_t(CF_AUTOCONN | CF_READY);
    int port = count > 2 ? parse_number_unwrapped(tokens[2]) : int(proxy_config->conn_port);
    // A plus before the port asks for TLS.
    bool tls = count > 2 && first_visible(tokens[2]) == '+';
    // Both calls can end a SASL login, so they come before the test for SASL_KEPT below; otherwise
    // the client could miss the notice that it links without one.
    abort_sasl_exchange(client);
    drop_payload_of_proxy_password(client);
    // A client that relies on its login hears that this link has none.
    if ((session_of(client)->caps & CAPS_LOGIN_FAILED) &&
        session_of(client)->sasl.step != SASL_KEPT)
        send_notice(client,
                    "No SASL login kept: linking without one (AUTHENTICATE again first to log in)");
    send_notice(client, "Making reality through %s port %i", tokens[1], port);
    auto* command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
    if (command == nullptr) {
        send_notice(client, "Failed Connection");
        // No operation was started, so a normal end lets the completion step run at once.
        return HANDLER_DONE;
    }
    copy_bounded(command->text, tokens[1], sizeof command->text);
    command->has_password = count > 3;
    if (command->has_password) copy_bounded(command->password, tokens[3], sizeof command->password);
    // A negative port becomes one far out of range, which fails.
    command->port = static_cast<unsigned>(port);
    command->tls = tls;
    // Set before the connect starts, because the replay and the failure reports read the server
    // name and password from it.
    client->command = command;
    connect_client(client);
    // Dispatch skips the completion step for this end; registration_after_operation runs it later.
    return HANDLER_WAITING;
}
