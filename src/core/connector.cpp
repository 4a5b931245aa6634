// SPDX-License-Identifier: MIT
#include "core/connector.h"

#include "core/client_intake.h"
#include "core/client_protocol.h"
#include "core/connect_pace.h"
#include "core/ident_server.h"
#include "core/negotiation.h"
#include "core/teardown.h"
#include "util/bounded.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

static void fail_with(ClientConn* client, UpstreamFailure kind, int error) {
    ConnectFailure failure{};
    failure.kind = kind;
    failure.error = error;
    fail_connect(client, &failure);
}

static void fail(ClientConn* client, UpstreamFailure kind) { fail_with(client, kind, 0); }

// A server whose TLS failed is named with the reason; an untrusted certificate
// also with its fingerprint, for the user to show the admin.
static void tls_failed(ClientConn* client) {
    ConnectFailure failure = {UPSTREAM_TLS_FAILED, 0, "", ""};
    TlsSession* session = client->conn.server.tls;
    tls_failure(session, failure.reason, sizeof failure.reason);
    if (!tls_failure_is_trust(session) ||
        !tls_peer_fingerprint(session, failure.fingerprint, sizeof failure.fingerprint))
        failure.fingerprint[0] = '\0';
    fail_connect(client, &failure);
}

static void server_linked(ClientConn* client) {
    stop_connecting(client);
    link_client(client);
}

static void upstream_handshake(Watch* watch) {
    ClientConn* client = owner_client(watch->owner);
    HandshakeStep step = half_handshake(&client->conn.server);
    if (step == HANDSHAKE_FAILED)
        tls_failed(client);
    else if (step == HANDSHAKE_DONE)
        server_linked(client);
}

// Under the connect's deadline, which the handshake shares.
static void begin_handshake(ClientConn* client) {
    if (!tls_client_ready()) {
        char error[256];
        tls_client_setup(proxy_config->extra_ca_file, error, sizeof error);
    }
    Half* server = &client->conn.server;
    server->tls =
        tls_connect_session(half_socket(server), client->command->text, client->command->port);
    if (server->tls == nullptr) {
        fail(client, UPSTREAM_FAILED);
        return;
    }
    server->watch.on_ready = upstream_handshake;
    upstream_handshake(&server->watch);
}

static void connect_settled(Watch* watch) {
    ClientConn* client = owner_client(watch->owner);
    int error = net_socket_error(half_socket(&client->conn.server));
    if (error != 0)
        fail_with(client, UPSTREAM_FAILED, error);
    else if (client->command->tls)
        begin_handshake(client);
    else
        server_linked(client);
}

// A server that took the connect but not the handshake in time failed its TLS.
static void connect_timed_out(Timer* timer) {
    ClientConn* client = owner_client(timer->owner);
    if (client->conn.server.tls != nullptr)
        fail(client, UPSTREAM_TLS_TIMED_OUT);
    else
        fail_with(client, UPSTREAM_FAILED, ETIMEDOUT);
}

// A new socket of the family for the server half, bound to the local address
// (family 0: left to the system); false when it cannot be had.
static bool make_server_socket(ClientConn* client, int family, const NetAddress* local) {
    int socket = net_tcp_socket(family);
    if (socket < 0) {
        fail_with(client, UPSTREAM_FAILED, errno);
        return false;
    }
    half_attach(&client->conn.server, socket, ORDER_CLIENT, connect_settled, &client->conn);
    if (local->family != 0 && net_bind(socket, local, 0) < 0) {
        fail(client, UPSTREAM_BIND_FAILED);
        return false;
    }
    return true;
}

// The connect goes out now, from the bound socket; its deadline starts here.
static void send_connect(ClientConn* client, const NetAddress* local, const NetAddress* address) {
    Half* server = &client->conn.server;
    if (net_connect_start(half_socket(server), address, client->command->port) == CONNECT_FAILED) {
        fail_with(client, UPSTREAM_FAILED, errno);
        return;
    }
    pace_connect_sent(half_socket(server), local, address);
    ident_remember(half_socket(server), client_protocol->session_user_line(client));
    server->address = *address;
    client->state = CLIENT_CONNECTING;
    loop_watch(&server->watch, WANT_WRITE);
    timer_init(&client->deadline, connect_timed_out, &client->conn);
    timer_arm(&client->deadline, connect_deadline_ms);
}

