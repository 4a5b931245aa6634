// SPDX-License-Identifier: MIT
// One end of a connection: its socket and watch, its TLS session, the bytes held
// until it can take them, and its peer's address. Both ends of a link are halves,
// and so is an unlinked client and the server it is connecting to: one receive,
// one send, one handshake step and one flush serve every end.
#pragma once
#include "core/event_loop.h"
#include "util/net.h"
#include "util/tls.h"

#include <cstdint>
#include <sys/types.h>

constexpr int RELAY_CHUNK = 1024;

// Bytes that their destination could not take yet, or that arrived while their
// reader waited. Allocated only while needed.
struct PendingBytes {
    int32_t offset;
    int32_t length;
    Timer stall; // armed only on a link: held bytes that make no progress end it
    char data[RELAY_CHUNK];
};

struct Half {
    Watch watch;         // watch.socket is the half's socket: NO_SOCKET when it has none
    TlsSession* tls;     // when the half speaks TLS
    PendingBytes* held;  // what waits to be sent on this half
    NetAddress address;  // the peer's: for a client behind a balancer, the one its header named
    NetAddress via;      // the balancer a client came through; family 0 when direct
    uint8_t pace;        // SendPace
    uint8_t until_check; // chunks to stream before its peer's window is asked for again
    // While the pace is being learnt: the peer's acknowledged bytes, low 32 bits, at which
    // the window it offered before the stream is used up.
    uint32_t offer_end;
};

// How a half's small sends leave. At once from the start, so that a line never
// waits for the acknowledgement of the one before, which the peer delays by some
// 40 ms. Once a stream flows towards it (a full chunk), they gather into full
// segments, since the relay moves at most a chunk per turn. A peer whose window is
// below one segment would make a gathered segment wait for the window instead,
// or drop it if its buffer is smaller still: towards it they leave at once, with
// little waiting unsent. The window a peer offered before the stream tells
// nothing of its buffer, which it may have shrunk since, so the pace is learnt
// from the windows it offers once that first one is used up; meanwhile sends
// leave at once and each stays a segment of its own.
enum SendPace : uint8_t { PACE_AT_ONCE, PACE_LEARNING, PACE_GATHERING, PACE_SMALL_WINDOW };
// While a stream flows towards the half, its peer's window is asked for once the
// chunks sent since could have brought it below one segment, and at least once
// every this many chunks: a reader may also open it again.
constexpr int WINDOW_CHECK_CHUNKS = 64;

// A half with no socket and nothing held.
void half_init(Half* half);
inline int half_socket(const Half* half) { return half->watch.socket; }
// The half takes the socket and is found by its number from now on.
void half_attach(Half* half, int socket, WatchOrder order, WatchHandler on_ready, void* owner);
// The half, by the socket it holds, or nullptr.
Half* half_of_socket(int socket);
// Moves the half, watch and socket and all, to its new record.
void half_move(Half* to, Half* from, WatchHandler on_ready, void* owner);
// Leaves the loop and the socket index; the socket itself stays open.
void half_detach(Half* half);
// Leaves the loop and closes: a clean TLS goodbye first when asked; what is held goes.
void half_close(Half* half, bool goodbye);

ssize_t half_recv(Half* half, void* bytes, size_t length);
ssize_t half_send(Half* half, const void* bytes, size_t length);

enum HalfSend { HALF_SENT, HALF_FAILED, HALF_FULL };
// The one send that holds: what the socket takes now is sent and the rest held,
// behind what is held already, which goes first. HALF_FULL when more than a chunk
// would wait or there is no memory; HALF_FAILED when the socket failed.
HalfSend half_send_or_hold(Half* half, const char* bytes, ssize_t length);
// What the half waits for now. While it reads, bytes its TLS session has taken
// from the socket already are served next turn: the socket will not tell again.
void half_watch(Half* half, uint32_t wanted, bool reads);
// A full chunk is about to be sent on the half: a stream flows towards it.
void half_stream_flows(Half* half);
// What the next receive and the next send wait for on the socket.
uint32_t half_receive_waits(const Half* half);
uint32_t half_send_waits(const Half* half);
// Bytes its TLS session has taken from the socket already: the socket will not tell again.
bool half_has_buffered(const Half* half);

// Appends to what is held, making room when nothing is; false when there is no
// memory, or more than one chunk would wait.
bool hold_bytes(PendingBytes** held, const char* bytes, ssize_t length);
void free_held(PendingBytes** held);
// Sends what the half holds; false when the half failed. All sent frees the buffer.
bool half_flush(Half* half);

enum HandshakeStep { HANDSHAKE_DONE, HANDSHAKE_WAITING, HANDSHAKE_FAILED };
// Moves the half's TLS handshake on; while it waits, the half waits for what it needs.
HandshakeStep half_handshake(Half* half);

// Process-wide reset of the socket index (tests).
void halves_reset();
