#include "core/teardown.h"

#include "core/relay.h"
#include "startup/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/net.h"

const char LINK_CLOSED_LOG[] = "connection closed on %s@%s";

static void close_socket_of(Watch* watch, int socket) {
    loop_unwatch(watch);
    net_close(socket);
}

void close_client(ClientConn* client) {
    close_socket_of(&client->server_watch, client->server_socket);
    client->server_socket = NO_SOCKET;
    close_socket_of(&client->watch, client->socket);
    remove_client(&ClientList, client->socket);
}

void close_link(RelayLink* link, int dead, const char* log_format) {
    if (log_format != nullptr) {
        format_bounded(log_buffer, sizeof log_buffer, log_format, link->nick, link->host);
        log_event(proxy_config, log_buffer);
    }
    relay_last_try(link, dead);
    int client_socket = link->client_socket;
    close_socket_of(&link->server_watch, link->server_socket);
    close_socket_of(&link->client_watch, client_socket);
    remove_link(&LinkList, client_socket);
}

void close_every_connection() { free_all_connections(); }
