// SPDX-License-Identifier: MIT
// The one thin layer over the platform's sockets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// An IPv4 or IPv6 address; family 0 is none: the system's choice. An IPv4 address
// that arrives mapped into IPv6 is kept as IPv4, so it shows as it always did.
struct NetAddress {
    int family; // AF_INET, AF_INET6 or 0
    uint8_t bytes[16];
};
// Long enough for any address as text.
constexpr size_t ADDRESS_TEXT_SIZE = 46;

constexpr int NO_SOCKET = -1;

// Results of net_recv and net_send besides a byte count.
constexpr ssize_t NET_CLOSED = 0;
constexpr ssize_t NET_ERROR = -1;
constexpr ssize_t NET_AGAIN = -2;

enum AcceptResult {
    ACCEPT_TAKEN,
    ACCEPT_NONE,           // nothing to take, or a failure of that one connection
    ACCEPT_NO_DESCRIPTORS, // the process or system ran out of descriptors
};

enum ConnectStart { CONNECT_DONE, CONNECT_IN_PROGRESS, CONNECT_FAILED };

// Every socket is made non-blocking: no call of the loop may wait on one peer.
int net_tcp_socket(int family);
// Binds to the address, or with family 0 to the any address of the socket's family.
int net_bind(int socket, const NetAddress* address, unsigned port);
// An IPv6 socket on the any address takes IPv4 clients too.
void net_dual_stack(int socket);
// A listening port is taken again at once, though connections of an earlier run,
// or other sockets' connections, still hold that port number on their side.
void net_reuse_port_number(int socket);
int net_listen(int socket, int backlog);
// The new connection's socket goes into *socket.
AcceptResult net_accept(int listener, int* socket);
// Starts a connect without waiting; the socket turns writable when it is settled.
ConnectStart net_connect_start(int socket, const NetAddress* address, unsigned port);
// The outcome of a settled connect: 0 when connected, else the error number.
int net_socket_error(int socket);
int net_set_nonblocking(int socket);
// On (as every new socket starts): each small send leaves at once, as notices and
// registration lines must. Off: while a segment is unacknowledged, further bytes
// gather into full segments, which a relayed stream read in small chunks needs.
void net_send_at_once(int socket, bool at_once);
// The peer's receive window, from the kernel's own view of the connection; all 0
// where the kernel does not tell.
struct NetWindow {
    int64_t window;  // what the peer last offered past the bytes it acknowledged
    int64_t segment; // the largest segment it may be sent
    int64_t queued;  // bytes sent and not acknowledged yet, or not sent yet
    int64_t acked;   // bytes it acknowledged since the connection began
};
NetWindow net_window(int socket);
// On: no more than this waits unsent in the kernel, so that what waits leaves in
// pieces the peer's window takes; the socket turns writable only below it.
constexpr int NET_SMALL_UNSENT = 1024;
void net_keep_unsent_small(int socket, bool small);
// Bytes the socket holds that have not been sent yet. A send joins them, past any
// limit, while the last unsent segment has room.
int net_unsent_bytes(int socket);

// Never blocks and never raises SIGPIPE: a full buffer gives NET_AGAIN.
ssize_t net_send(int socket, const void* bytes, size_t length);
// As net_send, but the bytes make segments of their own: no later send joins them
// while they wait unsent, so no segment grows past what was sent at once.
ssize_t net_send_apart(int socket, const void* bytes, size_t length);
// NET_CLOSED for an orderly close, NET_ERROR for a reset, NET_AGAIN when nothing waits.
ssize_t net_recv(int socket, void* bytes, size_t length);
// As net_recv, but the bytes stay queued for the next receive.
ssize_t net_peek(int socket, void* bytes, size_t length);
void net_close(int socket);

// True once since the last call if any socket was closed: a descriptor may be free again.
bool net_take_descriptor_freed();
// Raises the soft limit on open descriptors to the hard one: the user limit is the cap.
void net_raise_descriptor_limit();
// The soft limit on open descriptors now.
int net_descriptor_limit();

NetAddress net_peer_address(int socket);
unsigned net_local_port(int socket);
NetAddress net_local_address(int socket);
unsigned net_peer_port(int socket);

// A literal address: a dotted quad (in every form inet_aton takes) or IPv6 text.
bool net_parse_address(const char* text, NetAddress* address);
void net_format_address(const NetAddress* address, char* text, size_t capacity);
// Only the one family's canonical text (inet_pton): a dotted quad without leading
// zeros, or IPv6 text; an IPv4 address mapped into IPv6 comes back as IPv4.
bool net_parse_family(int family, const char* text, NetAddress* address);
// Whether the first prefix bits of both addresses, of one family, agree.
bool net_in_prefix(const NetAddress* address, const NetAddress* network, int prefix);
bool net_is_loopback(const NetAddress* address);
// IPv4 only, 4 bytes in network byte order.
bool net_parse_dotted(const char* text, uint32_t* address);
NetAddress net_ipv4(uint32_t address);

// Test hook for arbitrary input: while on, the name service knows only dotted
// 127.0.0.1, reverse lookups are made only for it, and connect refuses every other
// address and takes 127.0.0.1, whatever port was asked, to the given port.
// Nothing else is asked of the network.
struct NetConfinement {
    bool on;
    unsigned port;
};
extern NetConfinement net_confinement;
bool net_confined_away(const NetAddress* address);
