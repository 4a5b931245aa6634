// SPDX-License-Identifier: MIT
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

// Wraps the platform's TCP sockets, addresses and descriptor limits for a loop that must not
// block. Sockets made or accepted here are non-blocking, close on exec and send without Nagle's
// delay; sends and receives retry when interrupted and turn errno into NET_AGAIN or NET_ERROR.
// Addresses are a family and bytes in network order, and an IPv4 address mapped into IPv6 becomes
// plain IPv4, so a peer looks the same through either kind of listener. Two values are shared:
// this flag, set by net_close and cleared by net_take_descriptor_freed, and the confinement that
// net_connect_start obeys.
static bool descriptor_freed = false;
NetConfinement net_confinement = {false, 0};

// The address is in network byte order and is copied as it lies, so bytes[0] is the first number
// of the dotted form.
NetAddress net_ipv4(uint32_t address) {
    NetAddress result{};
    result.family = AF_INET;
    memcpy(result.bytes, &address, 4);
    return result;
}

static bool is_ipv4_loopback(const NetAddress* address) {
    return address->family == AF_INET && address->bytes[0] == 127;
}

// For IPv4 the whole 127 block counts, for IPv6 only ::1.
bool net_is_loopback(const NetAddress* address) {
    static const uint8_t ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address->family == AF_INET6) return memcmp(address->bytes, ipv6_loopback, 16) == 0;
    return is_ipv4_loopback(address);
}

bool net_confined_away(const NetAddress* address) {
    if (!net_confinement.on) return false;
    NetAddress loopback = net_ipv4(htonl(INADDR_LOOPBACK));
    return address->family != AF_INET || memcmp(address->bytes, loopback.bytes, 4) != 0;
}

// The platform's socket address for an address and port; its length.
static socklen_t socket_address(const NetAddress* address, int family, unsigned port,
                                sockaddr_storage* out) {
    memset(out, 0, sizeof *out);
    uint16_t network_port = htons(static_cast<uint16_t>(port & 0xffffu));
    if (family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(out);
        six->sin6_family = AF_INET6;
        six->sin6_port = network_port;
        // When the families differ the address bytes stay zero, which bind takes as every local
        // address.
        if (address->family == AF_INET6) memcpy(&six->sin6_addr, address->bytes, 16);
        return sizeof *six;
    }
    auto* four = reinterpret_cast<sockaddr_in*>(out);
    four->sin_family = AF_INET;
    four->sin_port = network_port;
    if (address->family == AF_INET) memcpy(&four->sin_addr, address->bytes, 4);
    return sizeof *four;
}

static int family_of(int socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A socket not yet bound already reports its family, so net_bind can ask before it binds.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) < 0) return AF_INET;
    return local.ss_family;
}

