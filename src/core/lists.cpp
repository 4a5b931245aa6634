#include "core/lists.h"

#include "core/failed_logins.h"
#include "core/teardown.h"
#include "util/net.h"

#include <cstdlib>

ClientConn ClientList;
RelayLink LinkList;
bool lists_fail_allocations = false;
static unsigned records_held = 0;

template <typename Record> static Record* append_record(Record* head) {
    Record* last = head;
    while (last->next != nullptr)
        last = last->next;
    if (lists_fail_allocations) return nullptr;
    auto* record = static_cast<Record*>(calloc(1, sizeof(Record)));
    if (record == nullptr) return nullptr;
    last->next = record;
    ++records_held;
    return record;
}

ClientConn* append_client(ClientConn* head) {
    ClientConn* client = append_record(head);
    if (client == nullptr) return nullptr;
    client->server_socket = NO_SOCKET;
    watch_init(&client->watch, NO_SOCKET, ORDER_CLIENT, nullptr, client);
    watch_init(&client->server_watch, NO_SOCKET, ORDER_CLIENT, nullptr, client);
    task_init(&client->resume, nullptr, client);
    timer_init(&client->deadline, nullptr, client);
    timer_init(&client->tarpit, nullptr, client);
    timer_init(&client->registration, nullptr, client);
    lookup_init(&client->lookup, client);
    return client;
}

RelayLink* append_link(RelayLink* head) {
    RelayLink* link = append_record(head);
    if (link == nullptr) return nullptr;
    watch_init(&link->client_watch, NO_SOCKET, ORDER_LINK, nullptr, link);
    watch_init(&link->server_watch, NO_SOCKET, ORDER_LINK, nullptr, link);
    return link;
}

// Nothing of the loop may point into a record once it is freed.
static void free_record(ClientConn* client) {
    release_unregistered(client);
    loop_unwatch(&client->watch);
    loop_unwatch(&client->server_watch);
    task_cancel(&client->resume);
    timer_cancel(&client->deadline);
    timer_cancel(&client->tarpit);
    timer_cancel(&client->registration);
    lookup_cancel(&client->lookup);
    free(client->command);
    free(client->unread);
    free(client->outbox);
    tls_free(client->tls);
    tls_free(client->server_tls);
    free(client);
}

static void free_held(PendingBytes* held) {
    if (held == nullptr) return;
    timer_cancel(&held->stall);
    free(held);
}

static void free_record(RelayLink* link) {
    loop_unwatch(&link->client_watch);
    loop_unwatch(&link->server_watch);
    free_held(link->to_server);
    free_held(link->to_client);
    tls_free(link->client_tls);
    tls_free(link->server_tls);
    free(link);
}

static bool client_holds(const ClientConn* client, int socket) { return client->socket == socket; }

static bool link_holds(const RelayLink* link, int socket) {
    return link->client_socket == socket || link->server_socket == socket;
}

template <typename Record, typename Match>
static bool remove_record(Record* head, int socket, Match holds) {
    for (Record* previous = head; previous->next != nullptr; previous = previous->next) {
        Record* record = previous->next;
        if (!holds(record, socket)) continue;
        previous->next = record->next;
        free_record(record);
        --records_held;
        return true;
    }
    return false;
}

bool remove_client(ClientConn* head, int socket) {
    return remove_record(head, socket, client_holds);
}

bool remove_link(RelayLink* head, int socket) { return remove_record(head, socket, link_holds); }

RelayLink* find_link(RelayLink* first, int socket) {
    for (RelayLink* link = first; link != nullptr; link = link->next)
        if (link_holds(link, socket)) return link;
    return nullptr;
}

int partner_socket(RelayLink* first, int socket) {
    for (RelayLink* link = first; link != nullptr; link = link->next) {
        if (link->server_socket == socket) return link->client_socket;
        if (link->client_socket == socket) return link->server_socket;
    }
    return NO_SOCKET;
}

unsigned count_users(const ClientConn* first, const RelayLink* first_link) {
    unsigned users = 0;
    for (const ClientConn* client = first; client != nullptr; client = client->next)
        ++users;
    for (const RelayLink* link = first_link; link != nullptr; link = link->next)
        ++users;
    return users;
}

unsigned users_held() { return records_held; }

// Both frees go through the one teardown of their record, which unlinks it: the
// list must start at its head's first record.
void free_client_list(ClientConn* first) {
    while (first != nullptr) {
        ClientConn* next = first->next;
        close_client(first);
        first = next;
    }
}

void free_link_list(RelayLink* first) {
    while (first != nullptr) {
        RelayLink* next = first->next;
        close_link(first, NO_SOCKET, nullptr);
        first = next;
    }
}

void free_all_connections() {
    free_client_list(ClientList.next);
    free_link_list(LinkList.next);
    ClientList.next = nullptr;
    LinkList.next = nullptr;
}
