// SPDX-License-Identifier: MIT
#include "core/handover.h"

#include "core/admission.h"
#include "core/balancer_intake.h"
#include "core/client_intake.h"
#include "core/client_protocol.h"
#include "core/connect_pace.h"
#include "core/connector.h"
#include "core/failed_logins.h"
#include "core/ident_server.h"
#include "core/metrics.h"
#include "core/negotiation.h"
#include "core/relay.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <unordered_set>

// Carries the live state of the process through an upgrade as one run of bytes: a header, then
// records that each name a kind, their sockets and a block of tagged fields. Tables of field rows
// describe each block once for both writing and reading. Reading opens the header, then hands each
// record to the reader of its kind, which claims the sockets, parses the fields and tests that
// they fit together. Take-over and the dry check share that path through a Reading: take-over goes
// on past a refused record, the check stops there.
static const unsigned char MAGIC[8] = {'Q', 'E', 'L', 'H', 'O', 'V', 'E', 'R'};

// The bytes held for a half; none writes nothing.
static void put_held(FieldBytes* out, uint16_t tag, const PendingBytes* held) {
    // With no field written, the reader's pointer stays nullptr, so the restored half sends
    // directly again.
    if (held == nullptr || held->length == 0) return;
    // Only the unsent rest crosses: offset 300 and length 100 write bytes 300 to 399, which the
    // new buffer holds from its start.
    field_put(out, tag, held->data + held->offset, static_cast<size_t>(held->length));
}

static bool get_held(FieldIn field, PendingBytes** held) {
    // The length is tested while still unsigned, before the cast. An empty field succeeds and
    // allocates nothing, since hold_bytes returns early.
    if (field.length > static_cast<size_t>(RELAY_CHUNK)) return false;
    return hold_bytes(held, reinterpret_cast<const char*>(field.at),
                      static_cast<ssize_t>(field.length));
}

// A sized buffer's bytes and their count; they must leave room for a NUL.
static bool get_counted(FieldIn field, char* bytes, size_t capacity, int32_t* length) {
    // A buffer of 512 takes at most 511 bytes, the last place being for the NUL.
    if (field.length >= capacity) return false;
    memcpy(bytes, field.at, field.length);
    bytes[field.length] = '\0';
    *length = static_cast<int32_t>(field.length);
    return true;
}

// --- the header ---

constexpr FieldRow<HandoverHeader> header_fields[] = {
    field<&HandoverHeader::version>(1),        field<&HandoverHeader::tls_closed>(2),
    field<&HandoverHeader::daemon_port>(3),    field<&HandoverHeader::tls_port>(4),
    field<&HandoverHeader::listen_address>(5), field<&HandoverHeader::tls_cert_file>(6),
    field<&HandoverHeader::tls_key_file>(7),
};
static_assert(fields_valid(header_fields));

// --- a listener ---

struct CarriedListener {
    // Chooses the outcome's slot on reading: the TLS listener or the plain one.
    bool tls;
};

constexpr FieldRow<CarriedListener> listener_fields[] = {
    field<&CarriedListener::tls>(1),
};
static_assert(fields_valid(listener_fields));

// --- the server's half of a negotiation at linking ---

// The lines held for a 903, in a buffer of the size the phase would have grown.
static bool get_held_lines(FieldIn field, ServerPhase* phase) {
    // Nothing held leaves the pointer nullptr and both counts 0, as in a fresh phase.
    if (field.length == 0) return true;
    if (field.length > static_cast<size_t>(HELD_LIMIT)) return false;
    // Doubling reaches the first step that fits: from a start of 1024, 3000 bytes give 4096. The
    // limit tested above bounds the loop.
    int capacity = 2 * SERVER_LINE_LIMIT;
    while (capacity < static_cast<int>(field.length))
        capacity *= 2;
    phase->held = static_cast<char*>(malloc(static_cast<size_t>(capacity)));
    if (phase->held == nullptr) return false;
    // The phase owns the buffer from here; let_go frees it when the record was only checked.
    memcpy(phase->held, field.at, field.length);
    phase->held_length = static_cast<int32_t>(field.length);
    phase->held_capacity = capacity;
    return true;
}

constexpr FieldRow<ServerPhase> phase_fields[] = {
    field<&ServerPhase::login_pending>(1),
    field<&ServerPhase::broken>(2),
    field<&ServerPhase::listed>(3),
    field<&ServerPhase::step>(4),
    // The partial server line: a full line without its end would have ended the phase.
    {5,
     [](FieldBytes* out, uint16_t tag, const ServerPhase* phase) {
         field_put(out, tag, phase->line, static_cast<size_t>(phase->length));
     },
     [](FieldIn field, ServerPhase* phase) {
         return get_counted(field, phase->line, sizeof phase->line, &phase->length);
     }},
    {6,
     [](FieldBytes* out, uint16_t tag, const ServerPhase* phase) {
         field_put(out, tag, phase->caps, static_cast<size_t>(phase->caps_length));
     },
     [](FieldIn field, ServerPhase* phase) {
         return get_counted(field, phase->caps, sizeof phase->caps, &phase->caps_length);
     }},
    {7,
     [](FieldBytes* out, uint16_t tag, const ServerPhase* phase) {
         // Nothing held writes no field, and the reader then allocates no buffer.
         if (phase->held_length > 0)
             field_put(out, tag, phase->held, static_cast<size_t>(phase->held_length));
     },
     get_held_lines},
};
static_assert(fields_valid(phase_fields));

// --- a client's connection ---

// A client as it crosses: its record, and what the new image needs besides.
struct CarriedClient {
    // Borrowed, not owned: the connection lists or let_go see to its end.
    ClientConn* client;
    bool server;   // its server socket moves with it
    // Filled only on reading. When writing, the rows take the time left from the client's own
    // timers.
    TimeLeft left; // -1 for a timer not armed
    bool counted;  // held against its address's cap: counted again once restored
};

// A connect whose TLS handshake had begun starts again in the new image: its server
// socket is not handed over. A negotiation with a TLS server is ended before the
// state is written (startup/upgrade.cpp).
static bool server_moves(const ClientConn* client) {
    return (client->state == CLIENT_CONNECTING || client->state == CLIENT_NEGOTIATING) &&
           client->conn.server.tls == nullptr;
}

