// SPDX-License-Identifier: MIT
#include "core/admission.h"

#include "core/balancer_intake.h"
#include "core/client_intake.h"
#include "core/client_protocol.h"
#include "core/failed_logins.h"
#include "core/handshakes.h"
#include "core/metric_counters.h"
#include "core/silent_clients.h"
#include "core/teardown.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/net.h"

#include <cstring>

int listener_socket = NO_SOCKET;
int tls_listener_socket = NO_SOCKET;
static Watch listener_watch;
static Watch tls_listener_watch;
static bool accept_paused = false;
static Timer pause_timer;

// While the process has no descriptor to accept with, the listeners wait for nothing.
static void listener_pause(bool paused) {
    loop_watch(&listener_watch, paused ? 0 : WANT_READ);
    if (tls_listener_socket >= 0) loop_watch(&tls_listener_watch, paused ? 0 : WANT_READ);
}

static void resume_accepting(Timer*) {
    accept_paused = false;
    listener_pause(false);
}

// Ends a pause in accepting once a socket was closed: at the end of each turn.
static void admission_after_turn() {
    if (accept_paused && net_take_descriptor_freed()) {
        timer_cancel(&pause_timer);
        resume_accepting(&pause_timer);
    }
}

// The pending connection would make every wait return at once: the listener
// waits for nothing until a socket is closed or the pause ends.
static void pause_accepting() {
    accept_paused = true;
    listener_pause(true);
    net_take_descriptor_freed();
    loop_at_turn_end(admission_after_turn);
    timer_init(&pause_timer, resume_accepting, nullptr);
    timer_arm(&pause_timer, ACCEPT_PAUSE_MS);
}

ListenResult open_listener(ProxyConfig* config) {
    ListenResult result = open_listening_socket(config, config->daemon_port, &listener_socket);
    if (result != LISTEN_OK) return result;
    watch_init(&listener_watch, listener_socket, ORDER_LISTENER, accept_clients, nullptr);
    loop_watch(&listener_watch, WANT_READ);
    if (config->tls_port == 0) return LISTEN_OK;
    result = open_listening_socket(config, config->tls_port, &tls_listener_socket);
    if (result != LISTEN_OK) return result;
    watch_init(&tls_listener_watch, tls_listener_socket, ORDER_LISTENER, accept_tls_clients,
               nullptr);
    loop_watch(&tls_listener_watch, WANT_READ);
    return LISTEN_OK;
}

void adopt_listeners(int plain, int tls) {
    listener_socket = plain;
    tls_listener_socket = tls;
    if (plain >= 0) {
        watch_init(&listener_watch, plain, ORDER_LISTENER, accept_clients, nullptr);
        loop_watch(&listener_watch, WANT_READ);
    }
    if (tls >= 0) {
        watch_init(&tls_listener_watch, tls, ORDER_LISTENER, accept_tls_clients, nullptr);
        loop_watch(&tls_listener_watch, WANT_READ);
    }
}

static void close_listener(Watch* watch, int* socket) {
    loop_unwatch(watch);
    net_close(*socket);
    *socket = NO_SOCKET;
}

void admission_reset() {
    close_listener(&listener_watch, &listener_socket);
    close_listener(&tls_listener_watch, &tls_listener_socket);
    if (accept_paused) timer_cancel(&pause_timer);
    accept_paused = false;
}

bool accepting_paused() { return accept_paused; }

static bool over_user_limit() {
    unsigned limit = proxy_config->max_users;
    return limit != 0 && users_held() + 1 > limit;
}

// A full address table, the descriptors near their limit, or 90 % of the user
// limit held: a newcomer may take the place of a silent connection.
static bool under_pressure(int socket) {
    unsigned limit = proxy_config->max_users;
    return address_table_full() || socket >= net_descriptor_limit() - DESCRIPTOR_SPARE ||
           (limit != 0 && users_held() * 10 >= limit * 9);
}

