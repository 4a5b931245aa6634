#include "core/lists.h"

#include "util/net.h"

#include <cstdlib>

ClientConn ClientList;
RelayLink LinkList;
bool lists_fail_allocations = false;

template <typename Record> static Record* append_record(Record* head) {
    Record* last = head;
    while (last->next != nullptr)
        last = last->next;
    if (lists_fail_allocations) return nullptr;
    auto* record = static_cast<Record*>(calloc(1, sizeof(Record)));
    if (record == nullptr) return nullptr;
    last->next = record;
    return record;
}

ClientConn* append_client(ClientConn* head) { return append_record(head); }

RelayLink* append_link(RelayLink* head) { return append_record(head); }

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
        free(record);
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

void free_client_list(ClientConn* first) {
    while (first != nullptr) {
        ClientConn* next = first->next;
        net_close(first->socket);
        free(first);
        first = next;
    }
}

void free_link_list(RelayLink* first) {
    while (first != nullptr) {
        RelayLink* next = first->next;
        net_close(first->server_socket);
        net_close(first->client_socket);
        free(first);
        first = next;
    }
}

void free_all_connections() {
    free_client_list(ClientList.next);
    free_link_list(LinkList.next);
    ClientList.next = nullptr;
    LinkList.next = nullptr;
}
