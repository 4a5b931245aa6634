// SPDX-License-Identifier: MIT
#include "core/client_intake.h"

#include "core/client_protocol.h"
#include "core/failed_logins.h"
#include "core/handshakes.h"
#include "core/listing_output.h"
#include "core/metric_counters.h"
#include "core/silent_clients.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

int tarpit_ms = TARPIT_MS;
int registration_deadline_ms = REGISTRATION_DEADLINE_MS;
const ClientProtocol* client_protocol = nullptr;

void use_protocol(const ClientProtocol* protocol) {
    client_protocol = protocol;
    client_session_size = protocol != nullptr ? protocol->session_size : 0;
}

static bool ends_line(char byte) { return byte == '\n' || byte == '\r' || byte == '\0'; }

static bool reading(const ClientConn* client) {
    return client->state == CLIENT_REGISTERING && !client->resume.queued &&
           client->unread == nullptr;
}

// A negotiating client's bytes go to the server, read while the server takes them.
static bool relaying(const ClientConn* client) {
    return client->state == CLIENT_NEGOTIATING && client->conn.server.held == nullptr;
}

uint32_t client_interest(const ClientConn* client) {
    const Half* half = &client->conn.client;
    uint32_t interest = reading(client) || relaying(client) ? half_receive_waits(half) : 0;
    if (half->held != nullptr || client->state == CLIENT_LISTING) interest |= half_send_waits(half);
    return interest;
}

static void watch_client(ClientConn* client) {
    half_watch(&client->conn.client, client_interest(client), reading(client));
}

static void tarpit_over(Timer* timer) {
    ClientConn* client = owner_client(timer->owner);
    client->state = CLIENT_REGISTERING;
    loop_defer(&client->resume);
}

void tarpit_client(ClientConn* client) { client->tarpit_due = true; }

// The pause a wrong password asked for starts once its line is handled; true when
// it has started.
static bool start_due_tarpit(ClientConn* client) {
    if (!client->tarpit_due) return false;
    client->tarpit_due = false;
    client->state = CLIENT_TARPITTED;
    timer_init(&client->tarpit, tarpit_over, &client->conn);
    timer_arm(&client->tarpit, tarpit_ms);
    return true;
}

// Each complete line goes up. One that starts an operation or a tarpit stops the
// feed: the bytes after it wait in the record until the client reads again.
static void feed_client(ClientConn* client, const char* bytes, ssize_t length) {
    for (ssize_t i = 0; i < length; ++i) {
        if (line_buffer_push(&client->input, bytes[i]) < 0) {
            close_connection(&client->conn, CLOSE_LINE_TOO_LONG);
            return;
        }
        if (!ends_line(bytes[i])) continue;
        memset(line_text, 0, sizeof line_text);
        line_buffer_drain(&client->input, line_text);
        client->sent_line = true;
        client_protocol->take_client_line(client);
        if (client->conn.closing) return;
        if (reading(client) && !start_due_tarpit(client)) continue;
        // The line feed of a CR LF still belongs to the line that ended.
        ssize_t next = (bytes[i] == '\r' && i + 1 < length && bytes[i + 1] == '\n') ? i + 2 : i + 1;
        if (!hold_bytes(&client->unread, bytes + next, length - next))
            close_connection(&client->conn, CLOSE_NO_MEMORY);
        return;
    }
}

static void read_lines(ClientConn* client) {
    ssize_t received = half_recv(&client->conn.client, receive_buffer, SHARED_BUFFER_SIZE);
    if (received == NET_AGAIN) {
        watch_client(client);
        return;
    }
    if (received <= 0) {
        close_connection(&client->conn, CLOSE_PEER_GONE);
        return;
    }
    client_heard(client);
    feed_client(client, receive_buffer, received);
    if (!client->conn.closing) watch_client(client);
}

// The last line is out: the lines that came after the command go on.
static void listing_over(ClientConn* client) {
    client->state = CLIENT_REGISTERING;
    client->listing = nullptr;
    if (!start_due_tarpit(client)) loop_defer(&client->resume);
}

static void send_listing(ClientConn* client) {
    ListingStep step = listing_send(client);
    if (step == LISTING_PEER_GONE)
        close_connection(&client->conn, CLOSE_PEER_GONE);
    else if (step == LISTING_NO_MEMORY)
        close_connection(&client->conn, CLOSE_NO_MEMORY);
    else if (step == LISTING_OVER)
        listing_over(client);
    if (!client->conn.closing) watch_client(client);
}

// The first chunks go at once: a listing that fits ends within its line, as any
// reply does, and only a longer one waits for the socket to drain.
void client_send_listing(ClientConn* client, ListingLines lines) {
    client->state = CLIENT_LISTING;
    client->listing = lines;
    send_listing(client);
}

