// SPDX-License-Identifier: MIT
#include "core/negotiation.h"

#include "core/client_intake.h"
#include "core/client_protocol.h"
#include "core/connect_failure.h"
#include "core/connect_pace.h"
#include "core/relay.h"
#include "core/teardown.h"
#include "util/buffers.h"

#include <cstdlib>
#include <cstring>

// Takes a client whose server connection is up to one of three ends: join_halves makes the link,
// fail_connect reports a failed login, or the connection closes. Server bytes gather in
// phase->line, are cut at newlines and judged by client_protocol->server_line, whose verdict
// decides whether a line is relayed, held or ends the phase; client bytes pass to the server
// unparsed. A socket event that leaves the phase running finishes in watch_phase, while a path
// that ended it returns without touching client->phase again.
int welcome_deadline_ms = WELCOME_DEADLINE_MS;

// The server is always read; the client while the server takes its bytes.
static void watch_phase(ClientConn* client) {
    Half* server = &client->conn.server;
    uint32_t interest = half_receive_waits(server);
    if (server->held != nullptr) interest |= half_send_waits(server);
    half_watch(server, interest, true);
    half_watch(&client->conn.client, client_interest(client), server->held == nullptr);
}

// What the server cannot take yet waits, one chunk at most; false when it failed.
static bool to_server(ClientConn* client, const char* bytes, int length) {
    return half_send_or_hold(&client->conn.server, bytes, length) == HALF_SENT;
}

void server_send(ClientConn* client, const char* text, int length) {
    if (client->conn.closing || client->phase == nullptr) return;
    // Only a mark: the protocol may call this from server_line, while take_line still uses the
    // phase, so take_line acts on it after the call returns.
    if (!to_server(client, text, length)) client->phase->broken = true;
}

static void end_phase(ClientConn* client) {
    timer_cancel(&client->deadline);
    // This timer lives inside the phase and has to be cancelled before the memory is freed.
    timer_cancel(&client->phase->welcome);
    free(client->phase->held);
    free(client->phase);
    client->phase = nullptr;
}

// The connect fails after all, a login refused or the phase abandoned: the client
// stays, unlinked.
static void fail_negotiated_connect(ClientConn* client, const ConnectFailure* failure) {
    end_phase(client);
    fail_connect(client, failure);
}

void abandon_server_phase(ClientConn* client, const ConnectFailure* failure) {
    Half* server = &client->conn.server;
    // What is held for the server gets one send, as when a link is closed.
    if (server->held != nullptr) half_flush(server);
    tls_say_goodbye(server->tls);
    fail_negotiated_connect(client, failure);
}

static void login_unanswered(ClientConn* client) {
    ConnectFailure failure = {UPSTREAM_LOGIN_UNANSWERED, 0, "", ""};
    fail_negotiated_connect(client, &failure);
}

// The relay takes over; what was read of a line the phase did not finish goes first.
static void go_transparent(ClientConn* client, const char* to_client, int length) {
    // Both timers stop before the halves move away, or they would fire for a connection already
    // retired. The phase is not freed here because to_client points into phase->line and still has
    // to be sent.
    timer_cancel(&client->deadline);
    timer_cancel(&client->phase->welcome);
    join_halves(client, to_client, length);
}

// The server closed or failed: a pending login has no outcome; else the relay
// passes on what was read and sees the end itself.
static void server_gone(ClientConn* client) {
    // A pending login is looked at before broken, so the client hears of the failed login even
    // when a send to the server failed.
    if (client->phase->login_pending)
        login_unanswered(client);
    else if (client->phase->broken)
        close_connection(&client->conn, CLOSE_LINK_ENDED);
    else
        go_transparent(client, client->phase->line, client->phase->length);
}

static void login_overdue(Timer* timer) { login_unanswered(owner_client(timer->owner)); }

static void welcome_overdue(Timer* timer) {
    ClientConn* client = owner_client(timer->owner);
    if (client->phase->login_pending)
        login_unanswered(client);
    else
        go_transparent(client, client->phase->line, client->phase->length);
}

