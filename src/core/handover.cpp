// SPDX-License-Identifier: MIT
#include "core/handover.h"

#include "core/balancer_intake.h"
#include "core/client_intake.h"
#include "core/connect_pace.h"
#include "core/client_protocol.h"
#include "core/connector.h"
#include "core/failed_logins.h"
#include "core/metrics.h"
#include "core/negotiation.h"
#include "core/relay.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

static const unsigned char MAGIC[8] = {'Q', 'E', 'L', 'H', 'O', 'V', 'E', 'R'};
// A record: kind (2 bytes), descriptor count (1), the descriptors (4 each), payload
// length (4), payload. The descriptors stand outside the payload, so that a reader
// that does not know the kind can still close them.
constexpr int MAX_RECORD_SOCKETS = 4;

static void put_raw(HandoverWriter* writer, const void* bytes, size_t length) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    writer->bytes.insert(writer->bytes.end(), from, from + length);
}

void put_u32(HandoverWriter* writer, uint32_t value) { put_raw(writer, &value, sizeof value); }

void put_i64(HandoverWriter* writer, int64_t value) { put_raw(writer, &value, sizeof value); }

void put_bytes(HandoverWriter* writer, const void* bytes, size_t length) {
    put_u32(writer, static_cast<uint32_t>(length));
    put_raw(writer, bytes, length);
}

void put_text(HandoverWriter* writer, const char* text) { put_bytes(writer, text, strlen(text)); }

void put_time_left(HandoverWriter* writer, const Timer* timer) {
    if (timer->slot < 0) {
        put_i64(writer, -1);
        return;
    }
    int64_t left = timer->due - clock_now_ms();
    put_i64(writer, left < 0 ? 0 : left);
}

void handover_begin(HandoverWriter* writer, HandoverKind kind, std::initializer_list<int> sockets) {
    uint16_t code = kind;
    put_raw(writer, &code, sizeof code);
    unsigned char count = 0;
    for (int socket : sockets)
        if (socket >= 0) ++count;
    put_raw(writer, &count, 1);
    for (int socket : sockets) {
        if (socket < 0) continue;
        int32_t number = socket;
        put_raw(writer, &number, sizeof number);
        writer->descriptors.push_back(socket);
    }
    writer->record_start = writer->bytes.size();
    put_u32(writer, 0);
}

void handover_end(HandoverWriter* writer) {
    auto length = static_cast<uint32_t>(writer->bytes.size() - writer->record_start - 4);
    memcpy(writer->bytes.data() + writer->record_start, &length, sizeof length);
}

static bool get_raw(HandoverReader* reader, void* out, size_t length) {
    if (static_cast<size_t>(reader->end - reader->at) < length) {
        // Past the end of the record: an older writer's record has no such field.
        if (reader->at != reader->end) reader->short_read = true;
        reader->at = reader->end;
        memset(out, 0, length);
        return false;
    }
    memcpy(out, reader->at, length);
    reader->at += length;
    return true;
}

uint32_t get_u32(HandoverReader* reader) {
    uint32_t value;
    get_raw(reader, &value, sizeof value);
    return value;
}

int64_t get_i64(HandoverReader* reader) {
    int64_t value;
    get_raw(reader, &value, sizeof value);
    return value;
}

// A sized byte string left where it is; nullptr when the record is cut.
static const unsigned char* get_span(HandoverReader* reader, size_t* length) {
    *length = get_u32(reader);
    if (static_cast<size_t>(reader->end - reader->at) < *length) {
        reader->short_read = true;
        reader->at = reader->end;
        *length = 0;
        return nullptr;
    }
    const unsigned char* span = reader->at;
    reader->at += *length;
    return span;
}

size_t get_bytes(HandoverReader* reader, void* out, size_t capacity) {
    size_t length = get_u32(reader);
    if (static_cast<size_t>(reader->end - reader->at) < length) {
        reader->short_read = true;
        reader->at = reader->end;
        return 0;
    }
    memcpy(out, reader->at, length < capacity ? length : capacity);
    reader->at += length;
    return length;
}