static void client_ready(Watch* watch) {
    ClientConn* client = owner_client(watch->owner);
    Half* half = &client->conn.client;
    uint32_t ready = watch->fired;
    if (client->state == CLIENT_LISTING && !(ready & READY_ERROR)) {
        if (ready & (half_send_waits(half) | READY_HUNG_UP)) send_listing(client);
        return;
    }
    if (half->held != nullptr && (ready & (half_send_waits(half) | READY_HUNG_UP)) &&
        !half_flush(half)) {
        close_connection(&client->conn, CLOSE_PEER_GONE);
        return;
    }
    // A client that resets while it waits for an operation goes at once; while it
    // registers, whatever it sent before a reset or hang-up is still read first.
    if (!reading(client)) {
        if (ready & READY_ERROR)
            close_connection(&client->conn, CLOSE_PEER_GONE);
        else
            watch_client(client);
        return;
    }
    if (ready & (half_receive_waits(half) | READY_HUNG_UP | READY_ERROR))
        read_lines(client);
    else
        watch_client(client);
}

// Lines held while an operation ran are handled in order, as if just received.
static void resume_client(Task* task) {
    ClientConn* client = owner_client(task->owner);
    if (client->overflowed) {
        close_connection(&client->conn, CLOSE_OVERFLOWED);
        return;
    }
    if (client->state != CLIENT_REGISTERING) return;
    PendingBytes* unread = client->unread;
    client->unread = nullptr;
    if (unread != nullptr) {
        char bytes[RELAY_CHUNK];
        ssize_t length = unread->length;
        memcpy(bytes, unread->data + unread->offset, static_cast<size_t>(length));
        free_held(&unread);
        feed_client(client, bytes, length);
        if (client->conn.closing) return;
    }
    watch_client(client);
}

void finish_operation(ClientConn* client) {
    client->state = CLIENT_REGISTERING;
    // A login that failed hands the client back from the phase's handler.
    client->conn.client.watch.on_ready = client_ready;
    client_protocol->registration_after_operation(client);
    if (client->conn.closing || client->state != CLIENT_REGISTERING) return;
    if (!start_due_tarpit(client)) loop_defer(&client->resume);
}

void client_start_reading(ClientConn* client) {
    Half* half = &client->conn.client;
    if (!half->watch.registered)
        half_attach(half, half_socket(half), ORDER_CLIENT, client_ready, &client->conn);
    half->watch.on_ready = client_ready;
    task_init(&client->resume, resume_client, &client->conn);
    client->state = CLIENT_REGISTERING;
    watch_client(client);
}

// The client is shown by its name, or by its address, from now on.
static void name_client(ClientConn* client, const char* name) {
    timer_cancel(&client->deadline);
    if (name != nullptr)
        copy_bounded(client->peer_host, name, sizeof client->peer_host);
    else
        net_format_address(&client->conn.client.address, client->peer_host,
                           sizeof client->peer_host);
    format_bounded(log_buffer, sizeof log_buffer, "Connection from %s", client->peer_host);
    log_event(proxy_config, log_buffer);
    client_start_reading(client);
}

static void name_confirmed(void* owner, const Lookup* lookup) {
    name_client(owner_client(owner), lookup->found ? lookup->name : nullptr);
}

// Whoever holds an address writes its PTR record: the name counts only when it
// leads back to the address, within what is left of the naming's deadline.
static void client_named(void* owner, const Lookup* lookup) {
    ClientConn* client = owner_client(owner);
    if (!lookup->found) {
        name_client(client, nullptr);
        return;
    }
    int64_t left = client->deadline.due - clock_now_ms();
    lookup_confirm(&client->lookup, static_cast<int>(left), name_confirmed);
}

static void naming_overdue(Timer* timer) {
    ClientConn* client = owner_client(timer->owner);
    lookup_cancel(&client->lookup);
    name_client(client, nullptr);
}

static void start_naming(ClientConn* client) {
    client->state = CLIENT_NAMING;
    client->conn.client.watch.on_ready = client_ready;
    // Registered with nothing wanted: a reset during the lookup is still seen.
    loop_watch(&client->conn.client.watch, 0);
    // The reverse lookup and its confirmation together.
    timer_init(&client->deadline, naming_overdue, &client->conn);
    timer_arm(&client->deadline, reverse_lookup_deadline_ms);
    lookup_address(&client->lookup, &client->conn.client.address, client_named);
}

static void tls_client_handshake(Watch* watch) {
    ClientConn* client = owner_client(watch->owner);
    // Past this turn's share, the step waits for the next turn.
    if (!handshake_step_allowed()) {
        loop_ready_again(watch, watch->fired);
        return;
    }
    HandshakeStep step = half_handshake(&client->conn.client);
    handshake_step_over();
    if (step == HANDSHAKE_FAILED) {
        close_connection(&client->conn, CLOSE_TLS_HANDSHAKE);
    } else if (step == HANDSHAKE_DONE) {
        count_metric(METRIC_TLS_HANDSHAKES_DONE);
        client_heard(client);
        timer_cancel(&client->deadline);
        release_handshake(client);
        start_naming(client);
    }
}

static void tls_client_too_slow(Timer* timer) {
    close_connection(owner_connection(timer->owner), CLOSE_TLS_HANDSHAKE);
}

