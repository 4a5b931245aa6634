#include "protocol/protocol.h"

#include "core/admission.h"
#include "core/connector.h"
#include "core/teardown.h"
#include "startup/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/net.h"
#include "util/tokens.h"

#include <cstdlib>
#include <cstring>

static const char LINE_SEPARATORS[] = " \n\r";
constexpr int32_t LINE_BUFFER_USABLE = LINE_BUFFER_SIZE - 1;

int tarpit_ms = TARPIT_MS;
int registration_deadline_ms = REGISTRATION_DEADLINE_MS;

void line_buffer_reset(LineBuffer* buffer) {
    buffer->read_pos = 0;
    buffer->length = 0;
}

int line_buffer_push(LineBuffer* buffer, char byte) {
    if (buffer->length >= LINE_BUFFER_USABLE) return -1;
    buffer->data[buffer->length++] = byte;
    return buffer->length;
}

int line_buffer_pop(LineBuffer* buffer, char* out) {
    if (buffer->length > buffer->read_pos) {
        *out = buffer->data[buffer->read_pos++];
        return 1;
    }
    line_buffer_reset(buffer);
    return 0;
}

int line_buffer_drain(LineBuffer* buffer, char* text) {
    int moved = 0;
    while (line_buffer_pop(buffer, &text[moved]) == 1)
        ++moved;
    return moved;
}

int split_client_line(ClientConn* client) {
    char* tokens[MAX_LINE_TOKENS];
    int count = split_tokens(line_text, LINE_SEPARATORS, tokens, MAX_LINE_TOKENS);
    if (count == 0) return 0;
    int end = handle_client_command(client, count, tokens);
    return (end == CLIENT_CONSUMED || end == CLIENT_WAITING) ? end : 0;
}

static bool ends_line(char byte) { return byte == '\n' || byte == '\r' || byte == '\0'; }

// How received bytes fed into a client's lines ended. Not socket numbers: a socket
// may carry any number, CLIENT_CONSUMED's included.
enum FeedEnd { FEED_DONE, FEED_TOO_LONG, FEED_CONSUMED, FEED_WAITING };

// Bytes after the line that started an operation wait in the record until it ends.
static bool keep_unread(ClientConn* client, const char* bytes, ssize_t length) {
    if (length <= 0) return true;
    auto* unread = static_cast<PendingBytes*>(malloc(sizeof(PendingBytes)));
    if (unread == nullptr) return false;
    unread->offset = 0;
    unread->length = static_cast<int32_t>(length);
    memcpy(unread->data, bytes, static_cast<size_t>(length));
    client->unread = unread;
    return true;
}

static void tarpit_over(Timer* timer) {
    auto* client = static_cast<ClientConn*>(timer->owner);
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
    timer_init(&client->tarpit, tarpit_over, client);
    timer_arm(&client->tarpit, tarpit_ms);
    return true;
}

static FeedEnd feed_client(ClientConn* client, const char* bytes, ssize_t length) {
    for (ssize_t i = 0; i < length; ++i) {
        if (line_buffer_push(&client->input, bytes[i]) < 0) return FEED_TOO_LONG;
        if (!ends_line(bytes[i])) continue;
        memset(line_text, 0, sizeof line_text);
        line_buffer_drain(&client->input, line_text);
        int end = split_client_line(client);
        if (end == CLIENT_CONSUMED) return FEED_CONSUMED;
        if (end == CLIENT_WAITING || start_due_tarpit(client)) {
            // The line feed of a CR LF still belongs to the line that ended.
            ssize_t next =
                (bytes[i] == '\r' && i + 1 < length && bytes[i + 1] == '\n') ? i + 2 : i + 1;
            return keep_unread(client, bytes + next, length - next) ? FEED_WAITING : FEED_TOO_LONG;
        }
    }
    return FEED_DONE;
}

static bool reading(const ClientConn* client) {
    return client->state == CLIENT_REGISTERING && !client->resume.queued &&
           client->unread == nullptr;
}

static uint32_t receive_waits(const ClientConn* client) {
    return client->tls != nullptr ? tls_receive_waits_for(client->tls) : WANT_READ;
}

uint32_t client_interest(const ClientConn* client) {
    uint32_t interest = reading(client) ? receive_waits(client) : 0;
    if (client->outbox != nullptr) interest |= tls_send_waits_for(client->tls);
    return interest;
}

// Bytes a TLS session has already taken from the socket are not told of again.
static void watch_client(ClientConn* client) {
    loop_watch(&client->watch, client_interest(client));
    if (client->tls != nullptr && reading(client) && tls_has_buffered(client->tls))
        loop_ready_again(&client->watch, WANT_READ);
}

// Feeds what came in; false when the client is gone.
static bool take_bytes(ClientConn* client, const char* bytes, ssize_t length) {
    FeedEnd end = feed_client(client, bytes, length);
    if (end == FEED_CONSUMED) return false;
    if (end == FEED_TOO_LONG) {
        close_client(client);
        return false;
    }
    return true;
}

static ssize_t client_recv(ClientConn* client, char* bytes, size_t length) {
    return client->tls != nullptr ? tls_recv(client->tls, bytes, length)
                                  : net_recv(client->socket, bytes, length);
}

