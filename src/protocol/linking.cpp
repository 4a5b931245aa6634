#include "protocol/protocol.h"

#include "core/connector.h"
#include "core/relay.h"
#include "core/teardown.h"
#include "startup/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/net.h"
#include "util/notice.h"
#include "util/tokens.h"

#include <cstdlib>
#include <sys/socket.h>

// Through the server's TLS session once there is one, as every byte after it.
static void send_upstream_line(const ClientConn* client, int server, const char* format,
                               const char* argument) {
    int length = format_bounded(notice_buffer, sizeof notice_buffer, format, argument);
    if (client->server_tls != nullptr)
        tls_send(client->server_tls, notice_buffer, static_cast<size_t>(length));
    else
        send_line(server, notice_buffer, length);
}

static void send_registration(const ClientConn* client, int server) {
    const PendingCommand* command = client->command;
    if (command->has_password) send_upstream_line(client, server, "PASS :%s\n", command->password);
    send_upstream_line(client, server, "NICK %s\n", client->nick);
    send_upstream_line(client, server, "USER %s\n", client->user_line);
}

static void stop_connecting(ClientConn* client) {
    timer_cancel(&client->deadline);
    loop_unwatch(&client->server_watch);
}

static void conn_failed(ClientConn* client, int code) {
    stop_connecting(client);
    tls_free(client->server_tls);
    client->server_tls = nullptr;
    net_close(client->server_socket);
    client->server_socket = NO_SOCKET;
    if (code == UPSTREAM_BIND_FAILED)
        send_notice(client, "Failed Connection (Supplied Vhost is not on this system)");
    else if (code != UPSTREAM_TLS_FAILED)
        send_notice(client, "Failed Connection");
    free(client->command);
    client->command = nullptr;
    finish_operation(client);
}

// A server whose TLS failed is named with the reason; an untrusted certificate
// also with its fingerprint, for the user to show the admin.
static void tls_failed(ClientConn* client) {
    char reason[128];
    tls_failure(client->server_tls, reason, sizeof reason);
    send_notice(client, "Failed Connection (TLS: %s)", reason);
    char fingerprint[3 * 64];
    if (tls_failure_is_trust(client->server_tls) &&
        tls_peer_fingerprint(client->server_tls, fingerprint, sizeof fingerprint))
        send_notice(client, "Server certificate SHA-256 fingerprint: %s", fingerprint);
    conn_failed(client, UPSTREAM_TLS_FAILED);
}

// The client's socket, and the bytes it sent after CONN, pass to a new link, and
// so do both TLS sessions, and notices a TLS client has not taken yet.
static void link_client(ClientConn* client) {
    stop_connecting(client);
    int server = client->server_socket;
    client->server_socket = NO_SOCKET;
    format_bounded(log_buffer, sizeof log_buffer, "Conn to %s from %s@%s", client->command->text,
                   client->nick, client->peer_host);
    log_event(proxy_config, log_buffer);
    send_notice(client, "Suceeded connection");
    send_registration(client, server);
    RelayLink* link = append_link(&LinkList);
    if (link == nullptr) {
        net_close(server);
        close_client(client);
        return;
    }
    int socket = client->socket;
    link->client_socket = socket;
    link->server_socket = server;
    link->client_tls = client->tls;
    link->server_tls = client->server_tls;
    client->tls = client->server_tls = nullptr;
    // The relay moves at most a chunk per turn: let a stream gather into full segments.
    net_send_at_once(socket, false);
    net_send_at_once(server, false);
    copy_bounded(link->nick, client->nick, sizeof link->nick);
    copy_bounded(link->host, client->peer_host, sizeof link->host);
    loop_unwatch(&client->watch);
    const PendingBytes* early = client->unread;
    PendingBytes* unsent = client->outbox;
    client->outbox = nullptr;
    bool started = early == nullptr
                       ? start_link(link, nullptr, 0, unsent)
                       : start_link(link, early->data + early->offset, early->length, unsent);
    remove_client(&ClientList, socket);
    if (!started) close_link(link, server, LINK_CLOSED_LOG);
}

static void upstream_handshake(Watch* watch) {
    auto* client = static_cast<ClientConn*>(watch->owner);
    watch->fired = 0;
    int result = tls_handshake(client->server_tls);
    if (result == TLS_FAILED)
        tls_failed(client);
    else if (result == TLS_DONE)
        link_client(client);
    else
        loop_watch(watch, static_cast<uint32_t>(result));
}

// Under the connect's deadline, which the handshake shares.
static void begin_handshake(ClientConn* client) {
    if (!tls_client_ready()) {
        char error[256];
        tls_client_setup(proxy_config->extra_ca_file, error, sizeof error);
    }
    client->server_tls =
        tls_connect_session(client->server_socket, client->command->text, client->command->port);
    if (client->server_tls == nullptr) {
        conn_failed(client, UPSTREAM_FAILED);
        return;
    }
    client->server_watch.on_ready = upstream_handshake;
    upstream_handshake(&client->server_watch);
}