// False when the lines could not be held.
static bool hold_line(ServerPhase* phase, const char* line, int length) {
    // Capacity starts at two full lines and doubles until the new line fits. The limit applies to
    // the capacity, not the bytes in use: a doubling that gives 65536 passes, one that gives
    // 131072 is refused.
    if (phase->held_length + length > phase->held_capacity) {
        int capacity = phase->held_capacity == 0 ? 2 * SERVER_LINE_LIMIT : 2 * phase->held_capacity;
        while (capacity < phase->held_length + length)
            capacity *= 2;
        if (capacity > HELD_LIMIT) return false;
        // The result gets its own pointer, so a failed realloc leaves phase->held valid for
        // end_phase to free.
        auto* grown = static_cast<char*>(realloc(phase->held, static_cast<size_t>(capacity)));
        if (grown == nullptr) return false;
        phase->held = grown;
        phase->held_capacity = capacity;
    }
    memcpy(phase->held + phase->held_length, line, static_cast<size_t>(length));
    phase->held_length += length;
    return true;
}

// The success notice, then the lines that waited for it, in order.
static void logged_in(ClientConn* client) {
    ServerPhase* phase = client->phase;
    phase->login_pending = false;
    // Only the login deadline ends here; the welcome timer runs on until the relay takes over.
    timer_cancel(&client->deadline);
    announce_link_made(client);
    if (phase->held_length > 0) client_send(client, phase->held, phase->held_length);
    free(phase->held);
    phase->held = nullptr;
    phase->held_length = phase->held_capacity = 0;
}

// One complete line; false when the phase has ended with it.
static bool take_line(ClientConn* client, const char* line, int length, const char* rest,
                      int rest_length) {
    ServerPhase* phase = client->phase;
    ConnectFailure failure = {UPSTREAM_LOGIN_FAILED, 0, "", ""};
    ServerLineVerdict verdict = client_protocol->take_server_line(client, line, length, &failure);
    if (client->conn.closing) return false;
    if (phase->broken) {
        server_gone(client);
        return false;
    }
    switch (verdict) {
    case SERVER_LINE_READ:
        return true;
    case SERVER_LINE_RELAY:
        if (!phase->login_pending)
            client_send(client, line, length);
        else if (!hold_line(phase, line, length)) {
            login_unanswered(client);
            return false;
        }
        return !client->conn.closing;
    case SERVER_LINE_LOGGED_IN:
        logged_in(client);
        return !client->conn.closing;
    case SERVER_LINE_WELCOME:
        client_send(client, line, length);
        client_protocol->announce_capabilities(client, line, length);
        if (client->conn.closing) return false;
        go_transparent(client, rest, rest_length);
        return false;
    case SERVER_LINE_FAILED:
        fail_negotiated_connect(client, &failure);
        return false;
    }
    return true;
}

// The lines complete in what was read are taken one by one; a line that fills the
// buffer without ending is passed on as it is, and the relay takes over.
static void take_lines(ClientConn* client, int scanned) {
    // Bytes before scanned are known to hold no newline. With "PIN" kept and "G x\nAB" read,
    // scanned is 3 and length 9: the newline at 6 gives a line of 7 bytes, and the 2 left over
    // move to the front.
    ServerPhase* phase = client->phase;
    int start = 0;
    for (int i = scanned; i < phase->length; ++i) {
        if (phase->line[i] != '\n') continue;
        if (!take_line(client, phase->line + start, i + 1 - start, phase->line + i + 1,
                       phase->length - i - 1))
            return;
        start = i + 1;
    }
    phase->length -= start;
    memmove(phase->line, phase->line + start, static_cast<size_t>(phase->length));
    // A full buffer must not survive this call: server_ready would have no room left to read into.
    if (phase->length == SERVER_LINE_LIMIT) {
        if (phase->login_pending) {
            login_unanswered(client);
            return;
        }
        go_transparent(client, phase->line, phase->length);
    }
}

static void server_ready(Watch* watch) {
    ClientConn* client = owner_client(watch->owner);
    Half* server = &client->conn.server;
    uint32_t fired = watch->fired;
    if (server->held != nullptr && (fired & (half_send_waits(server) | READY_HUNG_UP)) &&
        !half_flush(server)) {
        client->phase->broken = true;
        server_gone(client);
        return;
    }
    if (fired & (half_receive_waits(server) | READY_HUNG_UP | READY_ERROR)) {
        ServerPhase* phase = client->phase;
        int room = SERVER_LINE_LIMIT - phase->length;
        if (room > RELAY_CHUNK) room = RELAY_CHUNK;
        ssize_t received =
            half_recv(server, phase->line + phase->length, static_cast<size_t>(room));
        if (received == 0 || (received < 0 && received != NET_AGAIN)) {
            server_gone(client);
            return;
        }
        if (received > 0) {
            int scanned = phase->length;
            if (refusal_watches > 0)
                refusal_watch_bytes(half_socket(server), phase->line + scanned, received);
            phase->length += static_cast<int>(received);
            take_lines(client, scanned);
            if (client->conn.closing || client->state != CLIENT_NEGOTIATING) return;
        }
    }
    watch_phase(client);
}

