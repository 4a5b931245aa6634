// SPDX-License-Identifier: MIT
#include "core/metrics_endpoint.h"

#include "core/event_loop.h"
#include "core/metrics.h"
#include "util/bounded.h"
#include "util/net.h"
#include "util/ring.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

// Serves the metrics text over HTTP from the event loop, never waiting on a socket. Listeners
// accept connections into a ring of scrapes; each scrape first gathers its request, then has its
// response built once and sent in as many pieces as the socket takes. Success, failure and timeout
// all finish in end_scrape, which frees the scrape, so a caller must not touch it afterwards. The
// ring and its count change together.
int metrics_deadline_ms = METRICS_DEADLINE_MS;

// Room for the whole exposition and its status line and headers.
constexpr size_t RESPONSE_MAX = 32 * 1024;
constexpr int METRICS_LISTENERS = 2;

// One connection from accept to close, a link in the ring headed by scrapes.
struct Scrape {
    Scrape* next;
    Scrape* previous;
    Watch watch;
    Timer deadline;
    int request_length;
    // The extra byte holds the NUL that lets the string functions search the request after each
    // read.
    char request[METRICS_REQUEST_MAX + 1];
    // While this is nullptr the scrape is still reading; once set, readiness means sending.
    char* response; // once the request is whole
    size_t response_length;
    size_t sent;
};

static Watch listeners[METRICS_LISTENERS];
static int listener_count = 0;
// The ring's head is no scrape and is never freed. It points to itself when the ring is empty.
static Scrape scrapes = {&scrapes, &scrapes, {}, {}, 0, {}, nullptr, 0, 0};
static int scrape_count = 0;

int scrapes_in_flight() { return scrape_count; }

// What the scraper may still have sent is read first, so that the close is no
// reset that could destroy the response on its way.
static void end_scrape(Scrape* scrape) {
    // One read of at most 512 bytes, its result ignored: the connection closes whatever it gives.
    char rest[512];
    net_recv(scrape->watch.socket, rest, sizeof rest);
    loop_unwatch(&scrape->watch);
    net_close(scrape->watch.socket);
    timer_cancel(&scrape->deadline);
    ring_remove(scrape);
    --scrape_count;
    free(scrape->response);
    free(scrape);
}

// Sends from where the last call stopped. It ends the scrape when all is sent or the send fails,
// so the scrape may be gone on return.
static void send_rest(Scrape* scrape) {
    while (scrape->sent < scrape->response_length) {
        ssize_t sent = net_send(scrape->watch.socket, scrape->response + scrape->sent,
                                scrape->response_length - scrape->sent);
        // Tested before the failure check below, as NET_AGAIN is negative too. The scrape stays,
        // and scrape_ready calls here again when the socket can be written.
        if (sent == NET_AGAIN) {
            loop_watch(&scrape->watch, WANT_WRITE);
            return;
        }
        if (sent <= 0) break;
        scrape->sent += static_cast<size_t>(sent);
    }
    end_scrape(scrape);
}

// "GET /metrics HTTP/1.x", a query string allowed; anything else is not found.
static bool asks_for_metrics(const char* request) {
    const char* path = "GET /metrics";
    size_t length = strlen(path);
    if (strncmp(request, path, length) != 0) return false;
    const char* rest = request + length;
    // For "GET /metrics?x=1 HTTP/1.1" this skips "?x=1" and leaves " HTTP/1.1". A longer path such
    // as "/metricsx" leaves "x HTTP/1.1" and fails the comparison.
    if (*rest == '?') rest += strcspn(rest, " \r\n");
    return strncmp(rest, " HTTP/1.", 8) == 0;
}

// A scraper that names OpenMetrics in its Accept header gets it; others get 0.0.4.
static MetricsFormat format_asked(const char* request) {
    // The search starts at the first line's end, so the request line is never taken for a header.
    // The first Accept header decides.
    for (const char* line = strchr(request, '\n'); line != nullptr; line = strchr(line, '\n')) {
        ++line;
        if (strncasecmp(line, "accept:", 7) != 0) continue;
        size_t end = strcspn(line, "\r\n");
        char value[METRICS_REQUEST_MAX + 1];
        // Only this line is copied, so the type named in another header does not count.
        format_bounded(value, sizeof value, "%.*s", static_cast<int>(end), line);
        return strstr(value, "application/openmetrics-text") != nullptr ? METRICS_OPENMETRICS
                                                                        : METRICS_TEXT_004;
    }
    return METRICS_TEXT_004;
}

static const char* content_type(MetricsFormat format) {
    return format == METRICS_OPENMETRICS
               ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
               : "text/plain; version=0.0.4; charset=utf-8";
}

static bool request_whole(const Scrape* scrape) {
    // Bare line feeds are accepted as well as CRLF, for a request typed by hand.
    return strstr(scrape->request, "\r\n\r\n") != nullptr ||
           strstr(scrape->request, "\n\n") != nullptr;
}