static void read_lines(ClientConn* client) {
    ssize_t received = client_recv(client, receive_buffer, SHARED_BUFFER_SIZE);
    if (received == NET_AGAIN) {
        watch_client(client);
        return;
    }
    if (received <= 0) {
        close_client(client);
        return;
    }
    if (take_bytes(client, receive_buffer, received)) watch_client(client);
}

void client_ready(Watch* watch) {
    auto* client = static_cast<ClientConn*>(watch->owner);
    uint32_t ready = watch->fired;
    watch->fired = 0;
    if (client->outbox != nullptr && (ready & (tls_send_waits_for(client->tls) | READY_HUNG_UP)) &&
        !flush_outbox(client)) {
        close_client(client);
        return;
    }
    // A client that resets while it waits for an operation goes at once; while it
    // registers, whatever it sent before a reset or hang-up is still read first.
    if (!reading(client)) {
        if (ready & READY_ERROR)
            close_client(client);
        else
            watch_client(client);
        return;
    }
    if (ready & (receive_waits(client) | READY_HUNG_UP | READY_ERROR))
        read_lines(client);
    else
        watch_client(client);
}

// Lines held while an operation ran are handled in order, as if just received.
static void resume_client(Task* task) {
    auto* client = static_cast<ClientConn*>(task->owner);
    if (client->overflowed) {
        close_client(client);
        return;
    }
    if (client->state != CLIENT_REGISTERING) return;
    PendingBytes* unread = client->unread;
    client->unread = nullptr;
    if (unread != nullptr) {
        char bytes[RELAY_CHUNK];
        ssize_t length = unread->length;
        memcpy(bytes, unread->data + unread->offset, static_cast<size_t>(length));
        free(unread);
        if (!take_bytes(client, bytes, length)) return;
    }
    watch_client(client);
}

void finish_operation(ClientConn* client) {
    client->state = CLIENT_REGISTERING;
    if (complete_registration(client) == CLIENT_WAITING) return;
    if (!start_due_tarpit(client)) loop_defer(&client->resume);
}

void client_start_reading(ClientConn* client) {
    if (!client->watch.registered)
        watch_init(&client->watch, client->socket, ORDER_CLIENT, client_ready, client);
    client->watch.on_ready = client_ready;
    task_init(&client->resume, resume_client, client);
    client->state = CLIENT_REGISTERING;
    watch_client(client);
}

// The name is known, or its lookup gave up: the client is shown by it from now on.
static void client_named(void* owner, const Lookup* lookup) {
    auto* client = static_cast<ClientConn*>(owner);
    if (lookup->found)
        copy_bounded(client->peer_host, lookup->name, sizeof client->peer_host);
    else
        net_format_address(&lookup->address, client->peer_host, sizeof client->peer_host);
    format_bounded(log_buffer, sizeof log_buffer, "Connection from %s", client->peer_host);
    log_event(proxy_config, log_buffer);
    client_start_reading(client);
}

static void start_naming(ClientConn* client) {
    client->state = CLIENT_NAMING;
    client->watch.on_ready = client_ready;
    // Registered with nothing wanted: a reset during the lookup is still seen.
    loop_watch(&client->watch, 0);
    lookup_address(&client->lookup, &client->address, client_named);
}

// Nothing is known of the client yet but its address, which the log names.
static void tls_client_failed(ClientConn* client) {
    char address[ADDRESS_TEXT_SIZE];
    net_format_address(&client->address, address, sizeof address);
    format_bounded(log_buffer, sizeof log_buffer, "TLS handshake failed from %s", address);
    log_event(proxy_config, log_buffer);
    close_client(client);
}

static void tls_client_handshake(Watch* watch) {
    auto* client = static_cast<ClientConn*>(watch->owner);
    watch->fired = 0;
    int result = tls_handshake(client->tls);
    if (result == TLS_FAILED) {
        tls_client_failed(client);
    } else if (result == TLS_DONE) {
        timer_cancel(&client->deadline);
        start_naming(client);
    } else {
        loop_watch(watch, static_cast<uint32_t>(result));
    }
}

static void tls_client_too_slow(Timer* timer) {
    tls_client_failed(static_cast<ClientConn*>(timer->owner));
}

static void registration_overdue(Timer* timer) {
    close_client(static_cast<ClientConn*>(timer->owner));
}

void client_admitted(ClientConn* client, bool tls) {
    if (proxy_config->password_required == 0) client->flags |= CF_AUTHED;
    timer_init(&client->registration, registration_overdue, client);
    timer_arm(&client->registration, registration_deadline_ms);
    line_buffer_reset(&client->input);
    task_init(&client->resume, resume_client, client);
    watch_init(&client->watch, client->socket, ORDER_CLIENT, client_ready, client);
    if (!tls) {
        start_naming(client);
        return;
    }
    client->tls = tls_accept_session(client->socket);
    if (client->tls == nullptr) {
        tls_client_failed(client);
        return;
    }
    client->state = CLIENT_HANDSHAKING;
    client->watch.on_ready = tls_client_handshake;
    loop_watch(&client->watch, WANT_READ);
    timer_init(&client->deadline, tls_client_too_slow, client);
    timer_arm(&client->deadline, connect_deadline_ms);
}