void get_text(HandoverReader* reader, char* text, size_t capacity) {
    size_t length = get_bytes(reader, text, capacity - 1);
    text[length < capacity - 1 ? length : capacity - 1] = '\0';
}

// --- writing ---

bool handover_can_move(const Connection* connection) {
    if (connection->client.tls != nullptr) return false;
    // A link's TLS server side cannot move; a connect's handshake is made again.
    return connection->kind == CONNECTION_CLIENT || connection->server.tls == nullptr;
}

static void put_address(HandoverWriter* writer, const NetAddress* address) {
    put_u32(writer, static_cast<uint32_t>(address->family));
    put_bytes(writer, address->bytes, sizeof address->bytes);
}

// The bytes held for a half, and on a link its stall deadline's time left.
static void put_held(HandoverWriter* writer, const PendingBytes* held, bool linked) {
    if (held == nullptr) {
        put_bytes(writer, "", 0);
        put_i64(writer, -1);
        return;
    }
    put_bytes(writer, held->data + held->offset, static_cast<size_t>(held->length));
    if (linked)
        put_time_left(writer, &held->stall);
    else
        put_i64(writer, -1);
}

static void write_header(HandoverWriter* writer, const HandoverHeader* header) {
    put_raw(writer, MAGIC, sizeof MAGIC);
    put_u32(writer, HANDOVER_FORMAT);
    size_t start = writer->bytes.size();
    put_u32(writer, 0);
    put_text(writer, header->version);
    put_u32(writer, header->tls_closed);
    put_u32(writer, header->daemon_port);
    put_u32(writer, header->tls_port);
    put_text(writer, header->listen_address);
    put_text(writer, header->tls_cert_file);
    put_text(writer, header->tls_key_file);
    auto length = static_cast<uint32_t>(writer->bytes.size() - start - 4);
    memcpy(writer->bytes.data() + start, &length, sizeof length);
}

static void write_listener(HandoverWriter* writer, int socket, bool tls) {
    if (socket < 0) return;
    handover_begin(writer, HANDOVER_LISTENER, {socket});
    put_u32(writer, tls ? 1 : 0);
    handover_end(writer);
}

static void write_command(HandoverWriter* writer, const PendingCommand* command) {
    put_u32(writer, command != nullptr ? 1 : 0);
    if (command == nullptr) return;
    put_text(writer, command->text);
    put_text(writer, command->password);
    put_u32(writer, command->has_password ? 1 : 0);
    put_u32(writer, command->tls ? 1 : 0);
    put_u32(writer, command->port);
}

// A connect whose TLS handshake had begun starts again in the new image: its server
// socket is not handed over. A negotiation with a TLS server is ended before the
// state is written (startup/upgrade.cpp).
static bool server_moves(const ClientConn* client) {
    return (client->state == CLIENT_CONNECTING || client->state == CLIENT_NEGOTIATING) &&
           client->conn.server.tls == nullptr;
}

// A listing that is going out ends with the old image: the supervisor has what was
// sent, and may ask again; its later lines go on.
static ClientState state_handed_over(const ClientConn* client) {
    if (client->state == CLIENT_CONNECTING && !server_moves(client)) return CLIENT_RESOLVING;
    if (client->state == CLIENT_LISTING) return CLIENT_REGISTERING;
    return client->state;
}

// The server's half of a negotiation at linking: where it stands, the 001's time
// left, the partial line, the server's capabilities and the lines held for a 903.
static void write_phase(HandoverWriter* writer, const ServerPhase* phase) {
    put_u32(writer, phase != nullptr ? 1 : 0);
    if (phase == nullptr) return;
    put_u32(writer, phase->login_pending ? 1 : 0);
    put_u32(writer, phase->broken ? 1 : 0);
    put_u32(writer, phase->listed ? 1 : 0);
    put_u32(writer, phase->step);
    put_time_left(writer, &phase->welcome);
    put_bytes(writer, phase->line, static_cast<size_t>(phase->length));
    put_bytes(writer, phase->caps, static_cast<size_t>(phase->caps_length));
    put_bytes(writer, phase->held, static_cast<size_t>(phase->held_length));
}

