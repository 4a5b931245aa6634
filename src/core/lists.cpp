// SPDX-License-Identifier: MIT
#include "core/lists.h"

#include "core/memory_return.h"
#include "core/timers.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

// Keeps the records of clients and links in two doubly linked lists, each under a head that is
// itself a record. A record is appended zero-filled at the tail; unlisting it detaches its halves,
// cancels what could still call back into it and puts it among the retired, which the hook at the
// end of the turn frees. In between it stays readable and marked closing. Links are found by
// socket through the loop's index, and a cursor lets a walk of the links pause and go on while
// links come and go.
ClientConn ClientList;
RelayLink LinkList;
bool lists_fail_allocations = false;
static unsigned records_held = 0;
// Unlinked in this turn, freed at its end.
static std::vector<Connection*> retired;

// The head's previous is the tail; an empty list's is the head itself.
template <typename Record> static Record* tail_of(Record* head) {
    return head->previous != nullptr ? head->previous : head;
}

// The first record's previous is the head, not null, so unlinking needs no special case at the
// front. The zeroes of calloc give the new tail its null next. The extra bytes lie right behind
// the record, in the same block.
template <typename Record>
static Record* append_record(Record* head, ConnectionKind kind, size_t extra = 0) {
    if (lists_fail_allocations) return nullptr;
    auto* record = static_cast<Record*>(calloc(1, sizeof(Record) + extra));
    if (record == nullptr) return nullptr;
    record->conn.kind = kind;
    half_init(&record->conn.client);
    half_init(&record->conn.server);
    Record* last = tail_of(head);
    last->next = record;
    record->previous = last;
    head->previous = record;
    ++records_held;
    return record;
}

// With A and B listed, removing B makes A the head's previous; removing A then sets it to null,
// not to the head, so an emptied list looks like a fresh one.
template <typename Record> static void unlink_record(Record* head, Record* record) {
    record->previous->next = record->next;
    if (record->next != nullptr)
        record->next->previous = record->previous;
    else
        head->previous = record->previous == head ? nullptr : record->previous;
    record->next = record->previous = nullptr;
}

// The session follows the record, aligned for any field it may have.
constexpr size_t SESSION_OFFSET = (sizeof(ClientConn) + alignof(std::max_align_t) - 1) /
                                  alignof(std::max_align_t) * alignof(std::max_align_t);

size_t client_session_size = 0;

static size_t session_bytes() { return client_session_size; }

// The offset is rounded up to the strictest alignment: were that 16 and the record 1000 bytes, the
// session would start at 1008.
static size_t client_bytes(bool with_session) {
    return with_session ? SESSION_OFFSET + session_bytes() : sizeof(ClientConn);
}

ClientConn* append_client(ClientConn* head) {
    // append_record adds the record's own size, so it is taken off here; without a session the
    // extra is 0 and the session pointer stays null.
    ClientConn* client = append_record(head, CONNECTION_CLIENT,
                                       client_bytes(session_bytes() != 0) - sizeof(ClientConn));
    if (client == nullptr) return nullptr;
    if (session_bytes() != 0) client->session = reinterpret_cast<char*>(client) + SESSION_OFFSET;
    // unlist_connection cancels all of these whether or not they were ever used, so each is set up
    // before the record is handed out.
    task_init(&client->resume, nullptr, client);
    timer_init(&client->deadline, nullptr, client);
    timer_init(&client->tarpit, nullptr, client);
    timer_init(&client->registration, nullptr, client);
    lookup_init(&client->lookup, client);
    password_wait_init(&client->password_check, client);
    client->heard_at = clock_now_ms(); // its silence starts with the record
    return client;
}

RelayLink* append_link(RelayLink* head) {
    // The first link gets 1, which leaves 0 for link_cursor_start to mean an empty list.
    static uint64_t serials = 0;
    RelayLink* link = append_record(head, CONNECTION_LINK);
    if (link != nullptr) link->serial = ++serials;
    return link;
}

