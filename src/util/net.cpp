#include "util/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static bool descriptor_freed = false;
NetConfinement net_confinement = {false, 0};

bool net_confined_away(uint32_t address) {
    return net_confinement.on && address != htonl(INADDR_LOOPBACK);
}

static sockaddr_in ipv4_address(uint32_t address, unsigned port) {
    sockaddr_in result;
    memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port & 0xffffu));
    result.sin_addr.s_addr = address;
    return result;
}

void net_send_at_once(int socket, bool at_once) {
    int on = at_once ? 1 : 0;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Nagle's wait for the peer's delayed acknowledgement would hold the second of two
// notices, or of the upstream registration lines, for some 40 ms.
static int without_delay(int socket) {
    if (socket >= 0) net_send_at_once(socket, true);
    return socket;
}

int net_tcp_socket() {
    return without_delay(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

int net_bind(int socket, uint32_t address, unsigned port) {
    sockaddr_in local = ipv4_address(address, port);
    return bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

int net_listen(int socket, int backlog) { return listen(socket, backlog); }

int net_accept(int listener) {
    int socket = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) return without_delay(socket);
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return ACCEPT_NO_DESCRIPTORS;
    return ACCEPT_NONE;
}

int net_connect_start(int socket, uint32_t address, unsigned port) {
    if (net_confined_away(address)) return CONNECT_FAILED;
    if (net_confinement.on) port = net_confinement.port;
    sockaddr_in remote = ipv4_address(address, port);
    if (connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
        return CONNECT_DONE;
    // Interrupted, the connect goes on in the background like one in progress.
    return (errno == EINPROGRESS || errno == EINTR) ? CONNECT_IN_PROGRESS : CONNECT_FAILED;
}

int net_socket_error(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

int net_set_nonblocking(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

ssize_t net_send(int socket, const void* bytes, size_t length) {
    ssize_t sent;
    do {
        sent = send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return sent;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_AGAIN : NET_ERROR;
}

ssize_t net_recv(int socket, void* bytes, size_t length) {
    ssize_t received;
    do {
        received = recv(socket, bytes, length, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received >= 0) return received;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_AGAIN : NET_ERROR;
}

void net_close(int socket) {
    if (socket < 0) return;
    close(socket);
    descriptor_freed = true;
}

bool net_take_descriptor_freed() {
    bool freed = descriptor_freed;
    descriptor_freed = false;
    return freed;
}

void net_raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

uint32_t net_peer_address(int socket) {
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    socklen_t length = sizeof peer;
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    return peer.sin_addr.s_addr;
}

unsigned net_local_port(int socket) {
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) < 0) return 0;
    return ntohs(local.sin_port);
}

bool net_parse_dotted(const char* text, uint32_t* address) {
    in_addr parsed;
    if (inet_aton(text, &parsed) == 0) return false;
    *address = parsed.s_addr;
    return true;
}

void net_dotted(uint32_t address, char* text, size_t capacity) {
    in_addr value;
    value.s_addr = address;
    if (inet_ntop(AF_INET, &value, text, static_cast<socklen_t>(capacity)) == nullptr && capacity)
        text[0] = '\0';
}