// A listing that is going out ends with the old image: the supervisor has what was
// sent, and may ask again; its later lines go on. A negotiation with a TLS server,
// which the exec ends first, goes as it will then stand: registered, unlinked, so
// that the dry run before it reads what take-over would.
static ClientState state_handed_over(const ClientConn* client) {
    // Back to the lookup: connect_step_taken_over calls connect_client for this state, which needs
    // the command that client_holds_together asks for.
    if (client->state == CLIENT_CONNECTING && !server_moves(client)) return CLIENT_RESOLVING;
    if (client->state == CLIENT_NEGOTIATING && !server_moves(client)) return CLIENT_REGISTERING;
    if (client->state == CLIENT_LISTING) return CLIENT_REGISTERING;
    return client->state;
}

// Reaches a member of the client through the carried record's pointer, so that plain members need
// no row functions of their own.
template <auto Member> constexpr FieldRow<CarriedClient> client_field(uint16_t tag) {
    return field_via<&CarriedClient::client, Member>(tag);
}

// A deadline of the client, carried as its time left.
template <auto Deadline, auto Left> constexpr FieldRow<CarriedClient> client_timer(uint16_t tag) {
    // The deadline and its place in TimeLeft are template arguments because the row's lambdas
    // capture nothing.
    return {tag,
            [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
                put_time_left(out, tag, &(carried->client->*Deadline));
            },
            [](FieldIn field, CarriedClient* carried) {
                // Only noted here, not armed: the record may still be refused, and the times are
                // applied once its sockets are attached.
                return get_time_left(field, &(carried->left.*Left));
            }};
}

// The partial line; a partial PASS or AUTHENTICATE line is a secret.
static void put_partial_line(FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
    const LineBuffer* input = &carried->client->input;
    // With read_pos 20 and length 32, the 12 bytes not yet consumed cross; what was read before
    // them does not.
    field_put(out, tag, input->data + input->read_pos,
              static_cast<size_t>(input->length - input->read_pos));
}

static bool get_partial_line(FieldIn field, CarriedClient* carried) {
    if (field.length >= LINE_BUFFER_SIZE) return false;
    LineBuffer* input = &carried->client->input;
    line_buffer_reset(input);
    // Pushed one by one instead of copied, so that the buffer reaches its state in the same way as
    // with bytes from a socket.
    for (size_t i = 0; i < field.length; ++i)
        line_buffer_push(input, static_cast<char>(field.at[i]));
    return true;
}

static void put_command(FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
    // No command writes no field; client_holds_together then decides whether the state can do
    // without one.
    if (carried->client->command != nullptr) put_command_block(out, tag, carried->client->command);
}

static bool get_command(FieldIn field, CarriedClient* carried) {
    auto* command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
    if (command == nullptr) return false;
    // Attached before it is parsed, so that a block that fails halfway is still freed with the
    // client.
    carried->client->command = command;
    return get_command_block(field, command);
}

static void put_phase(FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
    // A negotiation whose server stays behind is written as CLIENT_REGISTERING, and a phase beside
    // that state would make the reader refuse the whole client.
    if (carried->server && carried->client->phase != nullptr)
        put_nested(out, tag, phase_fields, carried->client->phase);
}

static bool get_phase(FieldIn field, CarriedClient* carried) {
    auto* phase = static_cast<ServerPhase*>(calloc(1, sizeof(ServerPhase)));
    if (phase == nullptr) return false;
    // Before anything can fail: the close cancels it.
    timer_init(&phase->welcome, nullptr, &carried->client->conn);
    // Hung on the client before its fields are read, so that a failure in the middle leaves it to
    // be freed with the client.
    carried->client->phase = phase;
    return fields_read(field, phase_fields, phase);
}

// The line of a password check in flight: the new image reads it again.
static void put_asked(FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
    const ClientConn* client = carried->client;
    // Asked for in this state only, since client_holds_together wants the line there and nowhere
    // else.
    const char* asked = client->state == CLIENT_CHECKING_PASSWORD
                            ? password_check_asked(&client->password_check)
                            : nullptr;
    if (asked != nullptr) field_put(out, tag, asked, strlen(asked));
}

static bool get_asked(FieldIn field, CarriedClient* carried) {
    const auto* asked = reinterpret_cast<const char*>(field.at);
    // The line must not be empty and may hold no NUL: put_asked and let_go measure it with strlen,
    // so anything behind a NUL would be neither written again nor wiped.
    return field.length > 0 && field.length < LINE_BUFFER_SIZE + 8 &&
           memchr(asked, '\0', field.length) == nullptr &&
           password_check_keep_asked(&carried->client->password_check, asked, field.length);
}

static void put_session(FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
    if (carried->client->session == nullptr) return;
    // The protocol appends its own fields straight to the output, so the size of this field is
    // known only once save_session is done; field_close completes it.
    size_t opened = field_open(out, tag);
    client_protocol->save_session(carried->client, out);
    field_close(out, opened);
}

// What does not hold together is wiped by the close.
static bool get_session(FieldIn field, CarriedClient* carried) {
    // The session block was allocated along with the client. Where the protocol keeps none, a
    // field that carries one is refused.
    return carried->client->session != nullptr &&
           client_protocol->restore_session(carried->client, field);
}

