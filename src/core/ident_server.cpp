// SPDX-License-Identifier: MIT
#include "core/ident_server.h"

#include "core/client_protocol.h"
#include "core/halves.h"
#include "core/handover_record.h"
#include "core/lists.h"
#include "core/timers.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/field_table.h"
#include "util/net.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

// Answers ident queries about the proxy's connections to servers. Connections are entered by
// ident_remember under their socket number and stay until ident_forget. A query goes from
// accept_queries through start_query to query_ready, which collects one line and passes it to
// answer; that looks the connection up by both addresses and both ports, replies and ends the
// query. Every query leaves through end_query, whether answered, overdue, too long or dropped by
// its peer. The idents also cross an upgrade as handover records.
int ident_deadline_ms = IDENT_DEADLINE_MS;
int ident_listener_socket = NO_SOCKET;
static Watch listener_watch;

// What a query may be told about one connection to a server.
struct IdentEntry {
    char ident[IDENT_SIZE + 1];
    bool logged; // its log line is written once per link
};
// Keyed by server socket. The system reuses these numbers, so an entry must go when its socket
// closes, or it would speak for the next connection with that number.
static std::unordered_map<int, IdentEntry> idents;

// One query in progress: its line, its deadline, and where it came from and to.
struct IdentQuery {
    // Allocated zeroed by start_query and freed by end_query; the watch and the timer both point
    // back to it as their owner.
    Watch watch;
    Timer deadline;
    NetAddress peer;
    NetAddress local;
    int32_t length;
    char line[IDENT_LINE_LIMIT + 1];
};
// Open queries per exact peer address; an entry is erased when its count falls to 0.
static std::unordered_map<std::string, int> per_address;
// Used as a set: the bool is always true and never read.
static std::unordered_map<IdentQuery*, bool> queries;

static std::string exact_key(const NetAddress* address) {
    // The key is raw bytes that may include zeros, so the length is passed explicitly instead of
    // relying on a terminator.
    std::string key(1, static_cast<char>(address->family));
    return key.append(reinterpret_cast<const char*>(address->bytes), sizeof address->bytes);
}

static bool same_address(const NetAddress* a, const NetAddress* b) {
    return a->family == b->family && memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

static bool ident_byte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
}

void ident_of_user_line(const char* user_line, char* ident, int capacity) {
    int length = 0;
    // Bytes outside the allowed set are dropped, not treated as the end: "j!ohn x" gives "john".
    // Only a space or the terminator ends the word, so a line that starts with a space gives an
    // empty ident.
    for (const char* at = user_line; *at != '\0' && *at != ' ' && length < capacity - 1; ++at)
        if (ident_byte(*at) && length < IDENT_SIZE) ident[length++] = *at;
    ident[length] = '\0';
}

void ident_remember(int server_socket, const char* user_line) {
    // With no listener nobody can ask, so nothing is stored.
    if (ident_listener_socket < 0) return;
    IdentEntry entry{};
    ident_of_user_line(user_line, entry.ident, sizeof entry.ident);
    // Replaces any earlier entry for the socket, which also lets the new link write its own log
    // line.
    idents[server_socket] = entry;
}

void ident_forget(int server_socket) {
    if (!idents.empty()) idents.erase(server_socket);
}

static void end_query(IdentQuery* query) {
    // The watch and the timer are taken off before the memory is freed, since both hold pointers
    // into the query. The pointer is dead once this returns.
    loop_unwatch(&query->watch);
    timer_cancel(&query->deadline);
    net_close(query->watch.socket);
    auto counted = per_address.find(exact_key(&query->peer));
    if (counted != per_address.end() && --counted->second <= 0) per_address.erase(counted);
    queries.erase(query);
    free(query);
}

static void query_overdue(Timer* timer) { end_query(static_cast<IdentQuery*>(timer->owner)); }

// "<digits> , <digits>", spaces and tabs around either; false when it is not.
static bool parse_ports(const char* line, unsigned* here, unsigned* there) {
    unsigned* ports[2] = {here, there};
    const char* at = line;
    for (int i = 0; i < 2; ++i) {
        while (*at == ' ' || *at == '\t')
            ++at;
        if (*at < '0' || *at > '9') return false;
        unsigned value = 0;
        // Checked at each digit, so the value cannot overflow however long the number is: it is at
        // most 65535 before the multiplication. "65536" fails at its last digit, as 6553 * 10 + 6.
        for (; *at >= '0' && *at <= '9'; ++at)
            if ((value = value * 10 + unsigned(*at - '0')) > 65535) return false;
        *ports[i] = value;
        while (*at == ' ' || *at == '\t')
            ++at;
        // The comma is required and stepped over only after the first number; after the second the
        // line must end.
        if (i == 0 && *at++ != ',') return false;
    }
    return *at == '\0' && *here != 0 && *there != 0;
}