static void write_client(HandoverWriter* writer, const ClientConn* client) {
    int server = server_moves(client) ? half_socket(&client->conn.server) : NO_SOCKET;
    handover_begin(writer, HANDOVER_CLIENT, {client_socket(client), server});
    put_u32(writer, server >= 0 ? 1 : 0);
    put_address(writer, &client->conn.client.address);
    put_address(writer, &client->conn.server.address);
    put_u32(writer, state_handed_over(client));
    put_text(writer, client->vhost);
    put_text(writer, client->peer_host);
    const LineBuffer* input = &client->input;
    put_bytes(writer, input->data + input->read_pos,
              static_cast<size_t>(input->length - input->read_pos));
    put_u32(writer, client->tarpit_due ? 1 : 0);
    put_u32(writer, client->counted_unregistered ? 1 : 0);
    put_time_left(writer, &client->registration);
    put_time_left(writer, &client->tarpit);
    put_time_left(writer, &client->deadline);
    write_command(writer, client->command);
    put_held(writer, client->unread, false);
    put_held(writer, client->conn.client.held, false);
    write_phase(writer, server >= 0 ? client->phase : nullptr);
    put_held(writer, server >= 0 ? client->conn.server.held : nullptr, false);
    // A password check in flight: the line that asked, to be read again.
    const char* asked = client->state == CLIENT_CHECKING_PASSWORD
                            ? password_check_asked(&client->password_check)
                            : nullptr;
    put_bytes(writer, asked != nullptr ? asked : "", asked != nullptr ? strlen(asked) : 0);
    // Appended: the balancer a client came through, whose address the socket has.
    put_address(writer, &client->conn.client.via);
    client_protocol->save_session(client, writer);
    handover_end(writer);
}

static void write_link(HandoverWriter* writer, const RelayLink* link) {
    handover_begin(writer, HANDOVER_LINK, {link_client_socket(link), link_server_socket(link)});
    put_text(writer, link->nick);
    put_text(writer, link->host);
    put_address(writer, &link->conn.client.address);
    put_address(writer, &link->conn.server.address);
    put_held(writer, link->conn.client.held, true);
    put_held(writer, link->conn.server.held, true);
    put_address(writer, &link->conn.client.via);
    handover_end(writer);
}

void handover_write_state(HandoverWriter* writer, const HandoverHeader* header) {
    write_header(writer, header);
    write_listener(writer, listener_socket, false);
    write_listener(writer, tls_listener_socket, true);
    handover_write_failed_logins(writer);
    handover_write_header_waits(writer);
    handover_write_metrics(writer);
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        if (!client->conn.closing && handover_can_move(&client->conn)) write_client(writer, client);
    for (const RelayLink* link = LinkList.next; link != nullptr; link = link->next)
        if (!link->conn.closing && handover_can_move(&link->conn)) write_link(writer, link);
    handover_write_pace(writer);
}

// --- reading ---

struct RawRecord {
    uint16_t kind;
    int count;
    int sockets[MAX_RECORD_SOCKETS];
    HandoverReader fields;
};

// The next record, false at the end or when the rest is cut.
static bool next_record(HandoverReader* all, RawRecord* record) {
    unsigned char count = 0;
    if (!get_raw(all, &record->kind, sizeof record->kind) || !get_raw(all, &count, 1)) return false;
    if (count > MAX_RECORD_SOCKETS) return false;
    record->count = count;
    for (int i = 0; i < count; ++i) {
        int32_t number;
        if (!get_raw(all, &number, sizeof number)) return false;
        record->sockets[i] = number;
    }
    uint32_t length = get_u32(all);
    if (all->short_read || static_cast<size_t>(all->end - all->at) < length) return false;
    record->fields = {all->at, all->at + length, false};
    all->at += length;
    return true;
}