// Each row judges its own field alone. Whether the fields agree with each other, such as a state
// and its command, is left to client_holds_together once all are read.
constexpr FieldRow<CarriedClient> client_fields[] = {
    field<&CarriedClient::server>(1),
    {2,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         put_address(out, tag, &carried->client->conn.client.address);
     },
     [](FieldIn field, CarriedClient* carried) {
         return get_address(field, &carried->client->conn.client.address);
     }},
    {3,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         put_address(out, tag, &carried->client->conn.server.address);
     },
     [](FieldIn field, CarriedClient* carried) {
         return get_address(field, &carried->client->conn.server.address);
     }},
    {4,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         // The state as the new image should find it, not as it stands: a client that is listing
         // is written as CLIENT_REGISTERING.
         field_put_value(out, tag, state_handed_over(carried->client));
     },
     [](FieldIn field, CarriedClient* carried) {
         return field_get_value(field, &carried->client->state);
     }},
    client_field<&ClientConn::vhost>(5),
    client_field<&ClientConn::peer_host>(6),
    {7, put_partial_line, get_partial_line},
    client_field<&ClientConn::tarpit_due>(8),
    {9,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         field_put_value(out, tag, carried->client->counted_unregistered);
     },
     [](FieldIn field, CarriedClient* carried) {
         // Read beside the client, not into its own flag: restore_client makes the count through
         // count_unregistered, once the sockets have proved to be the right ones.
         return field_get_value(field, &carried->counted);
     }},
    client_timer<&ClientConn::registration, &TimeLeft::registration>(10),
    client_timer<&ClientConn::tarpit, &TimeLeft::tarpit>(11),
    client_timer<&ClientConn::deadline, &TimeLeft::deadline>(12),
    {13, put_command, get_command},
    {14,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         put_held(out, tag, carried->client->unread);
     },
     [](FieldIn field, CarriedClient* carried) {
         return get_held(field, &carried->client->unread);
     }},
    {15,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         put_held(out, tag, carried->client->conn.client.held);
     },
     [](FieldIn field, CarriedClient* carried) {
         return get_held(field, &carried->client->conn.client.held);
     }},
    {16, put_phase, get_phase},
    {17,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         // The same condition as for the phase itself, whose timer this is.
         if (carried->server && carried->client->phase != nullptr)
             put_time_left(out, tag, &carried->client->phase->welcome);
     },
     [](FieldIn field, CarriedClient* carried) {
         return get_time_left(field, &carried->left.welcome);
     }},
    {18,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         // Bytes for the server cross only with its socket; without it they would have nowhere to
         // go, and client_holds_together refuses them.
         if (carried->server) put_held(out, tag, carried->client->conn.server.held);
     },
     [](FieldIn field, CarriedClient* carried) {
         return get_held(field, &carried->client->conn.server.held);
     }},
    // The protocol's session, a block of its own table.
    {19, put_session, get_session},
    {20, put_asked, get_asked},
    // The balancer it came through, whose address its socket has.
    {21,
     [](FieldBytes* out, uint16_t tag, const CarriedClient* carried) {
         // Without the field the family stays 0, which is how client_peer_as_said knows a direct
         // client.
         if (carried->client->conn.client.via.family != 0)
             put_address(out, tag, &carried->client->conn.client.via);
     },
     [](FieldIn field, CarriedClient* carried) {
         return get_address(field, &carried->client->conn.client.via);
     }},
};
static_assert(fields_valid(client_fields));

// The state comes from the bytes as a bare value, so it is compared with the states a reader can
// continue. CLIENT_LISTING is absent because state_handed_over writes another in its place.
static bool known_state(ClientState state) {
    return state == CLIENT_NAMING || state == CLIENT_REGISTERING ||
           state == CLIENT_CHECKING_VHOST || state == CLIENT_RESOLVING ||
           state == CLIENT_CONNECTING || state == CLIENT_TARPITTED || state == CLIENT_NEGOTIATING ||
           state == CLIENT_CHECKING_PASSWORD;
}

// An operation in flight needs what its command asked for, a connect or a
// negotiation its server socket; only a negotiation has a phase, and only a
// password check the line that asked.
static bool client_holds_together(const CarriedClient* carried) {
    const ClientConn* client = carried->client;
    ClientState state = client->state;
    if (!known_state(state)) return false;
    bool needs_command = state == CLIENT_CHECKING_VHOST || state == CLIENT_RESOLVING ||
                         state == CLIENT_CONNECTING || state == CLIENT_NEGOTIATING;
    bool needs_server = state == CLIENT_CONNECTING || state == CLIENT_NEGOTIATING;
    // The command is only required, never forbidden, while the other parts must match the state in
    // both directions: CLIENT_CONNECTING without a server socket is refused, and so is
    // CLIENT_NAMING with a phase.
    return (!needs_command || client->command != nullptr) && needs_server == carried->server &&
           (state == CLIENT_NEGOTIATING) == (client->phase != nullptr) &&
           (state == CLIENT_CHECKING_PASSWORD) ==
               (password_check_asked(&client->password_check) != nullptr) &&
           (carried->server || client->conn.server.held == nullptr);
}

// --- a link ---

struct CarriedLink {
    // Borrowed: the link is on its list, or let_go frees it after the check.
    RelayLink* link;
    int64_t client_left; // the stall deadlines' time left, -1 for none
    int64_t server_left;
};

// The counterpart of client_field for plain members of a link.
template <auto Member> constexpr FieldRow<CarriedLink> link_field(uint16_t tag) {
    return field_via<&CarriedLink::link, Member>(tag);
}

// The address, the held bytes and the stall deadline of a half of the link.
template <auto HalfOf> constexpr FieldRow<CarriedLink> link_address(uint16_t tag) {
    // HalfOf is a pointer to one of the two Half members of the connection, so one template makes
    // the rows of both ends.
    return {tag,
            [](FieldBytes* out, uint16_t tag, const CarriedLink* carried) {
                put_address(out, tag, &(carried->link->conn.*HalfOf).address);
            },
            [](FieldIn field, CarriedLink* carried) {
                return get_address(field, &(carried->link->conn.*HalfOf).address);
            }};
}
template <auto HalfOf> constexpr FieldRow<CarriedLink> link_held(uint16_t tag) {
    return {tag,
            [](FieldBytes* out, uint16_t tag, const CarriedLink* carried) {
                put_held(out, tag, (carried->link->conn.*HalfOf).held);
            },
            [](FieldIn field, CarriedLink* carried) {
                // The bytes arrive before the link runs and wait in the half as they did in the
                // old image.
                return get_held(field, &(carried->link->conn.*HalfOf).held);
            }};
}
template <auto HalfOf, auto Left> constexpr FieldRow<CarriedLink> link_stall(uint16_t tag) {
    return {tag,
            [](FieldBytes* out, uint16_t tag, const CarriedLink* carried) {
                // The stall timer is part of the held buffer. With nothing held no field is
                // written, and the reader keeps its -1.
                const PendingBytes* held = (carried->link->conn.*HalfOf).held;
                if (held != nullptr) put_time_left(out, tag, &held->stall);
            },
            [](FieldIn field, CarriedLink* carried) {
                // Kept aside in the carried record, because restore_link arms the timers only
                // after the link has started.
                return get_time_left(field, &(carried->*Left));
            }};
}