static void registration_overdue(Timer* timer) {
    close_connection(owner_connection(timer->owner), CLOSE_REGISTRATION_OVERDUE);
}

void client_admitted(ClientConn* client, bool tls) {
    client_protocol->start_registration(client);
    timer_init(&client->registration, registration_overdue, &client->conn);
    timer_arm(&client->registration, registration_deadline_ms);
    line_buffer_reset(&client->input);
    task_init(&client->resume, resume_client, &client->conn);
    Half* half = &client->conn.client;
    half->watch.on_ready = client_ready;
    if (!tls) {
        start_naming(client);
        return;
    }
    count_handshake(client);
    half->tls = tls_accept_session(half_socket(half));
    if (half->tls == nullptr) {
        close_connection(&client->conn, CLOSE_TLS_HANDSHAKE);
        return;
    }
    client->state = CLIENT_HANDSHAKING;
    half->watch.on_ready = tls_client_handshake;
    loop_watch(&half->watch, WANT_READ);
    timer_init(&client->deadline, tls_client_too_slow, &client->conn);
    timer_arm(&client->deadline, tls_handshake_deadline_ms);
}

// What the session does not take waits, up to one buffer; more drops the client.
static void send_through_tls(ClientConn* client, const char* text, int length) {
    Half* half = &client->conn.client;
    if (client->overflowed) return;
    HalfSend sent = half_send_or_hold(half, text, length);
    if (sent == HALF_FULL) {
        client->overflowed = true;
        loop_defer(&client->resume);
        return;
    }
    // A failed socket is seen by the next receive.
    if (sent == HALF_SENT && half->held != nullptr)
        loop_watch(&half->watch, client_interest(client));
}

void client_send(ClientConn* client, const char* text, int length) {
    if (client->conn.closing) return;
    if (client->conn.client.tls == nullptr)
        half_send(&client->conn.client, text, static_cast<size_t>(length));
    else
        send_through_tls(client, text, length);
}

void client_registered(ClientConn* client) {
    timer_cancel(&client->registration);
    address_registered(&client->conn.client.address);
}

void client_check_password(ClientConn* client, const char* asked, const char* given,
                           const char* stored, PasswordCheckDone done) {
    client->state = CLIENT_CHECKING_PASSWORD;
    password_check_start(&client->password_check, &client->conn.client.address, asked, given,
                         stored, done);
}

// The line whose check the old image had not answered is read again before the
// lines that came after it: the client gets the one answer from this image.
static void check_again(ClientConn* client) {
    char* asked = password_check_take_asked(&client->password_check);
    PendingBytes* later = client->unread;
    client->unread = nullptr;
    client->state = CLIENT_REGISTERING;
    loop_watch(&client->conn.client.watch, client_interest(client));
    if (asked != nullptr) {
        size_t length = strlen(asked);
        asked[length] = '\n'; // its terminator becomes the line's end
        feed_client(client, asked, static_cast<ssize_t>(length + 1));
        explicit_bzero(asked, length + 1);
        free(asked);
    }
    if (client->conn.closing) {
        free_held(&later);
        return;
    }
    // One whole line leaves nothing unread of its own.
    client->unread = later;
    if (client->state == CLIENT_REGISTERING) loop_defer(&client->resume);
    watch_client(client);
}

void client_check_vhost(ClientConn* client) {
    client->state = CLIENT_CHECKING_VHOST;
    lookup_name(&client->lookup, client->command->text, AF_UNSPEC, client_protocol->vhost_checked);
}

static void arm_left(Timer* timer, TimerHandler on_due, ClientConn* client, int64_t left) {
    timer_init(timer, on_due, &client->conn);
    if (left >= 0) timer_arm(timer, left);
}

bool client_taken_over(ClientConn* client, const TimeLeft* left) {
    Half* half = &client->conn.client;
    // What it sent before is not handed over: it is never taken for silent.
    client_heard(client);
    client->sent_line = true;
    half->watch.on_ready = client_ready;
    task_init(&client->resume, resume_client, &client->conn);
    arm_left(&client->registration, registration_overdue, client, left->registration);
    switch (client->state) {
    case CLIENT_NAMING:
        start_naming(client);
        return true;
    case CLIENT_TARPITTED:
        arm_left(&client->tarpit, tarpit_over, client, left->tarpit < 0 ? 0 : left->tarpit);
        loop_watch(&half->watch, client_interest(client));
        return true;
    case CLIENT_CHECKING_VHOST:
        loop_watch(&half->watch, client_interest(client));
        client_check_vhost(client);
        return true;
    case CLIENT_RESOLVING:
    case CLIENT_CONNECTING:
        loop_watch(&half->watch, client_interest(client));
        return false;
    case CLIENT_NEGOTIATING:
        return false;
    case CLIENT_CHECKING_PASSWORD:
        check_again(client);
        return true;
    default:
        // Held lines, if any, are handled first, as after an operation.
        client->state = CLIENT_REGISTERING;
        loop_watch(&half->watch, client_interest(client));
        loop_defer(&client->resume);
        return true;
    }
}