void unlist_connection(Connection* connection) {
    // A second call for the same record stops here; otherwise it would be unlinked, counted down
    // and freed twice.
    if (connection->closing) return;
    connection->closing = true;
    half_detach(&connection->client);
    half_detach(&connection->server);
    if (connection->kind == CONNECTION_CLIENT) {
        ClientConn* client = client_of(connection);
        task_cancel(&client->resume);
        timer_cancel(&client->deadline);
        timer_cancel(&client->tarpit);
        timer_cancel(&client->registration);
        lookup_cancel(&client->lookup);
        if (client->phase != nullptr) timer_cancel(&client->phase->welcome);
        password_check_cancel(&client->password_check);
        // The global head is used whatever head the record was appended under, so only records of
        // the two global lists may come here.
        unlink_record(&ClientList, client);
    } else {
        unlink_record(&LinkList, link_of(connection));
    }
    // The count falls when a record is unlisted, not when it is freed: a closing one no longer
    // counts as a user.
    --records_held;
    retired.push_back(connection);
    loop_at_turn_end(free_retired_records);
}

// Retiring took the record out of the loop and wiped its secrets; what it still
// owns goes here.
static void free_record(Connection* connection) {
    // An estimate for memory_freed: the record and its TLS sessions count, the smaller buffers do
    // not. It reads the session pointer, so it comes before the free.
    size_t bytes = connection->kind == CONNECTION_CLIENT
                       ? client_bytes(client_of(connection)->session != nullptr)
                       : sizeof(RelayLink);
    for (Half* half : {&connection->client, &connection->server}) {
        if (half->tls != nullptr) bytes += TLS_SESSION_BYTES;
        tls_free(half->tls);
        free_held(&half->held);
    }
    if (connection->kind == CONNECTION_CLIENT) {
        ClientConn* client = client_of(connection);
        free(client->command);
        free(client->unread);
        // The held lines hang from the phase, so they go first. The session needs no free: it is
        // part of the record's block.
        if (client->phase != nullptr) free(client->phase->held);
        free(client->phase);
    } else {
        free_held(&link_of(connection)->filter.held);
    }
    free(connection);
    memory_freed(bytes);
}

void free_retired_records() {
    // A record freed here may have been retired by the free of another: none is.
    std::vector<Connection*> due;
    due.swap(retired);
    for (Connection* connection : due)
        free_record(connection);
}

// The index answers at once.
RelayLink* find_link(int socket) {
    Half* half = half_of_socket(socket);
    if (half == nullptr) return nullptr;
    auto* connection = owner_connection(half->watch.owner);
    if (connection == nullptr || connection->kind != CONNECTION_LINK || connection->closing)
        return nullptr;
    return link_of(connection);
}

// Serials grow along the list, which is in order of creation.
static void stand_at(LinkCursor* cursor, const RelayLink* link, uint64_t past) {
    cursor->next = link != nullptr ? link->serial : past;
    cursor->socket = link != nullptr ? link_client_socket(link) : NO_SOCKET;
}

void link_cursor_start(LinkCursor* cursor) {
    // The range is fixed here: with serials 4, 7 and 9 listed, next is 4 and last is 9, and a link
    // 10 made later is not covered. An empty list gives last 0 and next 1, which is over at once.
    RelayLink* last = LinkList.previous;
    cursor->last = last != nullptr ? last->serial : 0;
    stand_at(cursor, LinkList.next, cursor->last + 1);
}

RelayLink* link_cursor_link(LinkCursor* cursor) {
    if (cursor->next > cursor->last) return nullptr;
    // Socket numbers are reused, so a link found by its socket counts only if the serial matches
    // too.
    RelayLink* link = find_link(cursor->socket);
    // Its link has ended: the first later one, from the head. Only an end costs a walk.
    if (link == nullptr || link->serial != cursor->next) {
        link = LinkList.next;
        while (link != nullptr && link->serial < cursor->next)
            link = link->next;
    }
    if (link == nullptr || link->serial > cursor->last) {
        // Puts the cursor past its end for good, so later calls return without a walk.
        cursor->next = cursor->last + 1;
        return nullptr;
    }
    stand_at(cursor, link, 0);
    return link;
}

void link_cursor_advance(LinkCursor* cursor) {
    RelayLink* link = link_cursor_link(cursor);
    // After the list's last link, say serial 9, next becomes 10 and lies beyond the range.
    if (link != nullptr) stand_at(cursor, link->next, link->serial + 1);
}

int partner_socket(int socket) {
    RelayLink* link = find_link(socket);
    if (link == nullptr) return NO_SOCKET;
    return link_client_socket(link) == socket ? link_server_socket(link) : link_client_socket(link);
}

unsigned users_held() { return records_held; }