// The filter on a negotiated link's server lines: where it stands in a line, the
// name and spaces it keeps back, the line start it holds.
constexpr FieldRow<ServerLineFilter> filter_fields[] = {
    field<&ServerLineFilter::active>(1),
    field<&ServerLineFilter::state>(2),
    field<&ServerLineFilter::matched>(3),
    field<&ServerLineFilter::flags>(4),
    field<&ServerLineFilter::spaces>(5),
    {6,
     [](FieldBytes* out, uint16_t tag, const ServerLineFilter* filter) {
         if (filter->name_length > 0) field_put(out, tag, filter->name, filter->name_length);
     },
     [](FieldIn field, ServerLineFilter* filter) {
         // The name crosses as counted bytes without a NUL, so it may fill its array completely.
         if (field.length > sizeof filter->name) return false;
         memcpy(filter->name, field.at, field.length);
         filter->name_length = static_cast<uint8_t>(field.length);
         return true;
     }},
    {7,
     [](FieldBytes* out, uint16_t tag, const ServerLineFilter* filter) {
         put_held(out, tag, filter->held);
     },
     [](FieldIn field, ServerLineFilter* filter) { return get_held(field, &filter->held); }},
};
static_assert(fields_valid(filter_fields));

constexpr FieldRow<CarriedLink> link_fields[] = {
    link_field<&RelayLink::nick>(1),
    link_field<&RelayLink::host>(2),
    link_address<&Connection::client>(3),
    link_address<&Connection::server>(4),
    link_held<&Connection::client>(5),
    link_stall<&Connection::client, &CarriedLink::client_left>(6),
    link_held<&Connection::server>(7),
    link_stall<&Connection::server, &CarriedLink::server_left>(8),
    {9,
     [](FieldBytes* out, uint16_t tag, const CarriedLink* carried) {
         if (carried->link->conn.client.via.family != 0)
             put_address(out, tag, &carried->link->conn.client.via);
     },
     [](FieldIn field, CarriedLink* carried) {
         return get_address(field, &carried->link->conn.client.via);
     }},
    {10,
     [](FieldBytes* out, uint16_t tag, const CarriedLink* carried) {
         // A link whose filter is not active writes nothing, and its new record keeps the filter
         // as it was created.
         if (carried->link->filter.active)
             put_nested(out, tag, filter_fields, &carried->link->filter);
     },
     [](FieldIn field, CarriedLink* carried) {
         ServerLineFilter* filter = &carried->link->filter;
         // Fields may each be valid and still add up to too much: a backlog of 1023 bytes passes,
         // one of 1024 is refused.
         return fields_read(field, filter_fields, filter) &&
                server_filter_backlog(filter) < RELAY_CHUNK;
     }},
};
static_assert(fields_valid(link_fields));

// --- writing ---

bool handover_can_move(const Connection* connection) {
    // A TLS session lives in the memory of this process and no row carries it, so a client that
    // speaks TLS cannot cross, whatever it is doing.
    if (connection->client.tls != nullptr) return false;
    // A link's TLS server side cannot move; a connect's handshake is made again.
    return connection->kind == CONNECTION_CLIENT || connection->server.tls == nullptr;
}

static void write_header(HandoverWriter* writer, const HandoverHeader* header) {
    handover_put_raw(writer, MAGIC, sizeof MAGIC);
    uint32_t format = HANDOVER_FORMAT;
    handover_put_raw(writer, &format, sizeof format);
    // The place is kept as an offset, not as a pointer: the buffer may move while the fields are
    // appended.
    size_t start = writer->bytes.size();
    // A zero holds the place of the length, which is known only after the fields are written.
    uint32_t length = 0;
    handover_put_raw(writer, &length, sizeof length);
    fields_write(&writer->bytes, header_fields, header);
    // The 4 bytes of the length itself do not count: a start of 12 and a final size of 66 give a
    // length of 50.
    length = static_cast<uint32_t>(writer->bytes.size() - start - 4);
    memcpy(writer->bytes.data() + start, &length, sizeof length);
}

static void write_listener(HandoverWriter* writer, int socket, bool tls) {
    // A listener that is not open gets no record, and its slot in the outcome stays NO_SOCKET.
    if (socket < 0) return;
    handover_begin(writer, HANDOVER_LISTENER, {socket});
    CarriedListener listener = {tls};
    fields_write(&writer->bytes, listener_fields, &listener);
    handover_end(writer);
}

static void write_client(HandoverWriter* writer, const ClientConn* client) {
    bool server = server_moves(client);
    // restore_client expects two sockets when the server field is set and one when it is not, so
    // both come from the same server_moves result.
    handover_begin(writer, HANDOVER_CLIENT,
                   {client_socket(client), server ? half_socket(&client->conn.server) : NO_SOCKET});
    // The row type is shared with the reader and so holds a pointer that is not const; the writing
    // side only reads through it. The empty time values go unused here.
    CarriedClient carried = {const_cast<ClientConn*>(client), server, {}, false};
    fields_write(&writer->bytes, client_fields, &carried);
    handover_end(writer);
}

static void write_link(HandoverWriter* writer, const RelayLink* link) {
    handover_begin(writer, HANDOVER_LINK, {link_client_socket(link), link_server_socket(link)});
    // The two -1 are placeholders: link_stall takes the time left from the held buffers
    // themselves.
    CarriedLink carried = {const_cast<RelayLink*>(link), -1, -1};
    fields_write(&writer->bytes, link_fields, &carried);
    handover_end(writer);
}

