// SPDX-License-Identifier: MIT
#include "core/listening_socket.h"

#include "util/net.h"

#include <sys/socket.h>

// The B line's address, or every address of both families through one IPv6
// socket that takes IPv4 clients too (IPv4 alone where the system has no IPv6).
// A socket, or NO_SOCKET with the reason in failure.
static int bind_listener(const ProxyConfig* config, unsigned port, ListenResult* failure) {
    NetAddress local{};
    if (config->listen_address[0] != '\0' && !net_parse_address(config->listen_address, &local)) {
        *failure = LISTEN_NO_BIND;
        return NO_SOCKET;
    }
    int families[2] = {local.family, 0};
    if (local.family == 0) {
        families[0] = AF_INET6;
        families[1] = AF_INET;
    }
    *failure = LISTEN_NO_SOCKET;
    for (int family : families) {
        if (family == 0) break;
        int socket = net_tcp_socket(family);
        if (socket < 0) continue;
        if (local.family == 0 && family == AF_INET6) net_dual_stack(socket);
        net_reuse_port_number(socket);
        if (net_bind(socket, &local, port) == 0) return socket;
        net_close(socket);
        *failure = LISTEN_NO_BIND;
    }
    return NO_SOCKET;
}

ListenResult open_listening_socket(const ProxyConfig* config, unsigned port, int* socket) {
    ListenResult failure = LISTEN_OK;
    *socket = bind_listener(config, port, &failure);
    if (*socket < 0) return failure;
    if (net_listen(*socket, LISTEN_BACKLOG) < 0) return LISTEN_NO_LISTEN;
    return LISTEN_OK;
}