static HandoverRead open_handover(const unsigned char* bytes, size_t length, HandoverReader* all,
                                  HandoverHeader* header) {
    *all = {bytes, bytes + length, false};
    unsigned char magic[sizeof MAGIC];
    if (!get_raw(all, magic, sizeof magic) || memcmp(magic, MAGIC, sizeof MAGIC) != 0)
        return HANDOVER_NOT_OURS;
    uint32_t format = get_u32(all);
    if (format < HANDOVER_OLDEST_FORMAT || format > HANDOVER_FORMAT) return HANDOVER_OTHER_FORMAT;
    uint32_t header_length = get_u32(all);
    if (all->short_read || static_cast<size_t>(all->end - all->at) < header_length)
        return HANDOVER_NOT_OURS;
    HandoverReader fields = {all->at, all->at + header_length, false};
    all->at += header_length;
    *header = HandoverHeader{};
    get_text(&fields, header->version, sizeof header->version);
    header->tls_closed = get_u32(&fields);
    header->daemon_port = get_u32(&fields);
    header->tls_port = get_u32(&fields);
    get_text(&fields, header->listen_address, sizeof header->listen_address);
    get_text(&fields, header->tls_cert_file, sizeof header->tls_cert_file);
    get_text(&fields, header->tls_key_file, sizeof header->tls_key_file);
    return fields.short_read ? HANDOVER_NOT_OURS : HANDOVER_READ;
}

HandoverRead handover_read_header(const unsigned char* bytes, size_t length,
                                  HandoverHeader* header) {
    HandoverReader all;
    return open_handover(bytes, length, &all, header);
}