// The client's socket is ready while it is in the phase.
static void negotiating_client_ready(Watch* watch) {
    ClientConn* client = owner_client(watch->owner);
    Half* half = &client->conn.client;
    uint32_t fired = half->watch.fired;
    if (half->held != nullptr && (fired & (half_send_waits(half) | READY_HUNG_UP)) &&
        !half_flush(half)) {
        close_connection(&client->conn, CLOSE_PEER_GONE);
        return;
    }
    if (client->conn.server.held == nullptr &&
        (fired & (half_receive_waits(half) | READY_HUNG_UP | READY_ERROR))) {
        ssize_t received = half_recv(half, receive_buffer, RELAY_CHUNK);
        if (received == 0 || (received < 0 && received != NET_AGAIN)) {
            close_connection(&client->conn, CLOSE_PEER_GONE);
            return;
        }
        if (received > 0 && !to_server(client, receive_buffer, static_cast<int>(received))) {
            client->phase->broken = true;
            server_gone(client);
            return;
        }
    }
    watch_phase(client);
}

void begin_server_phase(ClientConn* client, bool login) {
    auto* phase = static_cast<ServerPhase*>(calloc(1, sizeof(ServerPhase)));
    if (phase == nullptr) {
        close_connection(&client->conn, CLOSE_NO_MEMORY);
        return;
    }
    client->phase = phase;
    client->state = CLIENT_NEGOTIATING;
    phase->login_pending = login;
    client->conn.client.watch.on_ready = negotiating_client_ready;
    Half* server = &client->conn.server;
    server->watch.on_ready = server_ready;
    timer_init(&phase->welcome, welcome_overdue, &client->conn);
    timer_arm(&phase->welcome, welcome_deadline_ms);
    if (login) {
        timer_init(&client->deadline, login_overdue, &client->conn);
        timer_arm(&client->deadline, connect_deadline_ms);
    }
    // What the client sent after its CONN line follows the replay.
    if (client->unread != nullptr) {
        PendingBytes* early = client->unread;
        client->unread = nullptr;
        bool sent = to_server(client, early->data + early->offset, early->length);
        free_held(&early);
        if (!sent) {
            phase->broken = true;
            server_gone(client);
            return;
        }
    }
    watch_phase(client);
}

void negotiation_taken_over(ClientConn* client, int64_t welcome_left_ms, int64_t deadline_left_ms) {
    ServerPhase* phase = client->phase;
    client->conn.client.watch.on_ready = negotiating_client_ready;
    client->conn.server.watch.on_ready = server_ready;
    timer_init(&phase->welcome, welcome_overdue, &client->conn);
    timer_arm(&phase->welcome, welcome_left_ms < 0 ? 0 : welcome_left_ms);
    timer_init(&client->deadline, login_overdue, &client->conn);
    if (phase->login_pending)
        timer_arm(&client->deadline, deadline_left_ms < 0 ? 0 : deadline_left_ms);
    if (phase->broken) {
        server_gone(client);
        return;
    }
    watch_phase(client);
}

static void send_replay(ClientConn* client) {
    char lines[3 * SHARED_BUFFER_SIZE];
    int length = client_protocol->registration_replay(client, lines, sizeof lines);
    half_send(&client->conn.server, lines, static_cast<size_t>(length));
}

// The client's half, with the notices a TLS client has not taken yet, and the
// server half pass to a new link; the bytes the client sent after CONN go first.
// A client that negotiated capabilities is linked once the server has spoken,
// and one that logs in is told of the link only once the login succeeded.
void link_client(ClientConn* client) {
    LinkPhase phase = client_protocol->link_phase(client);
    if (phase != LINK_NEGOTIATED_LOGIN) announce_link_made(client);
    send_replay(client);
    if (client->conn.closing) return;
    if (phase == LINK_DIRECT)
        join_halves(client, nullptr, 0);
    else
        begin_server_phase(client, phase == LINK_NEGOTIATED_LOGIN);
}
