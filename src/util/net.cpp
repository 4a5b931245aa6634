#include "util/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static bool descriptor_freed = false;
NetConfinement net_confinement = {false, 0};

static bool confined_away(uint32_t address) {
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

int net_tcp_socket() { return without_delay(socket(AF_INET, SOCK_STREAM, 0)); }

int net_bind(int socket, uint32_t address, unsigned port) {
    sockaddr_in local = ipv4_address(address, port);
    return bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

int net_listen(int socket, int backlog) { return listen(socket, backlog); }

int net_accept(int listener) {
    int socket = accept(listener, nullptr, nullptr);
    if (socket >= 0) return without_delay(socket);
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return ACCEPT_NO_DESCRIPTORS;
    return ACCEPT_NONE;
}

int net_connect(int socket, uint32_t address, unsigned port) {
    if (confined_away(address)) {
        errno = ECONNREFUSED;
        return -1;
    }
    if (net_confinement.on) port = net_confinement.port;
    sockaddr_in remote = ipv4_address(address, port);
    int result;
    do {
        result = connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    } while (result < 0 && errno == EINTR);
    return result;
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

bool net_resolve(const char* name, uint32_t* address) {
    if (net_confinement.on) {
        uint32_t parsed;
        if (!net_parse_dotted(name, &parsed) || confined_away(parsed)) return false;
        *address = parsed;
        return true;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

bool net_reverse_name(uint32_t address, char* name, size_t capacity) {
    if (confined_away(address)) return false;
    sockaddr_in peer = ipv4_address(address, 0);
    return getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, name,
                       static_cast<socklen_t>(capacity), nullptr, 0, NI_NAMEREQD) == 0;
}

void net_dotted(uint32_t address, char* text, size_t capacity) {
    in_addr value;
    value.s_addr = address;
    if (inet_ntop(AF_INET, &value, text, static_cast<socklen_t>(capacity)) == nullptr && capacity)
        text[0] = '\0';
}

void read_set_clear(ReadSet* set) { set->count = 0; }

bool read_set_full(const ReadSet* set) { return set->count >= READ_SET_LIMIT; }

void read_set_add(ReadSet* set, int socket, short wanted) {
    if (read_set_full(set)) return;
    set->sockets[set->count] = socket;
    set->wanted[set->count] = wanted;
    set->ready[set->count] = 0;
    ++set->count;
}

static int read_set_index(const ReadSet* set, int socket) {
    for (int i = 0; i < set->count; ++i)
        if (set->sockets[i] == socket) return i;
    return -1;
}

void read_set_remove(ReadSet* set, int socket) {
    int index = read_set_index(set, socket);
    if (index < 0) return;
    set->ready[index] = 0;
    set->wanted[index] = 0;
}

bool read_set_holds(const ReadSet* set, int socket) { return read_set_index(set, socket) >= 0; }

static bool ready_for(const ReadSet* set, int socket, short what) {
    int index = read_set_index(set, socket);
    return index >= 0 && (set->ready[index] & what) != 0;
}

bool socket_readable(const ReadSet* set, int socket) { return ready_for(set, socket, WANT_READ); }

bool socket_writable(const ReadSet* set, int socket) { return ready_for(set, socket, WANT_WRITE); }

int read_set_wait(ReadSet* set, int timeout_ms) {
    pollfd entries[READ_SET_LIMIT];
    for (int i = 0; i < set->count; ++i) {
        entries[i].fd = set->sockets[i];
        entries[i].events = static_cast<short>(((set->wanted[i] & WANT_READ) ? POLLIN : 0) |
                                               ((set->wanted[i] & WANT_WRITE) ? POLLOUT : 0));
        entries[i].revents = 0;
    }
    int result;
    do {
        result = poll(entries, static_cast<nfds_t>(set->count), timeout_ms);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return -1;
    for (int i = 0; i < set->count; ++i) {
        short got = entries[i].revents;
        if (got & POLLNVAL) return -1;
        // A hang-up or error counts as ready so that the next call sees the failure.
        bool failed = (got & (POLLHUP | POLLERR)) != 0;
        set->ready[i] = static_cast<short>(
            ((set->wanted[i] & WANT_READ) && ((got & POLLIN) || failed) ? WANT_READ : 0) |
            ((set->wanted[i] & WANT_WRITE) && ((got & POLLOUT) || failed) ? WANT_WRITE : 0));
    }
    return result;
}