// A request cut at its bound is not served: its headers are not all there.
static void respond(Scrape* scrape) {
    scrape->response = static_cast<char*>(malloc(RESPONSE_MAX));
    if (scrape->response == nullptr) {
        end_scrape(scrape);
        return;
    }
    // Shared by all scrapes: its content is copied into the scrape's own response before this
    // function returns.
    static char body[RESPONSE_MAX];
    size_t length = 0;
    const char* status = "404 Not Found";
    const char* type = "text/plain; charset=utf-8";
    if (request_whole(scrape) && asks_for_metrics(scrape->request)) {
        MetricsFormat format = format_asked(scrape->request);
        // The 1024 bytes kept back leave room for the status line and headers, so that head and
        // body together fit in RESPONSE_MAX.
        length = metrics_exposition(format, body, sizeof body - 1024);
        status = length > 0 ? "200 OK" : "500 Internal Server Error";
        type = content_type(format);
    }
    // An error's body is its status line: "404 Not Found" and a newline give a length of 14.
    if (length == 0) length = static_cast<size_t>(snprintf(body, sizeof body, "%s\n", status));
    int head = snprintf(scrape->response, RESPONSE_MAX,
                        "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                        "Connection: close\r\n\r\n",
                        status, type, length);
    // The body overwrites the NUL that snprintf left; the response is sent by length, not as a
    // string.
    memcpy(scrape->response + head, body, length);
    scrape->response_length = static_cast<size_t>(head) + length;
    send_rest(scrape);
}

// Reads until the request can be judged, then responds once.
static void scrape_ready(Watch* watch) {
    auto* scrape = static_cast<Scrape*>(watch->owner);
    if (scrape->response != nullptr) {
        send_rest(scrape);
        return;
    }
    // The room is never 0 here: a request that reaches the bound is answered at once, which sets
    // the response or frees the scrape.
    ssize_t received = net_recv(watch->socket, scrape->request + scrape->request_length,
                                METRICS_REQUEST_MAX - static_cast<size_t>(scrape->request_length));
    if (received == NET_AGAIN) return;
    // A peer that closes its side before the request is whole gets no response.
    if (received <= 0) {
        end_scrape(scrape);
        return;
    }
    scrape->request_length += static_cast<int>(received);
    scrape->request[scrape->request_length] = '\0';
    // NUL bytes end the text early: such a request is not found, as one too long.
    if (request_whole(scrape) || scrape->request_length >= METRICS_REQUEST_MAX ||
        strlen(scrape->request) < static_cast<size_t>(scrape->request_length))
        respond(scrape);
}

// The deadline is armed once, at accept, and covers reading and sending together; progress does
// not extend it.
static void scrape_overdue(Timer* timer) { end_scrape(static_cast<Scrape*>(timer->owner)); }

static void accept_scrapes(Watch* listener) {
    // Bounds the accepts of one wake, so that a burst cannot hold up the loop.
    for (int taken = 0; taken < METRICS_SCRAPES_AT_ONCE; ++taken) {
        int socket = NO_SOCKET;
        if (net_accept(listener->socket, &socket) != ACCEPT_TAKEN) return;
        // Past the limit the connection is still accepted, then closed at once. The zeroes from
        // calloc are the reading state: no response, no bytes.
        auto* scrape = scrape_count < METRICS_SCRAPES_AT_ONCE
                           ? static_cast<Scrape*>(calloc(1, sizeof(Scrape)))
                           : nullptr;
        if (scrape == nullptr) {
            net_close(socket);
            continue;
        }
        ring_append(&scrapes, scrape);
        ++scrape_count;
        watch_init(&scrape->watch, socket, ORDER_CLIENT, scrape_ready, scrape);
        loop_watch(&scrape->watch, WANT_READ);
        timer_init(&scrape->deadline, scrape_overdue, scrape);
        timer_arm(&scrape->deadline, metrics_deadline_ms);
    }
}

static bool listen_on(const char* address_text, unsigned port) {
    NetAddress address;
    if (!net_parse_address(address_text, &address)) return false;
    int socket = net_tcp_socket(address.family);
    if (socket < 0) return false;
    net_reuse_port_number(socket);
    if (net_bind(socket, &address, port) != 0 || net_listen(socket, 16) != 0) {
        // Kept before the calls that follow can change errno.
        int error = errno;
        fprintf(stderr, "Cannot bind metrics port %u on %s: %s\n", port, address_text,
                strerror(error));
        net_close(socket);
        return false;
    }
    Watch* watch = &listeners[listener_count++];
    watch_init(watch, socket, ORDER_LISTENER, accept_scrapes, nullptr);
    loop_watch(watch, WANT_READ);
    return true;
}

bool open_metrics_listeners(const ProxyConfig* config) {
    // Port 0 means that no listener is asked for, which counts as success.
    if (config->metrics_port == 0) return true;
    if (config->metrics_address[0] != '\0')
        return listen_on(config->metrics_address, config->metrics_port);
    // Both are tried before the results are joined, so that success on IPv4 does not skip IPv6.
    bool four = listen_on("127.0.0.1", config->metrics_port);
    // A machine without IPv6 has no ::1 to bind: IPv4 alone then serves.
    bool six = listen_on("::1", config->metrics_port);
    return four || six;
}

int metrics_listener_sockets(int* sockets, int capacity) {
    int count = 0;
    for (int i = 0; i < listener_count && count < capacity; ++i)
        sockets[count++] = listeners[i].socket;
    return count;
}

void metrics_endpoint_reset() {
    // Each call takes the first scrape out of the ring, which ends the loop.
    while (scrapes.next != &scrapes)
        end_scrape(scrapes.next);
    for (int i = 0; i < listener_count; ++i) {
        loop_unwatch(&listeners[i]);
        net_close(listeners[i].socket);
    }
    listener_count = 0;
    metrics_deadline_ms = METRICS_DEADLINE_MS;
}