// A TCP socket that listens, or is a connection, as the record says.
static bool socket_as_said(int socket, bool listening) {
    struct stat info;
    if (socket < 0 || fstat(socket, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    int type = 0, accepting = 0;
    socklen_t size = sizeof type;
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    size = sizeof accepting;
    if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0) return false;
    return (accepting != 0) == listening;
}

static bool same_address(const NetAddress* a, const NetAddress* b) {
    return a->family == b->family && memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

// A connection whose peer is not the one the record names is some other socket.
static bool peer_as_said(int socket, const NetAddress* address) {
    NetAddress peer = net_peer_address(socket);
    return same_address(&peer, address);
}

static void get_address(HandoverReader* reader, NetAddress* address) {
    address->family = static_cast<int>(get_u32(reader));
    get_bytes(reader, address->bytes, sizeof address->bytes);
}

// A client behind a balancer: its socket's peer is the balancer.
static bool client_peer_as_said(int socket, const Half* half) {
    return peer_as_said(socket, half->via.family != 0 ? &half->via : &half->address);
}

// Held bytes into a half's buffer, and their time left; false when they do not fit.
static bool get_held(HandoverReader* reader, PendingBytes** held, int64_t* left) {
    char bytes[RELAY_CHUNK];
    size_t length = get_bytes(reader, bytes, sizeof bytes);
    *left = get_i64(reader);
    // Held bytes may be a PASS line or a SASL chunk on its way: no copy is left here.
    bool kept = length <= sizeof bytes && hold_bytes(held, bytes, static_cast<ssize_t>(length));
    explicit_bzero(bytes, sizeof bytes);
    return kept;
}

static void log_dropped(const char* what, int socket) {
    format_bounded(log_buffer, sizeof log_buffer,
                   "Upgrade: %s on socket %i could not be restored: closed", what, socket);
    log_event(proxy_config, log_buffer);
}

static void close_record_sockets(const RawRecord* record, const char* what) {
    for (int i = 0; i < record->count; ++i) {
        log_dropped(what, record->sockets[i]);
        close_unadmitted(record->sockets[i]);
    }
}

static void restore_listener(RawRecord* record, HandoverOutcome* outcome) {
    bool tls = get_u32(&record->fields) != 0;
    int socket = record->count == 1 ? record->sockets[0] : NO_SOCKET;
    int* slot = tls ? &outcome->tls_listener : &outcome->listener;
    if (record->fields.short_read || !socket_as_said(socket, true) || *slot >= 0) {
        close_record_sockets(record, "a listener");
        ++outcome->dropped;
        return;
    }
    *slot = socket;
}

static bool read_command(HandoverReader* fields, ClientConn* client) {
    if (get_u32(fields) == 0) return true;
    auto* command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
    if (command == nullptr) return false;
    client->command = command;
    get_text(fields, command->text, sizeof command->text);
    get_text(fields, command->password, sizeof command->password);
    command->has_password = get_u32(fields) != 0;
    command->tls = get_u32(fields) != 0;
    command->port = get_u32(fields);
    return true;
}

static bool known_state(uint32_t state) {
    return state == CLIENT_NAMING || state == CLIENT_REGISTERING ||
           state == CLIENT_CHECKING_VHOST || state == CLIENT_RESOLVING ||
           state == CLIENT_CONNECTING || state == CLIENT_TARPITTED || state == CLIENT_NEGOTIATING ||
           state == CLIENT_CHECKING_PASSWORD;
}

// The lines held for a 903, in a buffer of the size the phase would have grown.
static bool read_held_lines(HandoverReader* fields, ServerPhase* phase) {
    size_t length = 0;
    const unsigned char* lines = get_span(fields, &length);
    if (lines == nullptr || length == 0) return true;
    if (length > static_cast<size_t>(HELD_LIMIT)) return false;
    int capacity = 2 * SERVER_LINE_LIMIT;
    while (capacity < static_cast<int>(length))
        capacity *= 2;
    phase->held = static_cast<char*>(malloc(static_cast<size_t>(capacity)));
    if (phase->held == nullptr) return false;
    memcpy(phase->held, lines, length);
    phase->held_length = static_cast<int32_t>(length);
    phase->held_capacity = capacity;
    return true;
}

static bool read_phase(HandoverReader* fields, ClientConn* client, TimeLeft* left) {
    left->welcome = -1;
    if (get_u32(fields) == 0) return true;
    auto* phase = static_cast<ServerPhase*>(calloc(1, sizeof(ServerPhase)));
    if (phase == nullptr) return false;
    // Before anything can fail: the close cancels it.
    timer_init(&phase->welcome, nullptr, &client->conn);
    client->phase = phase;
    phase->login_pending = get_u32(fields) != 0;
    phase->broken = get_u32(fields) != 0;
    phase->listed = get_u32(fields) != 0;
    phase->step = static_cast<uint8_t>(get_u32(fields));
    left->welcome = get_i64(fields);
    size_t length = get_bytes(fields, phase->line, sizeof phase->line);
    // A full line without its end would have ended the phase.
    if (length >= sizeof phase->line) return false;
    phase->length = static_cast<int32_t>(length);
    length = get_bytes(fields, phase->caps, sizeof phase->caps);
    if (length >= sizeof phase->caps) return false;
    phase->caps[length] = '\0';
    phase->caps_length = static_cast<int32_t>(length);
    return read_held_lines(fields, phase);
}

// Its phase at linking.
static bool read_negotiation(HandoverReader* fields, ClientConn* client, TimeLeft* left) {
    if (!read_phase(fields, client, left)) return false;
    int64_t unused;
    return get_held(fields, &client->conn.server.held, &unused);
}

// The line of a password check in flight, which only such a client has.
static bool read_asked(HandoverReader* fields, ClientConn* client) {
    char asked[LINE_BUFFER_SIZE + 8];
    size_t length = get_bytes(fields, asked, sizeof asked);
    bool checking = client->state == CLIENT_CHECKING_PASSWORD;
    bool kept = length < sizeof asked && checking == (length > 0) &&
                memchr(asked, '\0', length) == nullptr &&
                (!checking || password_check_keep_asked(&client->password_check, asked, length));
    explicit_bzero(asked, sizeof asked);
    return kept;
}

// The registration state; false when the record does not hold together.
static bool read_client_fields(HandoverReader* fields, ClientConn* client, TimeLeft* left,
                               bool* counted) {
    client->state = static_cast<ClientState>(get_u32(fields));
    get_text(fields, client->vhost, sizeof client->vhost);
    get_text(fields, client->peer_host, sizeof client->peer_host);
    char partial[LINE_BUFFER_SIZE];
    size_t length = get_bytes(fields, partial, sizeof partial);
    if (length >= LINE_BUFFER_SIZE) return false;
    line_buffer_reset(&client->input);
    for (size_t i = 0; i < length; ++i)
        line_buffer_push(&client->input, partial[i]);
    // A partial PASS or AUTHENTICATE line is a secret.
    explicit_bzero(partial, sizeof partial);
    client->tarpit_due = get_u32(fields) != 0;
    *counted = get_u32(fields) != 0;
    left->registration = get_i64(fields);
    left->tarpit = get_i64(fields);
    left->deadline = get_i64(fields);
    if (!read_command(fields, client)) return false;
    int64_t unused;
    if (!get_held(fields, &client->unread, &unused)) return false;
    if (!get_held(fields, &client->conn.client.held, &unused)) return false;
    if (!read_negotiation(fields, client, left)) return false;
    if (!read_asked(fields, client)) return false;
    get_address(fields, &client->conn.client.via);
    // What does not hold together is wiped by the close.
    if (!client_protocol->restore_session(client, fields)) return false;
    if (!known_state(client->state)) return false;
    // An operation in flight needs what its command asked for.
    bool needs_command = client->state == CLIENT_CHECKING_VHOST ||
                         client->state == CLIENT_RESOLVING || client->state == CLIENT_CONNECTING ||
                         client->state == CLIENT_NEGOTIATING;
    bool negotiating = client->state == CLIENT_NEGOTIATING;
    return !fields->short_read && (!needs_command || client->command != nullptr) &&
           negotiating == (client->phase != nullptr);
}

static void restore_client(RawRecord* record, HandoverOutcome* outcome) {
    HandoverReader* fields = &record->fields;
    bool has_server = get_u32(fields) != 0;
    NetAddress address{}, server_address{};
    get_address(fields, &address);
    get_address(fields, &server_address);
    int socket = record->count >= 1 ? record->sockets[0] : NO_SOCKET;
    int server = has_server && record->count == 2 ? record->sockets[1] : NO_SOCKET;
    // The peer is checked once the record is read: it may be a balancer's.
    bool sockets_fit = record->count == (has_server ? 2 : 1) && socket_as_said(socket, false) &&
                       (!has_server || socket_as_said(server, false));
    ClientConn* client = sockets_fit ? append_client(&ClientList) : nullptr;
    if (client == nullptr) {
        close_record_sockets(record, "a client");
        ++outcome->dropped;
        return;
    }
    half_attach(&client->conn.client, socket, ORDER_CLIENT, nullptr, &client->conn);
    client->conn.client.address = address;
    if (server >= 0) {
        half_attach(&client->conn.server, server, ORDER_CLIENT, nullptr, &client->conn);
        client->conn.server.address = server_address;
    }
    TimeLeft left;
    bool counted = false;
    bool whole = read_client_fields(fields, client, &left, &counted);
    bool needs_server = client->state == CLIENT_CONNECTING || client->state == CLIENT_NEGOTIATING;
    if (whole && needs_server != (server >= 0)) whole = false;
    if (whole && !client_peer_as_said(socket, &client->conn.client)) whole = false;
    // A negotiating server took the connect: its peer is the one recorded.
    if (whole && client->state == CLIENT_NEGOTIATING && !peer_as_said(server, &server_address))
        whole = false;
    if (!whole) {
        log_dropped("a client", socket);
        close_connection(&client->conn, CLOSE_HANDOVER);
        ++outcome->dropped;
        return;
    }
    if (counted) count_unregistered(client);
    ++outcome->clients;
    client_taken_over(client, &left);
}

static void restore_link(RawRecord* record, HandoverOutcome* outcome) {
    HandoverReader* fields = &record->fields;
    RelayLink* link = nullptr;
    char nick[TEXT_FIELD_SIZE], host[TEXT_FIELD_SIZE];
    get_text(fields, nick, sizeof nick);
    get_text(fields, host, sizeof host);
    NetAddress client_address{}, server_address{};
    get_address(fields, &client_address);
    get_address(fields, &server_address);
    bool sockets_fit = record->count == 2 && socket_as_said(record->sockets[0], false) &&
                       socket_as_said(record->sockets[1], false) &&
                       peer_as_said(record->sockets[1], &server_address);
    if (sockets_fit) link = append_link(&LinkList);
    if (link == nullptr) {
        close_record_sockets(record, "a link");
        ++outcome->dropped;
        return;
    }
    copy_bounded(link->nick, nick, sizeof link->nick);
    copy_bounded(link->host, host, sizeof link->host);
    Half* client = &link->conn.client;
    Half* server = &link->conn.server;
    half_attach(client, record->sockets[0], ORDER_LINK, nullptr, &link->conn);
    half_attach(server, record->sockets[1], ORDER_LINK, nullptr, &link->conn);
    client->address = client_address;
    server->address = server_address;
    int64_t client_left = -1, server_left = -1;
    bool whole = get_held(fields, &client->held, &client_left) &&
                 get_held(fields, &server->held, &server_left);
    get_address(fields, &client->via);
    whole = whole && !fields->short_read && client_peer_as_said(record->sockets[0], client);
    if (!whole || !start_link(link, nullptr, 0)) {
        log_dropped("a link", record->sockets[0]);
        close_connection(&link->conn, CLOSE_HANDOVER);
        ++outcome->dropped;
        return;
    }
    // The stall deadlines go on from where they were.
    if (client->held != nullptr && client_left >= 0) timer_arm(&client->held->stall, client_left);
    if (server->held != nullptr && server_left >= 0) timer_arm(&server->held->stall, server_left);
    ++outcome->links;
}

static void restore_record(RawRecord* record, HandoverOutcome* outcome) {
    switch (record->kind) {
    case HANDOVER_LISTENER:
        restore_listener(record, outcome);
        return;
    case HANDOVER_ADDRESS:
        if (!handover_read_failed_login(&record->fields)) ++outcome->dropped;
        return;
    case HANDOVER_CLIENT:
        restore_client(record, outcome);
        return;
    case HANDOVER_LINK:
        restore_link(record, outcome);
        return;
    case HANDOVER_METRICS:
        if (!handover_read_metrics(&record->fields)) ++outcome->dropped;
        return;
    case HANDOVER_HEADER_WAIT:
        if (record->count != 1 || !socket_as_said(record->sockets[0], false) ||
            !handover_read_header_wait(&record->fields, record->sockets[0])) {
            close_record_sockets(record, "a balancer's connection");
            ++outcome->dropped;
        }
        return;
    case HANDOVER_PACE:
        if (!handover_read_pace(&record->fields)) ++outcome->dropped;
        return;
    default:
        format_bounded(log_buffer, sizeof log_buffer,
                       "Upgrade: a record of unknown kind %u skipped", record->kind);
        log_event(proxy_config, log_buffer);
        close_record_sockets(record, "a record of unknown kind");
        ++outcome->dropped;
    }
}

void handover_restore(const unsigned char* bytes, size_t length, HandoverOutcome* outcome) {
    outcome->links = outcome->clients = outcome->dropped = 0;
    outcome->listener = outcome->tls_listener = NO_SOCKET;
    HandoverReader all;
    if (open_handover(bytes, length, &all, &outcome->header) != HANDOVER_READ) return;
    RawRecord record;
    while (next_record(&all, &record))
        restore_record(&record, outcome);
    if (all.at != all.end) {
        log_event(proxy_config, "Upgrade: the handover ends in a cut record, skipped");
        ++outcome->dropped;
    }
}