void handover_write_state(HandoverWriter* writer, const HandoverHeader* header) {
    write_header(writer, header);
    write_listener(writer, listener_socket, false);
    write_listener(writer, tls_listener_socket, true);
    // The addresses go ahead of the clients, which restore_client counts against their addresses
    // as it reads them.
    handover_write_failed_logins(writer);
    handover_write_header_waits(writer);
    handover_write_metrics(writer);
    // A connection that is closing or cannot move gets no record, so its sockets are named nowhere
    // in the handover.
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        if (!client->conn.closing && handover_can_move(&client->conn)) write_client(writer, client);
    for (const RelayLink* link = LinkList.next; link != nullptr; link = link->next)
        if (!link->conn.closing && handover_can_move(&link->conn)) write_link(writer, link);
    // After the clients: a queued client is named by its socket.
    handover_write_pace(writer);
    handover_write_idents(writer);
}

// --- reading ---

struct RawRecord {
    // One record as cut from the bytes. Only the first count entries of both arrays mean anything,
    // and fields points into the handover itself, so those bytes must outlive the record.
    uint16_t kind;
    int count;
    int sockets[MAX_RECORD_SOCKETS];
    bool claimed[MAX_RECORD_SOCKETS]; // taken by this record: its reader closes them
    FieldIn fields;
};

// A cursor over the whole handover.
struct Cursor {
    // Moves forward only and does not pass end, which keeps the subtraction in take from going
    // negative.
    const unsigned char* at;
    const unsigned char* end;
};

static bool take(Cursor* cursor, void* out, size_t length) {
    // All or nothing: with 3 bytes left, a 4-byte read fails and the cursor stays. The remainder
    // is compared because adding a large length to the pointer could overflow.
    if (static_cast<size_t>(cursor->end - cursor->at) < length) return false;
    memcpy(out, cursor->at, length);
    cursor->at += length;
    return true;
}

// A sized block; false when it is cut.
static bool take_block(Cursor* cursor, FieldIn* block) {
    // The length is read from the bytes and tested against what is left before the block is handed
    // out, so a reader of fields cannot run past the end.
    uint32_t length;
    if (!take(cursor, &length, sizeof length) ||
        static_cast<size_t>(cursor->end - cursor->at) < length)
        return false;
    *block = {cursor->at, length};
    cursor->at += length;
    return true;
}

// The next record, false at the end or when the rest is cut.
static bool next_record(Cursor* all, RawRecord* record) {
    // A record starts with a 2-byte kind and a 1-byte count, then 4 bytes for each socket and 4
    // for the size of its fields: 15 bytes ahead of the fields for a link with its two sockets.
    unsigned char count = 0;
    if (!take(all, &record->kind, sizeof record->kind) || !take(all, &count, 1)) return false;
    // Tested before the loop, since the arrays hold MAX_RECORD_SOCKETS entries and a byte can say
    // up to 255.
    if (count > MAX_RECORD_SOCKETS) return false;
    record->count = count;
    for (int i = 0; i < count; ++i) {
        int32_t number;
        if (!take(all, &number, sizeof number)) return false;
        record->sockets[i] = number;
    }
    return take_block(all, &record->fields);
}

static HandoverRead open_handover(const unsigned char* bytes, size_t length, Cursor* all,
                                  HandoverHeader* header) {
    *all = {bytes, bytes + length};
    *header = HandoverHeader{};
    unsigned char magic[sizeof MAGIC];
    // The mark is compared before the format is looked at, so that foreign bytes are called not
    // ours instead of another format.
    if (!take(all, magic, sizeof magic) || memcmp(magic, MAGIC, sizeof MAGIC) != 0)
        return HANDOVER_NOT_OURS;
    uint32_t format = 0;
    if (!take(all, &format, sizeof format)) return HANDOVER_NOT_OURS;
    // Both ends of the range are accepted. A newer format is refused as well as one that is too
    // old.
    if (format < HANDOVER_OLDEST_FORMAT || format > HANDOVER_FORMAT) return HANDOVER_OTHER_FORMAT;
    FieldIn fields;
    // Fields read before the failure may already stand in the header, so it is emptied again:
    // callers see a whole header or a blank one.
    if (!take_block(all, &fields) || !fields_read(fields, header_fields, header)) {
        *header = HandoverHeader{};
        return HANDOVER_NOT_OURS;
    }
    return HANDOVER_READ;
}

HandoverRead handover_read_header(const unsigned char* bytes, size_t length,
                                  HandoverHeader* header) {
    // The cursor is dropped, so this reads the header alone and leaves the records untouched.
    Cursor all;
    return open_handover(bytes, length, &all, header);
}