void net_send_at_once(int socket, bool at_once) {
    int on = at_once ? 1 : 0;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Nagle's wait for the peer's delayed acknowledgement would hold the second of two
// notices, or of the upstream registration lines, for some 40 ms.
static int without_delay(int socket) {
    // A failed socket passes through untouched, with errno still that of the failed call.
    if (socket >= 0) net_send_at_once(socket, true);
    return socket;
}

// The flags are set in the creating call, so no child started in between can inherit the
// descriptor.
int net_tcp_socket(int family) {
    return without_delay(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

int net_bind(int socket, const NetAddress* address, unsigned port) {
    sockaddr_storage local;
    socklen_t length = socket_address(address, family_of(socket), port, &local);
    return bind(socket, reinterpret_cast<sockaddr*>(&local), length);
}

// Must come before net_bind: it lets the port be bound while old connections on it are still in
// TIME_WAIT.
void net_reuse_port_number(int socket) {
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Must come before net_bind. IPv4 clients then arrive with mapped addresses, which
// from_socket_address turns back.
void net_dual_stack(int socket) {
    int off = 0;
    setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
}

int net_listen(int socket, int backlog) { return listen(socket, backlog); }

AcceptResult net_accept(int listener, int* socket) {
    *socket = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (*socket >= 0) {
        without_delay(*socket);
        return ACCEPT_TAKEN;
    }
    *socket = NO_SOCKET;
    // The waiting connection stays queued in these cases and the listener stays readable, so the
    // caller is told this apart from an empty queue. Other errors, such as a client that left
    // before it was accepted, count as ACCEPT_NONE.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return ACCEPT_NO_DESCRIPTORS;
    return ACCEPT_NONE;
}

ConnectStart net_connect_start(int socket, const NetAddress* address, unsigned port) {
    // Tested before the port is replaced, so a confined process never starts a connect to a
    // foreign address.
    if (net_confined_away(address)) return CONNECT_FAILED;
    if (net_confinement.on) port = net_confinement.port;
    sockaddr_storage remote;
    socklen_t length = socket_address(address, address->family, port, &remote);
    if (connect(socket, reinterpret_cast<sockaddr*>(&remote), length) == 0) return CONNECT_DONE;
    // Interrupted, the connect goes on in the background like one in progress.
    return (errno == EINPROGRESS || errno == EINTR) ? CONNECT_IN_PROGRESS : CONNECT_FAILED;
}

// Tells how a connect in progress ended, 0 being no error. Reading SO_ERROR clears it, so a second
// call does not give the same error again.
int net_socket_error(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

int net_set_nonblocking(int socket) {
    // The flags are read first because F_SETFL replaces the whole set.
    int flags = fcntl(socket, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

static ssize_t send_with(int socket, const void* bytes, size_t length, int flags) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that would end the
        // process, and MSG_DONTWAIT holds even for a socket left in blocking mode. The count may
        // be less than length; the caller keeps the rest.
        sent = send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return sent;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_AGAIN : NET_ERROR;
}

ssize_t net_send(int socket, const void* bytes, size_t length) {
    return send_with(socket, bytes, length, 0);
}

// The kernel ends a TCP send's last segment at MSG_EOR and appends nothing to it.
ssize_t net_send_apart(int socket, const void* bytes, size_t length) {
    return send_with(socket, bytes, length, MSG_EOR);
}

ssize_t net_recv(int socket, void* bytes, size_t length) {
    ssize_t received;
    do {
        received = recv(socket, bytes, length, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    // Zero means the peer has ended its side, and is passed on as it is, distinct from NET_AGAIN.
    if (received >= 0) return received;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_AGAIN : NET_ERROR;
}

ssize_t net_peek(int socket, void* bytes, size_t length) {
    ssize_t received;
    do {
        // MSG_PEEK leaves the bytes queued, so the next net_recv gets them again.
        received = recv(socket, bytes, length, MSG_DONTWAIT | MSG_PEEK);
    } while (received < 0 && errno == EINTR);
    if (received >= 0) return received;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_AGAIN : NET_ERROR;
}

void net_close(int socket) {
    if (socket < 0) return;
    // Not retried on failure: Linux has released the number even when close is interrupted, and a
    // second close could hit a descriptor opened since.
    close(socket);
    descriptor_freed = true;
}

// Reading clears the flag, so any number of closes since the last call give one true.
bool net_take_descriptor_freed() {
    bool freed = descriptor_freed;
    descriptor_freed = false;
    return freed;
}

void net_raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // The soft limit may be raised up to the hard one without privilege; if that fails the old
    // limit stays.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int net_descriptor_limit() {
    rlimit limit{};
    // An unlimited or unreadable limit is given as 2^30, which fits an int.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > 1 << 30) return 1 << 30;
    return static_cast<int>(limit.rlim_cur);
}

static NetAddress from_socket_address(const sockaddr_storage* platform) {
    NetAddress result{};
    if (platform->ss_family == AF_INET) {
        result.family = AF_INET;
        memcpy(result.bytes, &reinterpret_cast<const sockaddr_in*>(platform)->sin_addr, 4);
        return result;
    }
    if (platform->ss_family != AF_INET6) return result;
    const auto* six = reinterpret_cast<const sockaddr_in6*>(platform);
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
        result.family = AF_INET;
        // A mapped address holds its IPv4 part in the last 4 of its 16 bytes.
        memcpy(result.bytes, six->sin6_addr.s6_addr + 12, 4);
        return result;
    }
    result.family = AF_INET6;
    memcpy(result.bytes, &six->sin6_addr, 16);
    return result;
}

NetAddress net_peer_address(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return NetAddress{};
    return from_socket_address(&peer);
}

NetAddress net_local_address(int socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) < 0) return NetAddress{};
    return from_socket_address(&local);
}

static unsigned port_of(const sockaddr_storage* address) {
    // Looks at the platform's own family, since a mapped IPv4 peer still has its port in the IPv6
    // structure.
    if (address->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

unsigned net_peer_port(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return 0;
    return port_of(&peer);
}

unsigned net_local_port(int socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) < 0) return 0;
    return port_of(&local);
}

bool net_parse_dotted(const char* text, uint32_t* address) {
    // inet_aton also takes short, octal and hexadecimal forms: 127.1 reads as 127.0.0.1. On
    // failure the result is left as it was.
    in_addr parsed;
    if (inet_aton(text, &parsed) == 0) return false;
    *address = parsed.s_addr;
    return true;
}

static bool parse_ipv6(const char* text, NetAddress* address) {
    in6_addr six;
    if (inet_pton(AF_INET6, text, &six) != 1) return false;
    sockaddr_storage platform{};
    platform.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&platform)->sin6_addr = six;
    *address = from_socket_address(&platform);
    return true;
}

bool net_parse_address(const char* text, NetAddress* address) {
    uint32_t four;
    if (net_parse_dotted(text, &four)) {
        *address = net_ipv4(four);
        return true;
    }
    return parse_ipv6(text, address);
}

bool net_parse_family(int family, const char* text, NetAddress* address) {
    if (family == AF_INET6) return parse_ipv6(text, address);
    // Stricter than net_parse_address: inet_pton wants all four decimal numbers.
    in_addr four;
    if (family != AF_INET || inet_pton(AF_INET, text, &four) != 1) return false;
    *address = net_ipv4(four.s_addr);
    return true;
}

bool net_in_prefix(const NetAddress* address, const NetAddress* network, int prefix) {
    if (address->family != network->family || prefix < 0) return false;
    int whole = prefix / 8, rest = prefix % 8;
    int size = address->family == AF_INET ? 4 : 16;
    // Keeps the compares within the address: for IPv4, 32 passes and 33 (whole 4, rest 1) is
    // refused. Prefix 0 matches every address of the same family.
    if (whole > size || (whole == size && rest != 0)) return false;
    if (memcmp(address->bytes, network->bytes, static_cast<size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    // For prefix 20, whole is 2 and rest 4: two bytes are compared in full, and 0xff00 >> 4 cut to
    // a byte gives mask 0xf0 for the third.
    auto mask = static_cast<uint8_t>(0xff00u >> rest);
    return (address->bytes[whole] & mask) == (network->bytes[whole] & mask);
}

void net_format_address(const NetAddress* address, char* text, size_t capacity) {
    if (capacity == 0) return;
    text[0] = '\0';
    if (address->family != AF_INET && address->family != AF_INET6) return;
    // inet_ntop fails when the text does not fit, so a short buffer ends up empty and never holds
    // part of an address.
    if (inet_ntop(address->family, address->bytes, text, static_cast<socklen_t>(capacity)) ==
        nullptr)
        text[0] = '\0';
}
