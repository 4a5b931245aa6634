#include "protocol/protocol.h"

#include "core/connector.h"
#include "startup/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/notice.h"
#include "util/tokens.h"

static void send_upstream_line(int server, const char* format, const char* argument) {
    int length = format_bounded(notice_buffer, sizeof notice_buffer, format, argument);
    send_line(server, notice_buffer, length);
}

static void send_registration(const ClientConn* client, int server, int count, char** tokens) {
    if (count > 3) send_upstream_line(server, "PASS :%s\n", tokens[3]);
    send_upstream_line(server, "NICK %s\n", client->nick);
    send_upstream_line(server, "USER %s\n", client->user_line);
}

static int link_client(ClientConn* client, int server, int count, char** tokens) {
    format_bounded(log_buffer, sizeof log_buffer, "Conn to %s from %s@%s", tokens[1], client->nick,
                   client->peer_host);
    log_event(proxy_config, log_buffer);
    send_notice(client, "Suceeded connection");
    send_registration(client, server, count, tokens);
    int socket = client->socket;
    RelayLink* link = append_link(&LinkList);
    if (link == nullptr) {
        net_close(server);
        net_close(socket);
        remove_client(&ClientList, socket);
        return CLIENT_CONSUMED;
    }
    link->client_socket = socket;
    link->server_socket = server;
    // The relay moves at most a chunk per turn: let a stream gather into full segments.
    net_send_at_once(socket, false);
    net_send_at_once(server, false);
    copy_bounded(link->nick, client->nick, sizeof link->nick);
    copy_bounded(link->host, client->peer_host, sizeof link->host);
    remove_client(&ClientList, socket);
    return CLIENT_CONSUMED;
}

int handle_conn(ClientConn* client, int count, char** tokens) {
    if ((client->flags & CF_READY) == 0) return HANDLER_EARLY;
    if (client->flags & CF_AUTOCONN) client->flags &= ~uint32_t(CF_AUTOCONN | CF_READY);
    if (count < 2) return HANDLER_DONE;
    int port = count > 2 ? parse_number_unwrapped(tokens[2]) : int(proxy_config->conn_port);
    send_notice(client, "Making reality through %s port %i", tokens[1], port);
    int server = connect_upstream(client->vhost, tokens[1], static_cast<unsigned>(port));
    // On this platform any descriptor, 0 included, is a connected socket.
    if (server >= 0) return link_client(client, server, count, tokens);
    if (server == UPSTREAM_BIND_FAILED)
        send_notice(client, "Failed Connection (Supplied Vhost is not on this system)");
    else
        send_notice(client, "Failed Connection");
    return HANDLER_DONE;
}
