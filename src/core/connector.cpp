#include "core/connector.h"

#include "util/net.h"

int connect_deadline_ms = CONNECT_DEADLINE_MS;

int upstream_socket(uint32_t local_address) {
    int socket = net_tcp_socket();
    if (socket < 0) return UPSTREAM_FAILED;
    if (net_bind(socket, local_address, 0) < 0) {
        net_close(socket);
        return UPSTREAM_BIND_FAILED;
    }
    return socket;
}

int upstream_connect(int socket, uint32_t address, unsigned port) {
    // Cut to 16 bits, a port out of range would reach some other port.
    if (port > 65535) return UPSTREAM_FAILED;
    return net_connect_start(socket, address, port) == CONNECT_FAILED ? UPSTREAM_FAILED : 0;
}

int upstream_connected(int socket) { return net_socket_error(socket) == 0 ? 0 : UPSTREAM_FAILED; }
