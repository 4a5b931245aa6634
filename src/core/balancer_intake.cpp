// SPDX-License-Identifier: MIT
#include "core/balancer_intake.h"

#include "core/admission.h"
#include "core/event_loop.h"
#include "core/handover.h"
#include "core/metrics.h"
#include "core/proxy_header.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstdlib>
#include <cstring>

int proxy_header_deadline_ms = PROXY_HEADER_DEADLINE_MS;

struct HeaderWait {
    HeaderWait* next;
    HeaderWait* previous;
    Watch watch;
    Timer deadline;
    NetAddress balancer;
    bool tls;
    ProxyHeaderReader reader;
};

static HeaderWait waiting = {&waiting, &waiting, {}, {}, {}, false, {}};
static int waiting_count = 0;
static int64_t bad_logged_at = -1;

bool balancer_trusted(const NetAddress* address) {
    for (int i = 0; i < proxy_config->balancer_count; ++i) {
        const TrustedBalancer* balancer = &proxy_config->balancers[i];
        if (net_in_prefix(address, &balancer->network, balancer->prefix)) return true;
    }
    return false;
}

int headers_awaited() { return waiting_count; }

// Leaves the loop and the list; the socket is the caller's.
static int end_wait(HeaderWait* wait) {
    int socket = wait->watch.socket;
    loop_unwatch(&wait->watch);
    timer_cancel(&wait->deadline);
    wait->previous->next = wait->next;
    wait->next->previous = wait->previous;
    --waiting_count;
    free(wait);
    return socket;
}

// A balancer that sends no valid header is misconfigured, or not the balancer:
// one line a minute tells of it without letting it fill the log.
static void refuse_header(HeaderWait* wait, const char* why) {
    count_metric(METRIC_REFUSED_PROXY_HEADER);
    int64_t now = clock_now_ms();
    if (bad_logged_at < 0 || now - bad_logged_at >= 60 * 1000) {
        bad_logged_at = now;
        char address[ADDRESS_TEXT_SIZE];
        net_format_address(&wait->balancer, address, sizeof address);
        format_bounded(log_buffer, sizeof log_buffer, "Bad PROXY header from %s (%s): closed",
                       address, why);
        log_event(proxy_config, log_buffer);
    }
    close_unadmitted(end_wait(wait));
}

static const char* failure_text(ProxyHeaderStep step) {
    if (step == PROXY_HEADER_NONE) return "no header";
    if (step == PROXY_HEADER_TOO_LONG) return "too long";
    return "malformed";
}

static void header_whole(HeaderWait* wait, const ProxySource* source) {
    NetAddress balancer = wait->balancer;
    bool tls = wait->tls;
    int socket = end_wait(wait);
    admit_connection(socket, source->proxied ? &source->address : &balancer, &balancer, tls);
}

// Only the header's bytes are taken from the socket: what follows stays queued for
// the client's own reader, IRC lines or a TLS hello alike.
static void header_ready(Watch* watch) {
    auto* wait = static_cast<HeaderWait*>(watch->owner);
    uint8_t bytes[PROXY_V2_MAX];
    ssize_t peeked = net_peek(watch->socket, bytes, sizeof bytes);
    if (peeked == NET_AGAIN) return;
    if (peeked <= 0) {
        // A balancer's probe that connects and goes without a byte is no fault.
        if (wait->reader.length == 0)
            close_unadmitted(end_wait(wait));
        else
            refuse_header(wait, "cut short");
        return;
    }
    size_t taken = 0;
    ProxySource source{};
    ProxyHeaderStep step =
        proxy_header_take(&wait->reader, bytes, static_cast<size_t>(peeked), &taken, &source);
    if (taken > 0 && net_recv(watch->socket, bytes, taken) != static_cast<ssize_t>(taken)) {
        refuse_header(wait, "cut short");
        return;
    }
    if (step == PROXY_HEADER_DONE)
        header_whole(wait, &source);
    else if (step != PROXY_HEADER_MORE)
        refuse_header(wait, failure_text(step));
}

static void header_late(Timer* timer) {
    refuse_header(static_cast<HeaderWait*>(timer->owner), "not in time");
}

static HeaderWait* start_wait(int socket, const NetAddress* balancer, bool tls, int64_t left) {
    auto* wait = static_cast<HeaderWait*>(calloc(1, sizeof(HeaderWait)));
    if (wait == nullptr) return nullptr;
    wait->balancer = *balancer;
    wait->tls = tls;
    proxy_header_start(&wait->reader);
    wait->next = &waiting;
    wait->previous = waiting.previous;
    waiting.previous->next = wait;
    waiting.previous = wait;
    ++waiting_count;
    watch_init(&wait->watch, socket, ORDER_CLIENT, header_ready, wait);
    loop_watch(&wait->watch, WANT_READ);
    timer_init(&wait->deadline, header_late, wait);
    timer_arm(&wait->deadline, left);
    return wait;
}

void await_proxy_header(int socket, const NetAddress* balancer, bool tls) {
    if (start_wait(socket, balancer, tls, proxy_header_deadline_ms) == nullptr)
        close_unadmitted(socket);
}

void handover_write_header_waits(HandoverWriter* writer) {
    for (HeaderWait* wait = waiting.next; wait != &waiting; wait = wait->next) {
        handover_begin(writer, HANDOVER_HEADER_WAIT, {wait->watch.socket});
        put_u32(writer, static_cast<uint32_t>(wait->balancer.family));
        put_bytes(writer, wait->balancer.bytes, sizeof wait->balancer.bytes);
        put_u32(writer, wait->tls ? 1 : 0);
        put_bytes(writer, wait->reader.bytes, wait->reader.length);
        put_time_left(writer, &wait->deadline);
        handover_end(writer);
    }
}

// The bytes already taken are read again: a part of a header reads as a part.
bool handover_read_header_wait(HandoverReader* reader, int socket) {
    NetAddress balancer{};
    balancer.family = static_cast<int>(get_u32(reader));
    get_bytes(reader, balancer.bytes, sizeof balancer.bytes);
    bool tls = get_u32(reader) != 0;
    uint8_t bytes[PROXY_V2_MAX];
    size_t length = get_bytes(reader, bytes, sizeof bytes);
    int64_t left = get_i64(reader);
    NetAddress peer = net_peer_address(socket);
    if (reader->short_read || length > sizeof bytes || peer.family != balancer.family ||
        memcmp(peer.bytes, balancer.bytes, sizeof peer.bytes) != 0)
        return false;
    HeaderWait* wait = start_wait(socket, &balancer, tls, left < 0 ? 0 : left);
    if (wait == nullptr) return false;
    size_t taken = 0;
    ProxySource source{};
    if (length > 0 &&
        (proxy_header_take(&wait->reader, bytes, length, &taken, &source) != PROXY_HEADER_MORE ||
         taken != length)) {
        end_wait(wait);
        return false;
    }
    return true;
}

void balancer_intake_reset() {
    while (waiting.next != &waiting)
        close_unadmitted(end_wait(waiting.next));
    bad_logged_at = -1;
    proxy_header_deadline_ms = PROXY_HEADER_DEADLINE_MS;
}
