// SPDX-License-Identifier: MIT
#include "core/halves.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// Every socket a half holds, by number: a lookup costs the same with any number of
// connections.
static std::vector<Half*> by_socket;

// Sets or clears the entry of a socket. A negative number has no entry, so halves without a socket
// can pass through here.
static void index_socket(int socket, Half* half) {
    if (socket < 0) return;
    size_t slot = static_cast<size_t>(socket);
    if (slot >= by_socket.size()) {
        // Clearing a number past the end needs no growth: half_of_socket reads it as absent
        // already.
        if (half == nullptr) return;
        // Indexing socket 9 in an empty vector makes ten entries, of which 0 to 8 are nullptr.
        by_socket.resize(slot + 1, nullptr);
    }
    by_socket[slot] = half;
}

void half_init(Half* half) {
    memset(half, 0, sizeof *half);
    // Needed after the memset, which leaves socket 0, a valid descriptor number.
    watch_init(&half->watch, NO_SOCKET, ORDER_CLIENT, nullptr, nullptr);
}

void half_attach(Half* half, int socket, WatchOrder order, WatchHandler on_ready, void* owner) {
    watch_init(&half->watch, socket, order, on_ready, owner);
    index_socket(socket, half);
}

Half* half_of_socket(int socket) {
    if (socket < 0 || static_cast<size_t>(socket) >= by_socket.size()) return nullptr;
    return by_socket[static_cast<size_t>(socket)];
}

void half_move(Half* to, Half* from, WatchHandler on_ready, void* owner) {
    to->tls = from->tls;
    to->held = from->held;
    to->address = from->address;
    to->via = from->via;
    to->pace = from->pace;
    to->until_check = from->until_check;
    to->offer_end = from->offer_end;
    watch_move(&to->watch, &from->watch, on_ready, owner);
    // The entry still names the old record, so it is pointed at the new one.
    index_socket(half_socket(to), to);
    // The session and the held buffer have one owner. Left in the old record, they would be freed
    // twice once both are closed.
    from->tls = nullptr;
    from->held = nullptr;
}

void half_detach(Half* half) {
    loop_unwatch(&half->watch);
    // Cleared only while it names this half: after a half_move the same number belongs to the new
    // record.
    if (half_of_socket(half_socket(half)) == half) index_socket(half_socket(half), nullptr);
}

void half_close(Half* half, bool goodbye) {
    // The goodbye needs the session and the open socket, so it comes first. Detaching comes before
    // the close, since the kernel may hand the number out again right after it.
    if (goodbye) tls_say_goodbye(half->tls);
    half_detach(half);
    net_close(half_socket(half));
    half->watch.socket = NO_SOCKET;
    tls_free(half->tls);
    half->tls = nullptr;
    free_held(&half->held);
}

ssize_t half_recv(Half* half, void* bytes, size_t length) {
    return half->tls != nullptr ? tls_recv(half->tls, bytes, length)
                                : net_recv(half_socket(half), bytes, length);
}

ssize_t half_send(Half* half, const void* bytes, size_t length) {
    if (half_socket(half) < 0) return NET_ERROR;
    if (half->tls != nullptr) return tls_send(half->tls, bytes, length);
    // While the peer's window is being learnt, nothing unsent grows into a segment
    // larger than a buffer it may have shrunk would take.
    return half->pace == PACE_LEARNING ? net_send_apart(half_socket(half), bytes, length)
                                       : net_send(half_socket(half), bytes, length);
}

uint32_t half_receive_waits(const Half* half) {
    return half->tls != nullptr ? tls_receive_waits_for(half->tls) : WANT_READ;
}

uint32_t half_send_waits(const Half* half) {
    return half->tls != nullptr ? tls_send_waits_for(half->tls) : WANT_WRITE;
}

bool half_has_buffered(const Half* half) {
    return half->tls != nullptr && tls_has_buffered(half->tls);
}

HalfSend half_send_or_hold(Half* half, const char* bytes, ssize_t length) {
    if (length <= 0) return HALF_SENT;
    ssize_t sent = 0;
    // Towards a small window, bytes join those unsent only while few wait, or the
    // kernel would gather them into a segment the window cannot take.
    bool takes =
        half->pace != PACE_SMALL_WINDOW || net_unsent_bytes(half_socket(half)) < NET_SMALL_UNSENT;
    // With bytes held already, a direct send would overtake them, so the new ones go behind.
    if (half->held == nullptr && takes) {
        sent = half_send(half, bytes, static_cast<size_t>(length));
        if (sent == NET_AGAIN) sent = 0;
        if (sent < 0) return HALF_FAILED;
        if (sent == length) return HALF_SENT;
    }
    // Of 600 bytes with 200 taken, the other 400 are held. After HALF_FULL a part may have left
    // already, so the same bytes cannot simply be sent again.
    return hold_bytes(&half->held, bytes + sent, length - sent) ? HALF_SENT : HALF_FULL;
}

