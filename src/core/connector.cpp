#include "core/connector.h"

#include "util/net.h"

#include <netinet/in.h>

// A dotted quad is used as it stands; a name goes to the name service.
static bool address_of(const char* name, uint32_t* address) {
    return net_parse_dotted(name, address) || net_resolve(name, address);
}

static uint32_t local_address_of(const char* vhost) {
    uint32_t address = htonl(INADDR_ANY);
    if (vhost == nullptr || vhost[0] == '\0') return address;
    // An unknown vhost name leaves the choice to the system.
    if (!address_of(vhost, &address)) address = htonl(INADDR_ANY);
    return address;
}

int connect_upstream(const char* vhost, const char* server, unsigned port) {
    int socket = net_tcp_socket();
    if (socket < 0) return UPSTREAM_FAILED;
    if (net_bind(socket, local_address_of(vhost), 0) < 0) {
        net_close(socket);
        return UPSTREAM_BIND_FAILED;
    }
    uint32_t remote;
    if (!address_of(server, &remote)) {
        net_close(socket);
        return UPSTREAM_UNRESOLVED;
    }
    // Cut to 16 bits, a port out of range would reach some other port.
    if (port > 65535 || net_connect(socket, remote, port) < 0) {
        net_close(socket);
        return UPSTREAM_FAILED;
    }
    return socket;
}

const char* host_of_address(uint32_t address) {
    static char name[1025];
    if (!net_reverse_name(address, name, sizeof name)) net_dotted(address, name, sizeof name);
    return name;
}
