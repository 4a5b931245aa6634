// SPDX-License-Identifier: MIT
#include "core/balancer_intake.h"

#include "core/admission.h"
#include "core/event_loop.h"
#include "core/handover_record.h"
#include "core/metric_counters.h"
#include "core/proxy_header.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/ring.h"

#include <cstdlib>
#include <cstring>

// Holds connections from trusted balancers until their PROXY header is read, then passes each to
// admit_connection under the address the header names. A wait sits on a ring with a socket watch
// and one deadline. It ends by a whole header, a refusal, a quiet close or a reset, and each of
// these goes through end_wait, which frees the record and hands back the socket. Waits can also be
// written to a handover and rebuilt from it, with the header bytes read so far.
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

// The ring's head, not a real wait: it points at itself when the ring is empty, and walks stop on
// reaching it.
static HeaderWait waiting = {&waiting, &waiting, {}, {}, {}, false, {}};
static int waiting_count = 0;
// When the last bad header was logged, on the clock of clock_now_ms; negative means none yet, so
// the first is always logged.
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
    // Read before the record is freed. Callers must likewise copy what they still need from the
    // wait before calling this.
    int socket = wait->watch.socket;
    loop_unwatch(&wait->watch);
    timer_cancel(&wait->deadline);
    ring_remove(wait);
    --waiting_count;
    free(wait);
    return socket;
}

// A balancer that sends no valid header is misconfigured, or not the balancer:
// one line a minute tells of it without letting it fill the log.
static void refuse_header(HeaderWait* wait, const char* why) {
    count_metric(METRIC_REFUSED_PROXY_HEADER);
    int64_t now = clock_now_ms();
    // The minute is shared by all balancers: with refusals at 0, 30 and 60 seconds, the first and
    // third are logged, whoever sent them. The metric counts every one.
    if (bad_logged_at < 0 || now - bad_logged_at >= 60 * 1000) {
        bad_logged_at = now;
        char address[ADDRESS_TEXT_SIZE];
        net_format_address(&wait->balancer, address, sizeof address);
        format_bounded(log_buffer, sizeof log_buffer, "Bad PROXY header from %s (%s): closed",
                       address, why);
        log_event(proxy_config, log_buffer);
    }
    // Comes last, since the log line above still reads the balancer's address from the wait.
    close_unadmitted(end_wait(wait));
}

static const char* failure_text(ProxyHeaderStep step) {
    if (step == PROXY_HEADER_NONE) return "no header";
    if (step == PROXY_HEADER_TOO_LONG) return "too long";
    return "malformed";
}

static void header_whole(HeaderWait* wait, const ProxySource* source) {
    // Copied out because end_wait frees the wait; source belongs to the caller and outlives it.
    NetAddress balancer = wait->balancer;
    bool tls = wait->tls;
    int socket = end_wait(wait);
    // A header that names no client leaves the connection judged by the balancer's own address.
    admit_connection(socket, source->proxied ? &source->address : &balancer, &balancer, tls);
}

// Only the header's bytes are taken from the socket: what follows stays queued for
// the client's own reader, IRC lines or a TLS hello alike.
static void header_ready(Watch* watch) {
    auto* wait = static_cast<HeaderWait*>(watch->owner);
    uint8_t bytes[PROXY_V2_MAX];
    ssize_t peeked = net_peek(watch->socket, bytes, sizeof bytes);
    // Nothing to read yet; the wait stays and its deadline keeps running.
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
    // The peek left the bytes queued, so exactly those the reader took are now received. With 60
    // bytes peeked and a header of 45, 15 stay in the socket. Overwriting the buffer does no harm,
    // as the reader has already gone through it.
    if (taken > 0 && net_recv(watch->socket, bytes, taken) != static_cast<ssize_t>(taken)) {
        refuse_header(wait, "cut short");
        return;
    }
    // Either branch frees the wait, so nothing may use it afterwards.
    if (step == PROXY_HEADER_DONE)
        header_whole(wait, &source);
    else if (step != PROXY_HEADER_MORE)
        refuse_header(wait, failure_text(step));
}

// The deadline is armed once, in start_wait, and not renewed as bytes arrive, so a header sent in
// a slow trickle is cut off too.
static void header_late(Timer* timer) {
    refuse_header(static_cast<HeaderWait*>(timer->owner), "not in time");
}