// The connect waits for its pair's pace: the client is told, and stays usable
// meanwhile; its server socket is made again when the connect's time comes.
static void wait_for_pace(ClientConn* client, const char* server, int seconds) {
    timer_cancel(&client->deadline);
    close_server_half(client);
    client_protocol->report_connect_waiting(client, server, seconds);
    finish_operation(client);
}

// Without a vhost the socket is made only now, in the server's family.
static void begin_connect(ClientConn* client, const NetAddress* address) {
    Half* server = &client->conn.server;
    NetAddress local{};
    if (half_socket(server) < 0) {
        if (!make_server_socket(client, address->family, &local)) return;
    } else {
        local = net_local_address(half_socket(server));
    }
    // Cut to 16 bits, a port out of range would reach some other port.
    if (client->command->port > 65535) {
        fail_with(client, UPSTREAM_FAILED, EINVAL);
        return;
    }
    ConnectFailure failure{};
    int seconds = 0;
    // The queue keeps the command; the client's own is free for its next one.
    char text[sizeof client->command->text];
    copy_bounded(text, client->command->text, sizeof text);
    switch (pace_connect(client, &local, address, connect_paced, &seconds, &failure)) {
    case PACE_GO:
        send_connect(client, &local, address);
        return;
    case PACE_QUEUED:
        wait_for_pace(client, text, seconds);
        return;
    case PACE_COOLING:
        fail_connect(client, &failure);
        return;
    case PACE_QUEUE_FULL:
        fail(client, UPSTREAM_QUEUE_FULL);
        return;
    }
}

// A queued connect's time has come. A vhost that has left the machine meanwhile
// fails as it would have at the CONN.
void connect_paced(ClientConn* client, PendingCommand* command, const NetAddress* local,
                   const NetAddress* address) {
    client->command = command;
    client->state = CLIENT_CONNECTING;
    if (!make_server_socket(client, address->family, local)) return;
    send_connect(client, local, address);
}

void connect_taken_over(ClientConn* client, int64_t deadline_left_ms) {
    Half* server = &client->conn.server;
    server->watch.on_ready = connect_settled;
    loop_watch(&server->watch, WANT_WRITE);
    timer_init(&client->deadline, connect_timed_out, &client->conn);
    timer_arm(&client->deadline, deadline_left_ms);
}

static void server_resolved(void* owner, const Lookup* lookup) {
    ClientConn* client = owner_client(owner);
    if (lookup->found)
        begin_connect(client, &lookup->address);
    else
        fail(client, UPSTREAM_UNRESOLVED);
}

// The local address is bound before the server's name is resolved, so that a
// vhost that is not this machine's is reported as such whatever the server. The
// vhost's family then picks the server's address; without one, either family.
static void bind_then_resolve(ClientConn* client, const NetAddress* local) {
    int family = local->family;
    if (family != 0 && !make_server_socket(client, family, local)) return;
    NetAddress server;
    if (net_parse_address(client->command->text, &server)) {
        if (family != 0 && server.family != family)
            fail_with(client, UPSTREAM_FAILED, EAFNOSUPPORT);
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
    NetAddress none{};
    bind_then_resolve(owner_client(owner), lookup->found ? &lookup->address : &none);
}

void connect_client(ClientConn* client) {
    // A new CONN replaces one that waits for its pace.
    pace_forget_client(client);
    client->state = CLIENT_RESOLVING;
    NetAddress local{};
    if (client->vhost[0] == '\0' || net_parse_address(client->vhost, &local)) {
        bind_then_resolve(client, &local);
        return;
    }
    lookup_name(&client->lookup, client->vhost, AF_UNSPEC, vhost_resolved);
}
