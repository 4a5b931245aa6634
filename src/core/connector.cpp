#include "core/connector.h"

#include "util/net.h"

int connect_deadline_ms = CONNECT_DEADLINE_MS;

int upstream_socket(int family, const NetAddress* local) {
    int socket = net_tcp_socket(family);
    if (socket < 0) return UPSTREAM_FAILED;
    if (local->family != 0 && net_bind(socket, local, 0) < 0) {
        net_close(socket);
        return UPSTREAM_BIND_FAILED;
    }
    return socket;
}

int upstream_connect(int socket, const NetAddress* address, unsigned port) {
    // Cut to 16 bits, a port out of range would reach some other port.
    if (port > 65535) return UPSTREAM_FAILED;
    return net_connect_start(socket, address, port) == CONNECT_FAILED ? UPSTREAM_FAILED : 0;
}

int upstream_connected(int socket) { return net_socket_error(socket) == 0 ? 0 : UPSTREAM_FAILED; }