void half_watch(Half* half, uint32_t wanted, bool reads) {
    loop_watch(&half->watch, wanted);
    if (reads && half_has_buffered(half)) loop_ready_again(&half->watch, WANT_READ);
}

void half_stream_flows(Half* half) {
    int socket = half_socket(half);
    if (half->pace == PACE_AT_ONCE) {
        NetWindow first = net_window(socket);
        half->pace = PACE_LEARNING;
        // Cut to 32 bits on purpose; the comparison below allows for the wrap.
        half->offer_end = static_cast<uint32_t>(first.acked + first.window);
        half->until_check = 0;
        // Set again: a socket handed over by an upgrade keeps the pace it had.
        net_send_at_once(socket, true);
        net_keep_unsent_small(socket, false);
        return;
    }
    if (half->until_check > 0) {
        --half->until_check;
        return;
    }
    NetWindow window = net_window(socket);
    // The signed difference survives a wrap: an end of 100 against 4294967000 acknowledged gives
    // 396, still above 0, so the first offer is not used up.
    auto still_first_offer =
        static_cast<int32_t>(half->offer_end - static_cast<uint32_t>(window.acked)) > 0;
    if (half->pace == PACE_LEARNING && still_first_offer && window.segment > 0) return;
    bool small = window.window < window.segment;
    // Asked again before the window could have fallen below one segment.
    int64_t room = (window.window - window.segment - window.queued) / RELAY_CHUNK;
    // A window of 65536 with a segment of 1448 and 20000 queued leaves 44088 bytes, or 43 chunks
    // before the next question. A negative room is clamped to 0, which asks again at the next
    // chunk.
    int64_t chunks = small || window.segment == 0 ? WINDOW_CHECK_CHUNKS : room;
    half->until_check = static_cast<uint8_t>(std::clamp<int64_t>(chunks, 0, WINDOW_CHECK_CHUNKS));
    SendPace pace = small ? PACE_SMALL_WINDOW : PACE_GATHERING;
    if (half->pace == pace) return;
    half->pace = pace;
    net_send_at_once(socket, small);
    net_keep_unsent_small(socket, small);
}

bool hold_bytes(PendingBytes** held, const char* bytes, ssize_t length) {
    if (length <= 0) return true;
    PendingBytes* pending = *held;
    if (pending == nullptr) {
        pending = static_cast<PendingBytes*>(malloc(sizeof(PendingBytes)));
        if (pending == nullptr) return false;
        pending->offset = 0;
        pending->length = 0;
        // Set up at once, because free_held cancels this timer whether or not it was armed.
        timer_init(&pending->stall, nullptr, nullptr);
        *held = pending;
    }
    // Room is counted from the start of the buffer, sent bytes included: with offset 600 and
    // length 200, only 224 more fit.
    if (pending->offset + pending->length + length > RELAY_CHUNK) return false;
    memcpy(pending->data + pending->offset + pending->length, bytes, static_cast<size_t>(length));
    pending->length += static_cast<int32_t>(length);
    return true;
}

void free_held(PendingBytes** held) {
    if (*held == nullptr) return;
    // The timer lies inside the block, so it must be cancelled before the block is freed.
    timer_cancel(&(*held)->stall);
    free(*held);
    *held = nullptr;
}

bool half_flush(Half* half) {
    PendingBytes* pending = half->held;
    if (pending == nullptr) return true;
    ssize_t sent =
        half_send(half, pending->data + pending->offset, static_cast<size_t>(pending->length));
    if (sent == NET_AGAIN) return true;
    if (sent <= 0) return false;
    // A partial send moves the offset and leaves the data in place; the next flush goes on from
    // there.
    pending->offset += static_cast<int32_t>(sent);
    pending->length -= static_cast<int32_t>(sent);
    if (pending->length == 0) free_held(&half->held);
    return true;
}

HandshakeStep half_handshake(Half* half) {
    TlsStep step = tls_handshake(half->tls);
    if (step == TLS_STEP_DONE) return HANDSHAKE_DONE;
    if (step == TLS_STEP_FAILED) return HANDSHAKE_FAILED;
    loop_watch(&half->watch, tls_handshake_waits_for(half->tls));
    return HANDSHAKE_WAITING;
}

void halves_reset() { by_socket.clear(); }