// Returns null when memory runs out, before anything is linked or watched; the socket is then
// still the caller's to close.
static HeaderWait* start_wait(int socket, const NetAddress* balancer, bool tls, int64_t left) {
    auto* wait = static_cast<HeaderWait*>(calloc(1, sizeof(HeaderWait)));
    if (wait == nullptr) return nullptr;
    wait->balancer = *balancer;
    wait->tls = tls;
    proxy_header_start(&wait->reader);
    ring_append(&waiting, wait);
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

// A connection waiting for its header as it crosses.
struct CarriedWait {
    // Set for writing only; the fields below are filled when reading.
    HeaderWait* wait;
    NetAddress balancer;
    bool tls;
    ProxyHeaderReader reader; // what of the header is in
    int64_t left;             // -1 when its deadline is not armed
};

static bool get_header_part(FieldIn field, CarriedWait* carried) {
    // The length comes from the payload, so it is checked against the reader's buffer before the
    // copy.
    if (field.length > sizeof carried->reader.bytes) return false;
    memcpy(carried->reader.bytes, field.at, field.length);
    carried->reader.length = static_cast<uint16_t>(field.length);
    return true;
}

// Each row holds a tag, a writer that takes the value from the live wait, and a reader that stores
// it in the CarriedWait.
constexpr FieldRow<CarriedWait> wait_fields[] = {
    {1,
     [](FieldBytes* out, uint16_t tag, const CarriedWait* carried) {
         put_address(out, tag, &carried->wait->balancer);
     },
     [](FieldIn field, CarriedWait* carried) { return get_address(field, &carried->balancer); }},
    {2,
     [](FieldBytes* out, uint16_t tag, const CarriedWait* carried) {
         field_put_value(out, tag, carried->wait->tls);
     },
     [](FieldIn field, CarriedWait* carried) { return field_get_value(field, &carried->tls); }},
    {3,
     [](FieldBytes* out, uint16_t tag, const CarriedWait* carried) {
         field_put(out, tag, carried->wait->reader.bytes, carried->wait->reader.length);
     },
     get_header_part},
    {4,
     [](FieldBytes* out, uint16_t tag, const CarriedWait* carried) {
         put_time_left(out, tag, &carried->wait->deadline);
     },
     [](FieldIn field, CarriedWait* carried) { return get_time_left(field, &carried->left); }},
};
static_assert(fields_valid(wait_fields));

// The header bytes already received are gone from the socket, so they must travel with it. The
// waits themselves are left as they are.
void handover_write_header_waits(HandoverWriter* writer) {
    for (HeaderWait* wait = waiting.next; wait != &waiting; wait = wait->next) {
        handover_begin(writer, HANDOVER_HEADER_WAIT, {wait->watch.socket});
        CarriedWait carried = {};
        carried.wait = wait;
        fields_write(&writer->bytes, wait_fields, &carried);
        handover_end(writer);
    }
}

// What of a header is in must read as a part of one still.
static bool part_of_a_header(const ProxyHeaderReader* part) {
    // A fresh reader does the check, leaving the carried one untouched.
    ProxyHeaderReader reader;
    proxy_header_start(&reader);
    size_t taken = 0;
    ProxySource source{};
    // No bytes yet is a valid state. Otherwise the reader must take every byte and still ask for
    // more: a complete header would already have ended the wait.
    return part->length == 0 || (proxy_header_take(&reader, part->bytes, part->length, &taken,
                                                   &source) == PROXY_HEADER_MORE &&
                                 taken == part->length);
}

// The bytes already taken are read again: a part of a header reads as a part.
bool handover_read_header_wait(FieldIn payload, int socket, bool keep) {
    CarriedWait carried = {};
    // Stays -1 if the payload sets no time left; the wait is then started with 0 ms.
    carried.left = -1;
    if (!fields_read(payload, wait_fields, &carried) || !part_of_a_header(&carried.reader))
        return false;
    // Without keep the payload is only checked: no wait is made and the socket is not looked at.
    if (!keep) return true;
    // The socket must really be connected to the balancer the record names, or the record is
    // rejected.
    NetAddress peer = net_peer_address(socket);
    if (peer.family != carried.balancer.family ||
        memcmp(peer.bytes, carried.balancer.bytes, sizeof peer.bytes) != 0)
        return false;
    HeaderWait* wait =
        start_wait(socket, &carried.balancer, carried.tls, carried.left < 0 ? 0 : carried.left);
    if (wait == nullptr) return false;
    // Must follow start_wait, which starts the reader afresh and would discard the carried bytes.
    wait->reader = carried.reader;
    return true;
}

void balancer_intake_reset() {
    // end_wait unlinks the first wait each time, so the loop ends with the ring empty. These
    // closes are neither counted nor logged as bad headers.
    while (waiting.next != &waiting)
        close_unadmitted(end_wait(waiting.next));
    bad_logged_at = -1;
    proxy_header_deadline_ms = PROXY_HEADER_DEADLINE_MS;
}