static void connect_settled(Watch* watch) {
    auto* client = static_cast<ClientConn*>(watch->owner);
    watch->fired = 0;
    if (upstream_connected(client->server_socket) != 0)
        conn_failed(client, UPSTREAM_FAILED);
    else if (client->command->tls)
        begin_handshake(client);
    else
        link_client(client);
}

// A server that took the connect but not the handshake in time failed its TLS.
static void connect_timed_out(Timer* timer) {
    auto* client = static_cast<ClientConn*>(timer->owner);
    if (client->server_tls == nullptr) {
        conn_failed(client, UPSTREAM_FAILED);
        return;
    }
    send_notice(client, "Failed Connection (TLS: handshake timed out)");
    conn_failed(client, UPSTREAM_TLS_FAILED);
}

// Without a vhost the socket is made only now, in the server's family.
static void begin_connect(ClientConn* client, const NetAddress* address) {
    if (client->server_socket == NO_SOCKET) {
        NetAddress none{};
        int socket = upstream_socket(address->family, &none);
        if (socket < 0) {
            conn_failed(client, socket);
            return;
        }
        client->server_socket = socket;
    }
    int socket = client->server_socket;
    if (upstream_connect(socket, address, client->command->port) != 0) {
        conn_failed(client, UPSTREAM_FAILED);
        return;
    }
    client->state = CLIENT_CONNECTING;
    watch_init(&client->server_watch, socket, ORDER_CLIENT, connect_settled, client);
    loop_watch(&client->server_watch, WANT_WRITE);
    timer_init(&client->deadline, connect_timed_out, client);
    timer_arm(&client->deadline, connect_deadline_ms);
}

static void server_resolved(void* owner, const Lookup* lookup) {
    auto* client = static_cast<ClientConn*>(owner);
    if (lookup->found)
        begin_connect(client, &lookup->address);
    else
        conn_failed(client, UPSTREAM_UNRESOLVED);
}

// The local address is bound before the server's name is resolved, so that a
// vhost that is not this machine's is reported as such whatever the server. The
// vhost's family then picks the server's address; without one, either family.
static void bind_then_resolve(ClientConn* client, const NetAddress* local) {
    int family = local->family;
    if (family != 0) {
        int socket = upstream_socket(family, local);
        if (socket < 0) {
            conn_failed(client, socket);
            return;
        }
        client->server_socket = socket;
    }
    NetAddress server;
    if (net_parse_address(client->command->text, &server)) {
        if (family != 0 && server.family != family)
            conn_failed(client, UPSTREAM_FAILED);
        else
            begin_connect(client, &server);
        return;
    }
    client->state = CLIENT_RESOLVING;
    lookup_name(&client->lookup, client->command->text, family == 0 ? AF_UNSPEC : family,
                server_resolved);
}

// An unknown vhost name leaves the choice to the system.
static void vhost_resolved(void* owner, const Lookup* lookup) {
    auto* client = static_cast<ClientConn*>(owner);
    NetAddress none{};
    bind_then_resolve(client, lookup->found ? &lookup->address : &none);
}

static void resolve_vhost(ClientConn* client) {
    NetAddress local{};
    if (client->vhost[0] == '\0' || net_parse_address(client->vhost, &local)) {
        bind_then_resolve(client, &local);
        return;
    }
    client->state = CLIENT_RESOLVING;
    lookup_name(&client->lookup, client->vhost, AF_UNSPEC, vhost_resolved);
}

static char first_visible(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    return *text;
}

int handle_conn(ClientConn* client, int count, char** tokens) {
    if ((client->flags & CF_READY) == 0) return HANDLER_EARLY;
    if (client->flags & CF_AUTOCONN) client->flags &= ~uint32_t(CF_AUTOCONN | CF_READY);
    if (count < 2) return HANDLER_DONE;
    int port = count > 2 ? parse_number_unwrapped(tokens[2]) : int(proxy_config->conn_port);
    // A plus before the port asks for TLS.
    bool tls = count > 2 && first_visible(tokens[2]) == '+';
    send_notice(client, "Making reality through %s port %i", tokens[1], port);
    auto* command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
    if (command == nullptr) {
        send_notice(client, "Failed Connection");
        return HANDLER_DONE;
    }
    copy_bounded(command->text, tokens[1], sizeof command->text);
    command->has_password = count > 3;
    if (command->has_password) copy_bounded(command->password, tokens[3], sizeof command->password);
    // A negative port becomes one far out of range, which fails.
    command->port = static_cast<unsigned>(port);
    command->tls = tls;
    client->command = command;
    client->state = CLIENT_RESOLVING;
    resolve_vhost(client);
    return HANDLER_WAITING;
}