// Ports that are not two are answered as 0 and 0: there is nothing to echo.
static bool read_ports(const char* line, unsigned* here, unsigned* there) {
    // parse_ports may have stored the first port before it failed on the second, as in "6667 , x",
    // so both are cleared on failure.
    if (parse_ports(line, here, there)) return true;
    *here = *there = 0;
    return false;
}

// Who holds the half, for the log: the nick and host it is listed by.
static void holder_of(Half* half, const char** nick, const char** host) {
    auto* connection = static_cast<Connection*>(half->watch.owner);
    if (connection->kind == CONNECTION_LINK) {
        *nick = link_of(connection)->nick;
        *host = link_of(connection)->host;
    } else {
        *nick = client_protocol->session_nick(client_of(connection));
        *host = client_of(connection)->peer_host;
    }
}

static void log_answer(const IdentQuery* query, unsigned there, IdentEntry* entry, Half* half) {
    // The flag lives in the entry and travels with the handover, so an upgrade does not bring the
    // line a second time.
    if (entry->logged) return;
    entry->logged = true;
    const char *nick, *host;
    holder_of(half, &nick, &host);
    char server[ADDRESS_TEXT_SIZE];
    net_format_address(&query->peer, server, sizeof server);
    format_bounded(log_buffer, sizeof log_buffer, "Ident to %s port %u: %s for %s@%s", server,
                   there, entry->ident, nick, host);
    log_event(proxy_config, log_buffer);
}

// The connection the query names: from the querying address, which must be its
// server, to the address the query reached, with both ports.
static IdentEntry* find_connection(const IdentQuery* query, unsigned here, unsigned there,
                                   Half** found) {
    for (auto& [socket, entry] : idents) {
        Half* half = half_of_socket(socket);
        if (half == nullptr || !same_address(&half->address, &query->peer)) continue;
        // The first port of a query is the one on the proxy's side and the second the server's, so
        // "40000 , 6667" asks about a connection from local port 40000 to the server's port 6667.
        if (net_local_port(socket) != here || net_peer_port(socket) != there) continue;
        NetAddress local = net_local_address(socket);
        if (!same_address(&local, &query->local)) continue;
        *found = half;
        return &entry;
    }
    return nullptr;
}

static void answer(IdentQuery* query) {
    // The longest reply, with two five-digit ports and a ten-character ident, takes 44 characters
    // and the terminator.
    char reply[128];
    unsigned here = 0, there = 0;
    if (!read_ports(query->line, &here, &there)) {
        format_bounded(reply, sizeof reply, "%u , %u : ERROR : INVALID-PORT\r\n", here, there);
    } else {
        Half* half = nullptr;
        IdentEntry* entry = find_connection(query, here, there, &half);
        // An unknown connection and a username with no usable characters get the same reply.
        if (entry == nullptr || entry->ident[0] == '\0') {
            format_bounded(reply, sizeof reply, "%u , %u : ERROR : NO-USER\r\n", here, there);
        } else {
            format_bounded(reply, sizeof reply, "%u , %u : USERID : UNIX : %s\r\n", here, there,
                           entry->ident);
            log_answer(query, there, entry, half);
        }
    }
    net_send(query->watch.socket, reply, strlen(reply));
    end_query(query);
}

// Reads the line; one answer once it is whole. A line too long, or a peer that
// goes first, gets none.
static void query_ready(Watch* watch) {
    auto* query = static_cast<IdentQuery*>(watch->owner);
    // The length is at most IDENT_LINE_LIMIT here, so there is room for at least one byte. With
    // 1000 bytes held, just one more is read: it must be the line end, or the query is closed
    // below.
    ssize_t received = net_recv(watch->socket, query->line + query->length,
                                size_t(IDENT_LINE_LIMIT + 1 - query->length));
    if (received == NET_AGAIN) return;
    if (received <= 0) {
        end_query(query);
        return;
    }
    // Only the new bytes are searched; earlier ones held no line end. The first CR or LF becomes
    // the terminator that parse_ports stops at, and anything after it is ignored.
    for (ssize_t i = 0; i < received; ++i) {
        char byte = query->line[query->length + i];
        if (byte == '\r' || byte == '\n') {
            query->line[query->length + i] = '\0';
            // answer frees the query, so nothing may touch it afterwards.
            answer(query);
            return;
        }
    }
    query->length += static_cast<int32_t>(received);
    if (query->length > IDENT_LINE_LIMIT) end_query(query);
}