bool handover_load(int descriptor, FieldBytes* bytes) {
    struct stat info;
    // The size is bounded before the buffer is allocated, and an empty file is refused here.
    if (fstat(descriptor, &info) != 0 || info.st_size <= 0 ||
        static_cast<size_t>(info.st_size) > HANDOVER_MAX_BYTES)
        return false;
    bytes->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        // Reading at explicit offsets leaves the descriptor's file position as it was, so the same
        // descriptor can be read again from the start.
        ssize_t got =
            pread(descriptor, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // An end of file before the size fstat gave counts as a failure, not as a shorter
        // handover.
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// One reader for take-over and for the check: the check keeps nothing, touches no
// socket, and stops at the first record that would not be restored.
struct Reading {
    bool keep = false;
    bool any = false; // no given set: a record may name any descriptor
    std::unordered_set<int> given;
    std::unordered_set<int> taken; // by a record read so far, kept or closed
    // Belongs to the caller and is set by start_reading; the readers below use it without a test.
    HandoverOutcome* outcome = nullptr;
    char* reason = nullptr; // the check's, of the first refusal
    size_t capacity = 0;
};

// Marks which of the record's descriptors it takes: one given, and taken by no
// record before it. True when it takes all it names.
static bool claim_sockets(Reading* reading, RawRecord* record) {
    bool all = true;
    for (int i = 0; i < record->count; ++i) {
        int socket = record->sockets[i];
        bool given = reading->any ? socket >= 0 : reading->given.contains(socket);
        // The insert fails for a number taken before, so a record that names 7 twice claims it
        // once and is then refused. A number that was not given is not entered among the taken.
        record->claimed[i] = given && reading->taken.insert(socket).second;
        if (!record->claimed[i]) all = false;
    }
    return all;
}

static void log_dropped(const char* what, int socket) {
    format_bounded(log_buffer, sizeof log_buffer,
                   "Upgrade: %s on socket %i could not be restored: closed", what, socket);
    log_event(proxy_config, log_buffer);
}

// A record that will not be restored: the check says why, take-over closes what of
// its descriptors was this record's to take, and no other.
static void refuse_record(Reading* reading, const RawRecord* record, const char* what,
                          const char* why) {
    // Counted ahead of everything else: the test for 1 below picks the first refusal, and
    // read_records stops the check by this count.
    ++reading->outcome->dropped;
    if (!reading->keep) {
        // Some kinds of record name no socket, and the text then shows NO_SOCKET.
        int socket = record->count > 0 ? record->sockets[0] : NO_SOCKET;
        if (reading->outcome->dropped == 1)
            format_bounded(reading->reason, reading->capacity, "%s on socket %i: %s", what, socket,
                           why);
        return;
    }
    for (int i = 0; i < record->count; ++i) {
        // An unclaimed number was either not given or belongs to an earlier record, which may be
        // in use by now; closing it here would cut that one off.
        if (!record->claimed[i]) continue;
        log_dropped(what, record->sockets[i]);
        close_unadmitted(record->sockets[i]);
    }
}

// A TCP socket that listens, or is a connection, as the record says.
static bool socket_as_said(int socket, bool listening) {
    struct stat info;
    // A number may be closed or be a plain file by now, so the kernel is asked what it is before
    // any socket option is read.
    if (socket < 0 || fstat(socket, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    int type = 0, accepting = 0;
    socklen_t size = sizeof type;
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    // getsockopt writes the size back through this variable, so it is set again for the second
    // question.
    size = sizeof accepting;
    if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0) return false;
    return (accepting != 0) == listening;
}

static bool same_address(const NetAddress* a, const NetAddress* b) {
    // The whole array is compared whatever the family, so bytes a shorter address does not use
    // must be equal too.
    return a->family == b->family && memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

// A connection whose peer is not the one the record names is some other socket.
static bool peer_as_said(int socket, const NetAddress* address) {
    NetAddress peer = net_peer_address(socket);
    return same_address(&peer, address);
}

// A client behind a balancer: its socket's peer is the balancer.
static bool client_peer_as_said(int socket, const Half* half) {
    return peer_as_said(socket, half->via.family != 0 ? &half->via : &half->address);
}

static void restore_listener(Reading* reading, RawRecord* record) {
    const char* what = "a listener";
    CarriedListener listener = {};
    // The sockets are claimed before the fields are judged, so that a refusal on any ground knows
    // which descriptors it may close.
    bool ours = claim_sockets(reading, record);
    if (!fields_read(record->fields, listener_fields, &listener) || record->count != 1)
        return refuse_record(reading, record, what, "its record does not hold together");
    if (!ours) return refuse_record(reading, record, what, "not handed over");
    int* slot = listener.tls ? &reading->outcome->tls_listener : &reading->outcome->listener;
    // Both slots start as NO_SOCKET, so a filled one means an earlier record of the same kind. The
    // check fills them too and thus finds the duplicate.
    if (*slot >= 0) return refuse_record(reading, record, what, "a second one of its kind");
    if (reading->keep && !socket_as_said(record->sockets[0], true))
        return refuse_record(reading, record, what, "not a listening socket");
    *slot = record->sockets[0];
}

static void restore_address(Reading* reading, RawRecord* record) {
    // This kind should name no socket. Claiming whatever it names lets refuse_record close it on
    // take-over.
    claim_sockets(reading, record);
    if (record->count != 0 || !handover_read_failed_login(record->fields, reading->keep))
        refuse_record(reading, record, "a failed-login address",
                      "its record does not hold together");
}

// A record read by the check, let go with what it holds; secrets are wiped.
static void let_go(Connection* connection, size_t size) {
    free_held(&connection->client.held);
    free_held(&connection->server.held);
    // The connection is a member of a larger record, and its kind tells which one, so it must be
    // set before this is called.
    if (connection->kind == CONNECTION_LINK) free_held(&link_of(connection)->filter.held);
    if (connection->kind == CONNECTION_CLIENT) {
        ClientConn* client = client_of(connection);
        if (client->session != nullptr) {
            // The protocol lets go of what the session holds first; the block itself is freed
            // after that.
            client_protocol->forget_session(client);
            free(client->session);
        }
        char* asked = password_check_take_asked(&client->password_check);
        // Wiped while its length can still be measured, since the line may contain a password.
        if (asked != nullptr) explicit_bzero(asked, strlen(asked));
        free(asked);
        free(client->command);
        free(client->unread);
        if (client->phase != nullptr) free(client->phase->held);
        free(client->phase);
    }
    // The size is that of the whole record, not of its Connection alone. The record is also freed
    // through this pointer, so conn has to be the first member of both record types.
    explicit_bzero(connection, size);
    free(connection);
}

// Take-over's records go on their list; the check's stand alone.
template <class Record> static Record* new_record(bool keep, Record* head, ConnectionKind kind) {
    // On take-over the record joins its list at once, so a later refusal has to go through
    // retire_connection instead of let_go.
    if (keep) {
        if constexpr (std::is_same_v<Record, ClientConn>)
            return append_client(head);
        else
            return append_link(head);
    }
    auto* record = static_cast<Record*>(calloc(1, sizeof(Record)));
    if (record == nullptr) return nullptr;
    // let_go chooses what to free by the kind, and the halves need half_init because calloc leaves
    // them with socket 0, a valid descriptor.
    record->conn.kind = kind;
    half_init(&record->conn.client);
    half_init(&record->conn.server);
    if constexpr (std::is_same_v<Record, ClientConn>) {
        // Without a protocol, or with one that keeps no session, none is allocated, and
        // get_session refuses a record that carries one.
        size_t size = client_protocol != nullptr ? client_protocol->session_size : 0;
        if (size > 0 && (record->session = calloc(1, size)) == nullptr) {
            free(record);
            return nullptr;
        }
    }
    return record;
}

// Its sockets are the ones it names, of the kind and with the peers it says.
static bool client_sockets_fit(const RawRecord* record, const CarriedClient* carried) {
    const ClientConn* client = carried->client;
    // The caller has made sure of the count by now, so index 0 exists, and index 1 whenever a
    // server is carried.
    int socket = record->sockets[0];
    if (!socket_as_said(socket, false) || !client_peer_as_said(socket, &client->conn.client))
        return false;
    if (!carried->server) return true;
    // A connect still under way may have no peer to compare yet, so for that state only the kind
    // of socket is tested.
    int server = record->sockets[1];
    // A negotiating server took the connect: its peer is the one recorded.
    return socket_as_said(server, false) && (client->state != CLIENT_NEGOTIATING ||
                                             peer_as_said(server, &client->conn.server.address));
}

// What the check makes of a record read: counted, or its first refusal.
static bool checked(Reading* reading, const RawRecord* record, const char* what, bool whole,
                    bool ours) {
    // One refusal for each record: when it neither holds together nor was handed over, the first
    // of these is the reason given.
    if (!whole)
        refuse_record(reading, record, what, "its record does not hold together");
    else if (!ours)
        refuse_record(reading, record, what, "not handed over");
    return whole && ours;
}

// A client restored past its CONN goes on with its connect's step: a lookup
// starts again, a connect or a phase waits out its time left.
static void connect_step_taken_over(ClientConn* client, const TimeLeft* left) {
    // Reached only for clients that client_taken_over did not finish with. A connect without a
    // recorded deadline, -1, is passed on as having 0 left.
    if (client->state == CLIENT_RESOLVING)
        connect_client(client);
    else if (client->state == CLIENT_CONNECTING)
        connect_taken_over(client, left->deadline < 0 ? 0 : left->deadline);
    else
        negotiation_taken_over(client, left->welcome, left->deadline);
}

static void restore_client(Reading* reading, RawRecord* record) {
    const char* what = "a client";
    bool ours = claim_sockets(reading, record);
    ClientConn* client = new_record(reading->keep, &ClientList, CONNECTION_CLIENT);
    if (client == nullptr) return refuse_record(reading, record, what, "no memory");
    // The times start at -1, so a field that is absent reads as a timer that was not armed.
    CarriedClient carried = {client, false, {-1, -1, -1, -1}, false};
    // The fields are read before client_holds_together looks at the client, and the socket count
    // is compared with the server flag they set.
    bool whole = fields_read(record->fields, client_fields, &carried) &&
                 client_holds_together(&carried) && record->count == (carried.server ? 2 : 1);
    if (!reading->keep) {
        // The check frees the client before it reports, whole or not, so none of its records
        // outlive their turn.
        let_go(&client->conn, sizeof *client);
        if (checked(reading, record, what, whole, ours)) ++reading->outcome->clients;
        return;
    }
    // The order matters: only a whole record is sure to have the sockets that client_sockets_fit
    // looks up by index.
    if (!ours || !whole || !client_sockets_fit(record, &carried)) {
        // Its sockets are not attached: its free closes none of them.
        retire_connection(&client->conn);
        // No reason is passed, since take-over logs only what was dropped and on which socket.
        return refuse_record(reading, record, what, "");
    }
    // From here on the client owns the sockets and half_of_socket finds it, which the pace records
    // written after the clients rely on.
    half_attach(&client->conn.client, record->sockets[0], ORDER_CLIENT, nullptr, &client->conn);
    if (carried.server)
        half_attach(&client->conn.server, record->sockets[1], ORDER_CLIENT, nullptr, &client->conn);
    // Comes after the fields are read, because the count is kept by the client's address.
    if (carried.counted) count_unregistered(client);
    ++reading->outcome->clients;
    if (!client_taken_over(client, &carried.left)) connect_step_taken_over(client, &carried.left);
}

static bool link_sockets_fit(const RawRecord* record, const RelayLink* link) {
    // Both ends of a link are connected, so both peers are compared, unlike the server of a client
    // that may still be connecting.
    return socket_as_said(record->sockets[0], false) && socket_as_said(record->sockets[1], false) &&
           client_peer_as_said(record->sockets[0], &link->conn.client) &&
           peer_as_said(record->sockets[1], &link->conn.server.address);
}

static void restore_link(Reading* reading, RawRecord* record) {
    const char* what = "a link";
    bool ours = claim_sockets(reading, record);
    RelayLink* link = new_record(reading->keep, &LinkList, CONNECTION_LINK);
    if (link == nullptr) return refuse_record(reading, record, what, "no memory");
    CarriedLink carried = {link, -1, -1};
    // The fields may be fine while a socket is missing; a link needs exactly two.
    bool whole = fields_read(record->fields, link_fields, &carried) && record->count == 2;
    if (!reading->keep) {
        let_go(&link->conn, sizeof *link);
        if (checked(reading, record, what, whole, ours)) ++reading->outcome->links;
        return;
    }
    // Tested in this order because link_sockets_fit reads both socket entries, which only a whole
    // record is known to have.
    if (!ours || !whole || !link_sockets_fit(record, link)) {
        retire_connection(&link->conn);
        return refuse_record(reading, record, what, "");
    }
    Half* client = &link->conn.client;
    Half* server = &link->conn.server;
    half_attach(client, record->sockets[0], ORDER_LINK, nullptr, &link->conn);
    half_attach(server, record->sockets[1], ORDER_LINK, nullptr, &link->conn);
    // A link that fails to start already owns its sockets, so close_connection closes them. Going
    // through refuse_record would close the same numbers a second time, hence the log line and the
    // count made by hand.
    if (!start_link(link, nullptr, 0)) {
        log_dropped(what, record->sockets[0]);
        close_connection(&link->conn, CLOSE_HANDOVER);
        ++reading->outcome->dropped;
        return;
    }
    // The stall deadlines go on from where they were.
    if (client->held != nullptr && carried.client_left >= 0)
        timer_arm(&client->held->stall, carried.client_left);
    // The timer lies in the held buffer, so there is one to arm only while something is held, and
    // -1 means that none was running.
    if (server->held != nullptr && carried.server_left >= 0)
        timer_arm(&server->held->stall, carried.server_left);
    ++reading->outcome->links;
}

static void restore_header_wait(Reading* reading, RawRecord* record) {
    const char* what = "a balancer's connection";
    bool ours = claim_sockets(reading, record);
    // Comes before anything reads the first socket, which a record with a count of 0 does not
    // have.
    if (record->count != 1)
        return refuse_record(reading, record, what, "its record does not hold together");
    if (!ours) return refuse_record(reading, record, what, "not handed over");
    int socket = record->sockets[0];
    if (reading->keep && !socket_as_said(socket, false))
        return refuse_record(reading, record, what, "not a connection");
    // When the fields are refused the socket is still this record's, and refuse_record closes it
    // on take-over.
    if (!handover_read_header_wait(record->fields, socket, reading->keep))
        refuse_record(reading, record, what, "its record does not hold together");
}

static void restore_record(Reading* reading, RawRecord* record) {
    switch (record->kind) {
    case HANDOVER_LISTENER:
        return restore_listener(reading, record);
    case HANDOVER_ADDRESS:
        return restore_address(reading, record);
    case HANDOVER_CLIENT:
        return restore_client(reading, record);
    case HANDOVER_LINK:
        return restore_link(reading, record);
    case HANDOVER_HEADER_WAIT:
        return restore_header_wait(reading, record);
    case HANDOVER_METRICS:
        // The counters need no socket. The claim is made so that any the record names are marked
        // as taken and closed with the refusal.
        claim_sockets(reading, record);
        if (record->count != 0 || !handover_read_metrics(record->fields, reading->keep))
            refuse_record(reading, record, "the counters", "its record does not hold together");
        return;
    case HANDOVER_PACE:
        claim_sockets(reading, record);
        // A pace record also names no socket of its own: a count other than 0 is a refusal, even
        // when its fields could be read.
        if (record->count != 0 || !handover_read_pace(record->fields, reading->keep, connect_paced))
            refuse_record(reading, record, "a connect pace", "its record does not hold together");
        return;
    case HANDOVER_IDENT:
        claim_sockets(reading, record);
        if (record->count != 0 || !handover_read_ident(record->fields, reading->keep))
            refuse_record(reading, record, "an ident", "its record does not hold together");
        return;
    default:
        // The size of every record is known, so one of an unknown kind can be stepped over and the
        // next one read. Its sockets are closed and it counts as dropped.
        if (reading->keep) {
            format_bounded(log_buffer, sizeof log_buffer,
                           "Upgrade: a record of unknown kind %u skipped", record->kind);
            log_event(proxy_config, log_buffer);
        }
        claim_sockets(reading, record);
        refuse_record(reading, record, "a record of unknown kind", "unknown kind");
    }
}

// The records after the header, each restored or refused; a cut at the end is one
// refusal more. The check stops at its first.
static void read_records(Reading* reading, Cursor* all) {
    RawRecord record;
    // Take-over goes on after a refusal, so one bad record does not cost the others.
    while (reading->keep || reading->outcome->dropped == 0) {
        if (!next_record(all, &record)) break;
        restore_record(reading, &record);
    }
    // When the check stopped at a refusal, the bytes still unread are no cut, and the reason
    // already given must stand.
    if (all->at == all->end || (!reading->keep && reading->outcome->dropped > 0)) return;
    if (reading->keep)
        log_event(proxy_config, "Upgrade: the handover ends in a cut record, skipped");
    else
        copy_bounded(reading->reason, "the handover ends in a cut record", reading->capacity);
    ++reading->outcome->dropped;
}

static void start_reading(Reading* reading, bool keep, HandoverGiven given,
                          HandoverOutcome* outcome) {
    *outcome = HandoverOutcome{};
    // Set after the outcome is emptied, since 0 would look like a valid descriptor to the test for
    // a second listener.
    outcome->listener = outcome->tls_listener = NO_SOCKET;
    reading->keep = keep;
    // A null pointer, not a count of 0, stands for any descriptor. An empty list with a pointer
    // means that none was given.
    reading->any = given.descriptors == nullptr;
    for (int i = 0; i < given.count && !reading->any; ++i)
        reading->given.insert(given.descriptors[i]);
    reading->outcome = outcome;
}

void handover_restore(const unsigned char* bytes, size_t length, HandoverGiven given,
                      HandoverOutcome* outcome) {
    Reading reading;
    start_reading(&reading, true, given, outcome);
    Cursor all;
    // With an unreadable header nothing is restored and no descriptor is closed; the caller gets
    // an outcome with a blank header and no listeners.
    if (open_handover(bytes, length, &all, &outcome->header) != HANDOVER_READ) return;
    read_records(&reading, &all);
}

static const char* unread_reason(HandoverRead read) {
    return read == HANDOVER_OTHER_FORMAT ? "the handover is of a format this binary does not read"
                                         : "not a handover";
}

bool handover_check_bytes(const unsigned char* bytes, size_t length, HandoverGiven given,
                          char* reason, size_t capacity) {
    HandoverOutcome outcome;
    Reading reading;
    start_reading(&reading, false, given, &outcome);
    reading.reason = reason;
    reading.capacity = capacity;
    // Emptied first, so that a handover that passes leaves an empty text and not what the buffer
    // held before.
    copy_bounded(reason, "", capacity);
    Cursor all;
    HandoverRead read = open_handover(bytes, length, &all, &outcome.header);
    if (read != HANDOVER_READ) {
        copy_bounded(reason, unread_reason(read), capacity);
        return false;
    }
    read_records(&reading, &all);
    // A single refusal fails the whole check, although take-over itself would go on without that
    // record.
    return outcome.dropped == 0;
}

bool handover_check(int state_fd, const int* given_fds, int count, char* reason, size_t capacity) {
    FieldBytes bytes;
    if (!handover_load(state_fd, &bytes)) {
        copy_bounded(reason, "the handover cannot be read", capacity);
        return false;
    }
    // The check names what it was given: none is none, never any.
    static const int none = NO_SOCKET;
    // A null list is replaced by a pointer to one unused entry with a count of 0, because
    // start_reading takes null to mean any descriptor.
    HandoverGiven given = {given_fds != nullptr ? given_fds : &none,
                           given_fds != nullptr ? count : 0};
    bool whole = handover_check_bytes(bytes.data(), bytes.size(), given, reason, capacity);
    // The bytes may carry partial password lines, so they are wiped before the buffer is freed,
    // whatever the check found.
    explicit_bzero(bytes.data(), bytes.size());
    return whole;
}
