// The one thin layer over the platform's sockets and name service.
// Addresses are IPv4, 4 bytes in network byte order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int NO_SOCKET = -1;

// Results of net_recv and net_send besides a byte count.
constexpr ssize_t NET_CLOSED = 0;
constexpr ssize_t NET_ERROR = -1;
constexpr ssize_t NET_AGAIN = -2;

// Results of net_accept besides a socket.
constexpr int ACCEPT_NONE = -1;           // nothing to take, or a failure of that one connection
constexpr int ACCEPT_NO_DESCRIPTORS = -2; // the process or system ran out of descriptors

int net_tcp_socket();
int net_bind(int socket, uint32_t address, unsigned port);
int net_listen(int socket, int backlog);
int net_accept(int listener);
int net_connect(int socket, uint32_t address, unsigned port);
int net_set_nonblocking(int socket);
// On (as every new socket starts): each small send leaves at once, as notices and
// registration lines must. Off: while a segment is unacknowledged, further bytes
// gather into full segments, which a relayed stream read in small chunks needs.
void net_send_at_once(int socket, bool at_once);

// Never blocks and never raises SIGPIPE: a full buffer gives NET_AGAIN.
ssize_t net_send(int socket, const void* bytes, size_t length);
// NET_CLOSED for an orderly close, NET_ERROR for a reset, NET_AGAIN when nothing waits.
ssize_t net_recv(int socket, void* bytes, size_t length);
void net_close(int socket);

// True once since the last call if any socket was closed: a descriptor may be free again.
bool net_take_descriptor_freed();

uint32_t net_peer_address(int socket);
unsigned net_local_port(int socket);

bool net_parse_dotted(const char* text, uint32_t* address);
bool net_resolve(const char* name, uint32_t* address);
bool net_reverse_name(uint32_t address, char* name, size_t capacity);
void net_dotted(uint32_t address, char* text, size_t capacity);

// Test hook for arbitrary input: while on, the name service knows only dotted
// 127.0.0.1, reverse lookups are made only for it, and connect refuses every other
// address and takes 127.0.0.1, whatever port was asked, to the given port.
// Nothing else is asked of the network.
struct NetConfinement {
    bool on;
    unsigned port;
};
extern NetConfinement net_confinement;

// The readiness set of one turn: at most READ_SET_LIMIT sockets, in the order added.
constexpr int READ_SET_LIMIT = 64;
constexpr short WANT_READ = 1;
constexpr short WANT_WRITE = 2;

struct ReadSet {
    int count;
    int sockets[READ_SET_LIMIT];
    short wanted[READ_SET_LIMIT];
    short ready[READ_SET_LIMIT];
};

void read_set_clear(ReadSet* set);
bool read_set_full(const ReadSet* set);
void read_set_add(ReadSet* set, int socket, short wanted);
void read_set_remove(ReadSet* set, int socket);
bool read_set_holds(const ReadSet* set, int socket);
bool socket_readable(const ReadSet* set, int socket);
bool socket_writable(const ReadSet* set, int socket);
// Waits up to timeout_ms (-1: forever), retrying after signals. Returns the number of
// ready sockets, or -1 when the wait failed or the set held a socket that is not open.
int read_set_wait(ReadSet* set, int timeout_ms);