// The one line, sent without waiting, then the close. What the client may have sent
// already is read first, so that the close is no reset that could destroy the line.
// A client of the TLS port could not read the line: it is only closed.
static void refuse(int socket, AddressVerdict verdict, bool tls) {
    if (!tls) {
        const char* line = client_protocol->refusal_line(verdict);
        net_send(socket, line, strlen(line));
        net_recv(socket, receive_buffer, SHARED_BUFFER_SIZE);
    }
    close_unadmitted(socket);
}

// At the bound in all, the newcomer takes the slot of the handshake it displaces.
static bool handshake_admitted(const NetAddress* address) {
    ClientConn* displaced = nullptr;
    HandshakeVerdict verdict = handshake_verdict(address, &displaced);
    if (verdict == HANDSHAKE_DISPLACES) {
        close_connection(&displaced->conn, CLOSE_TLS_DISPLACED);
        verdict = handshake_room_made();
    }
    return verdict == HANDSHAKE_ADMITTED;
}

void admit_connection(int socket, const NetAddress* address, const NetAddress* via, bool tls) {
    // A TLS client over a handshake bound is only closed, as a banned one; the
    // bound is judged first, so that the log tells of it.
    if (tls && !handshake_admitted(address)) {
        count_metric(METRIC_REFUSED_TLS_HANDSHAKES);
        close_unadmitted(socket);
        return;
    }
    AddressVerdict verdict = address_verdict(address);
    // A banned newcomer makes no room: it would be refused all the same.
    if (verdict != ADDRESS_BANNED && under_pressure(socket) && close_longest_silent())
        verdict = address_verdict(address);
    if (verdict != ADDRESS_ADMITTED) {
        count_metric(verdict == ADDRESS_BANNED ? METRIC_REFUSED_BANNED : METRIC_REFUSED_CROWDED);
        refuse(socket, verdict, tls);
        return;
    }
    bool full = over_user_limit();
    ClientConn* client = full ? nullptr : append_client(&ClientList);
    if (client == nullptr) {
        count_metric(full ? METRIC_REFUSED_USER_LIMIT : METRIC_REFUSED_NO_MEMORY);
        close_unadmitted(socket);
        return;
    }
    half_attach(&client->conn.client, socket, ORDER_CLIENT, nullptr, &client->conn);
    client->conn.client.address = *address;
    client->conn.client.via = *via;
    count_unregistered(client);
    copy_bounded(client->vhost, proxy_config->default_vhost, sizeof client->vhost);
    client_admitted(client, tls);
}

// False when there is nothing more to take in this turn.
static bool accept_one(int listener, bool tls) {
    int socket = NO_SOCKET;
    AcceptResult accepted = net_accept(listener, &socket);
    // Out of descriptors: a silent client's socket is one; else wait for one.
    if (accepted == ACCEPT_NO_DESCRIPTORS) {
        if (close_longest_silent()) return true;
        pause_accepting();
    }
    if (accepted != ACCEPT_TAKEN) return false;
    count_metric(tls ? METRIC_ACCEPTED_TLS : METRIC_ACCEPTED_PLAIN);
    NetAddress address = net_peer_address(socket);
    // Reset before the accept (a balancer's health check often is): the peer has
    // no address left, and nothing is there to serve.
    if (address.family == 0) {
        close_unadmitted(socket);
        return true;
    }
    // A balancer's connection is judged by the client its header names, once read.
    if (balancer_trusted(&address)) {
        await_proxy_header(socket, &address, tls);
        return true;
    }
    NetAddress direct{};
    admit_connection(socket, &address, &direct, tls);
    return true;
}

static void accept_on(Watch* listener, bool tls) {
    for (int taken = 0; taken < ACCEPTS_PER_TURN && !accept_paused; ++taken)
        if (!accept_one(listener->socket, tls)) return;
}

void accept_clients(Watch* listener) { accept_on(listener, false); }

void accept_tls_clients(Watch* listener) { accept_on(listener, true); }
