#include "core/event_loop.h"

#include "core/connector.h"
#include "core/lists.h"
#include "core/relay.h"
#include "protocol/protocol.h"
#include "startup/activity_log.h"
#include "startup/exit_codes.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <chrono>
#include <netinet/in.h>

int listener_socket = NO_SOCKET;
int highest_socket = NO_SOCKET;

// Set when accept ran out of descriptors: the listener stays out of the set until a
// socket is closed or the pause ends, so that the loop does not spin on it.
static bool accept_paused = false;
static std::chrono::steady_clock::time_point accept_resume_at;

int open_listener(ProxyConfig* config) {
    listener_socket = net_tcp_socket();
    if (listener_socket < 0) return EXIT_SOCKET;
    if (net_bind(listener_socket, htonl(INADDR_ANY), config->daemon_port) < 0) {
        net_close(listener_socket);
        listener_socket = NO_SOCKET;
        return EXIT_BIND;
    }
    if (net_listen(listener_socket, 10) < 0) return EXIT_LISTEN;
    // A connection that vanishes between the wait and the accept must not block the loop.
    net_set_nonblocking(listener_socket);
    return 0;
}

static void note_socket(int socket) {
    if (socket > highest_socket) highest_socket = socket;
}

static void add_link_side(ReadSet* set, int socket, short interest) {
    if (interest != 0 && !read_set_full(set)) read_set_add(set, socket, interest);
    note_socket(socket);
}

static bool accepting() {
    if (!accept_paused) return true;
    if (net_take_descriptor_freed() || std::chrono::steady_clock::now() >= accept_resume_at)
        accept_paused = false;
    return !accept_paused;
}

void build_read_set(ReadSet* set) {
    highest_socket = listener_socket;
    read_set_clear(set);
    if (accepting()) read_set_add(set, listener_socket, WANT_READ);
    for (ClientConn* client = ClientList.next; client != nullptr; client = client->next) {
        if (!read_set_full(set)) read_set_add(set, client->socket, WANT_READ);
        note_socket(client->socket);
    }
    for (RelayLink* link = LinkList.next; link != nullptr; link = link->next) {
        add_link_side(set, link->client_socket, client_side_interest(link));
        add_link_side(set, link->server_socket, server_side_interest(link));
    }
}

static void pause_accepting() {
    accept_paused = true;
    net_take_descriptor_freed();
    accept_resume_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ACCEPT_PAUSE_MS);
}

static void admit(int socket, ClientConn* client) {
    copy_bounded(client->vhost, proxy_config->default_vhost, sizeof client->vhost);
    copy_bounded(client->peer_host, host_of_address(net_peer_address(socket)),
                 sizeof client->peer_host);
    format_bounded(log_buffer, sizeof log_buffer, "Connection from %s", client->peer_host);
    log_event(proxy_config, log_buffer);
    client->socket = socket;
    if (proxy_config->password_required == 0) client->flags |= CF_AUTHED;
    line_buffer_reset(&client->input);
}

bool accept_client(ReadSet* set) {
    int socket = net_accept(listener_socket);
    if (socket == ACCEPT_NO_DESCRIPTORS) pause_accepting();
    if (socket < 0) return true;
    unsigned limit = proxy_config->max_users;
    if (limit != 0 && count_users(ClientList.next, LinkList.next) + 1 > limit) {
        net_close(socket);
        return false;
    }
    ClientConn* client = append_client(&ClientList);
    if (client == nullptr) {
        net_close(socket);
        return true;
    }
    admit(socket, client);
    // Never read a client in the turn of its admission, even under a reused number.
    read_set_remove(set, socket);
    return true;
}

void client_step(ReadSet* set) {
    if (socket_readable(set, listener_socket) && !accept_client(set)) return;
    int dead = service_clients(ClientList.next, set);
    if (dead == NO_SOCKET) return;
    net_close(dead);
    remove_client(&ClientList, dead);
}

static int wait_timeout(int timeout_ms) {
    if (!accept_paused) return timeout_ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    accept_resume_at - std::chrono::steady_clock::now())
                    .count();
    int pause = left < 0 ? 0 : static_cast<int>(left) + 1;
    return (timeout_ms < 0 || pause < timeout_ms) ? pause : timeout_ms;
}

int run_turn(int timeout_ms) {
    ReadSet set;
    build_read_set(&set);
    int ready = read_set_wait(&set, wait_timeout(timeout_ms));
    if (ready < 0) fatal_exit(EXIT_SELECT);
    relay_step(&set);
    client_step(&set);
    return ready;
}

void run_event_loop(ProxyConfig* config) {
    proxy_config = config;
    for (;;)
        run_turn(-1);
}