static void start_query(int socket) {
    NetAddress peer = net_peer_address(socket);
    // Looking the address up creates a count of 0 if there was none, so a refusal below must erase
    // it again or refused peers would pile up in the map.
    int& from_peer = per_address[exact_key(&peer)];
    // A failed allocation takes the same way out as a bound reached: the socket is closed without
    // a reply.
    auto* query = from_peer < IDENT_PER_ADDRESS && int(queries.size()) < IDENT_IN_ALL
                      ? static_cast<IdentQuery*>(calloc(1, sizeof(IdentQuery)))
                      : nullptr;
    if (query == nullptr) {
        if (from_peer == 0) per_address.erase(exact_key(&peer));
        net_close(socket);
        return;
    }
    ++from_peer;
    query->peer = peer;
    query->local = net_local_address(socket);
    queries[query] = true;
    watch_init(&query->watch, socket, ORDER_CLIENT, query_ready, query);
    loop_watch(&query->watch, WANT_READ);
    timer_init(&query->deadline, query_overdue, query);
    timer_arm(&query->deadline, ident_deadline_ms);
}

// A few at a time: a burst of queries must not hold up a turn.
constexpr int IDENT_ACCEPTS_PER_TURN = 16;

// Out of descriptors, the listener rests a while: level-triggered, it would be
// reported ready on every wait.
constexpr int REST_MS = 100;
// Interest in the listener was set to 0 when the rest began; this turns reading on again.
static void rest_over(Timer*) { loop_watch(&listener_watch, WANT_READ); }
static Timer rest = {0, -1, rest_over, nullptr};

static void accept_queries(Watch*) {
    for (int i = 0; i < IDENT_ACCEPTS_PER_TURN; ++i) {
        int socket;
        AcceptResult result = net_accept(ident_listener_socket, &socket);
        if (result == ACCEPT_NO_DESCRIPTORS) {
            loop_watch(&listener_watch, 0);
            timer_arm(&rest, REST_MS);
        }
        // Anything but a taken connection ends the turn's accepts. Of 40 waiting connections, 16,
        // 16 and 8 are taken over three turns.
        if (result != ACCEPT_TAKEN) return;
        start_query(socket);
    }
}

ListenResult ident_open(const ProxyConfig* config) {
    // Without a port the listener stays NO_SOCKET, which ident_remember takes as the sign to store
    // nothing.
    if (config->ident_port == 0) return LISTEN_OK;
    ListenResult result = open_listening_socket(config, config->ident_port, &ident_listener_socket);
    if (result != LISTEN_OK) return result;
    watch_init(&listener_watch, ident_listener_socket, ORDER_LISTENER, accept_queries, nullptr);
    loop_watch(&listener_watch, WANT_READ);
    return LISTEN_OK;
}

// What an ident query is told of one connection, by its socket, which the new
// image holds as the same number.
struct CarriedIdent {
    int32_t socket;
    char ident[IDENT_SIZE + 1];
    bool logged;
};

constexpr FieldRow<CarriedIdent> ident_fields[] = {
    field<&CarriedIdent::socket>(1),
    field<&CarriedIdent::ident>(2),
    field<&CarriedIdent::logged>(3),
};
static_assert(fields_valid(ident_fields));

void handover_write_idents(HandoverWriter* writer) {
    for (const auto& [socket, entry] : idents) {
        CarriedIdent carried = {socket, {}, entry.logged};
        copy_bounded(carried.ident, entry.ident, sizeof carried.ident);
        // No descriptors are listed: the socket goes in the payload as a plain number, only to
        // find the restored connection again.
        handover_begin(writer, HANDOVER_IDENT, {});
        fields_write(&writer->bytes, ident_fields, &carried);
        handover_end(writer);
    }
}

// Kept only for a server socket that a restored connection holds.
bool handover_read_ident(FieldIn payload, bool keep) {
    CarriedIdent carried = {NO_SOCKET, {}, false};
    // Only a payload that cannot be read is a failure. A record whose connection is not there is
    // dropped and still returns true.
    if (!fields_read(payload, ident_fields, &carried)) return false;
    // The bytes come from the record, so the terminator is set before they are copied as a string.
    carried.ident[IDENT_SIZE] = '\0';
    Half* half = half_of_socket(carried.socket);
    if (!keep || half == nullptr || half->watch.owner == nullptr) return true;
    // Idents belong to the server side, so a number that now names a connection's other half is
    // ignored.
    if (&static_cast<Connection*>(half->watch.owner)->server != half) return true;
    IdentEntry entry{};
    copy_bounded(entry.ident, carried.ident, sizeof entry.ident);
    entry.logged = carried.logged;
    idents[carried.socket] = entry;
    return true;
}

void ident_reset() {
    // end_query erases from this map, so the loop takes the first entry afresh each time instead
    // of holding an iterator.
    while (!queries.empty())
        end_query(queries.begin()->first);
    per_address.clear();
    idents.clear();
    if (ident_listener_socket >= 0) {
        // A rest timer left armed would call rest_over and watch the closed listener again.
        timer_cancel(&rest);
        loop_unwatch(&listener_watch);
        net_close(ident_listener_socket);
    }
    ident_listener_socket = NO_SOCKET;
    ident_deadline_ms = IDENT_DEADLINE_MS;
}
