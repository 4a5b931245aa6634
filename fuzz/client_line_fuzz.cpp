// SPDX-License-Identifier: MIT
// Fuzz target for client line intake and the command handlers: the input is what
// clients send before they are linked, delivered over a socketpair in chunks and
// read by whole turns of the loop (run_turn with no wait), as the proxy reads them.
//
// VIP, CONN and the automatic CONN of PASS resolve and connect with names taken
// from the input, so the network layer is confined (net_confinement): only dotted
// 127.0.0.1 resolves, and connecting to it reaches this target's own listener.
// Lookups still answer through the loop, a turn later, as they do for real, and
// connects settle in the background. No line is filtered, so every path to the
// name service stays fuzzed.
#define FUZZ_TARGET_NAME "client_line_fuzz"
#include "core/admission.h"
#include "core/client_intake.h"
#include "core/event_loop.h"
#include "core/lists.h"
#include "core/teardown.h"
#include "fuzz_checks.h"
#include "protocol/protocol.h"
#include "startup/config_reader.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static ProxyConfig config;
static VhostEntry second_vhost;
static int upstream_listener = NO_SOCKET;

// A client gone (linked, cut off, or freed by DIE) is replaced for the rest of the input.
constexpr int MAX_CLIENTS_PER_INPUT = 4;
// Receive sizes vary with the input so that lines also arrive in pieces.
constexpr size_t CHUNK_SIZES[] = {1024, 3, 17, 200};
constexpr int MAX_TURNS_PER_CHUNK = 8;

// Settings that steer the handlers down their other paths, chosen by (size / 4) % 4
// so that they vary independently of the receive size.
struct Variant {
    bool password;
    bool vhosts;
    const char* default_vhost; // 192.0.2.1 is not local: binding to it fails
    bool fail_links;           // no memory for a RelayLink
};
constexpr Variant VARIANTS[] = {
    {true, true, "127.0.0.1", false},
    {true, false, "", false},
    {true, true, "192.0.2.1", false},
    {false, true, "127.0.0.1", true},
};

static void open_upstream_listener() {
    upstream_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (upstream_listener < 0 || bind(upstream_listener, (sockaddr*)&local, length) != 0 ||
        listen(upstream_listener, 16) != 0 ||
        getsockname(upstream_listener, (sockaddr*)&local, &length) != 0) {
        perror("client_line_fuzz: upstream listener");
        exit(1);
    }
    net_set_nonblocking(upstream_listener);
    net_confinement = {true, ntohs(local.sin_port)};
}

// The connections that CONN made, queued on the listener.
static void drop_upstream_connections() {
    for (;;) {
        int socket = accept(upstream_listener, nullptr, nullptr);
        if (socket < 0) return;
        close(socket);
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_config_defaults(&config);
    copy_bounded(config.supervisor_password, "boss", sizeof config.supervisor_password);
    copy_bounded(config.vhosts.name, "127.0.0.1", sizeof config.vhosts.name);
    copy_bounded(second_vhost.name, "localhost", sizeof second_vhost.name);
    // Log lines are formatted and written, to nowhere.
    config.log_stream = fopen("/dev/null", "ab");
    config.logging = config.log_stream != nullptr ? 1 : 0;
    proxy_config = &config;
    use_protocol(&client_line_protocol);
    // As the proxy itself does: a TLS write to a server that went must not end it.
    signal(SIGPIPE, SIG_IGN);
    // The tarpit after a wrong password would outlast the turns an input gets.
    tarpit_ms = 0;
    open_upstream_listener();
    run_turn(0); // the loop's own descriptor lives for the whole run
    return 0;
}

static void apply_variant(const Variant* variant) {
    // Without a D line password the default stays, as the reader leaves it.
    copy_bounded(config.client_password, variant->password ? "secret" : "-NONE-",
                 sizeof config.client_password);
    config.password_required = variant->password ? 1 : 0;
    config.has_vhosts = variant->vhosts ? 1 : 0;
    config.vhosts.next = variant->vhosts ? &second_vhost : nullptr;
    copy_bounded(config.default_vhost, variant->default_vhost, sizeof config.default_vhost);
}

static const ClientConn* client_of(int socket) {
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        if (client_socket(client) == socket) return client;
    return nullptr;
}

// Admission as the listener makes it, for a connection from 127.0.0.1: the bounds
// and the record, the registration's start through the protocol's table, and the
// reverse lookup, which the confined network answers as not found a turn later.
// Returns the test's end of the pair.
static int admit_client(int* proxy_end) {
    int pair[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    net_set_nonblocking(pair[0]);
    net_set_nonblocking(pair[1]);
    NetAddress from{};
    REQUIRE(net_parse_address("127.0.0.1", &from));
    NetAddress direct{};
    admit_connection(pair[0], &from, &direct, false);
    REQUIRE(client_of(pair[0]) != nullptr);
    *proxy_end = pair[0];
    return pair[1];
}

static bool client_listed(int socket) { return client_of(socket) != nullptr; }

static size_t bytes_waiting(int socket) {
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0) return 0;
    return static_cast<size_t>(waiting);
}

// Whether the loop still has work for this client: bytes to read, or a lookup or
// connect in flight with lines held behind it.
static bool client_busy(int socket) {
    const ClientConn* client = client_of(socket);
    if (client == nullptr) return false;
    return bytes_waiting(socket) > 0 || client->state != CLIENT_REGISTERING ||
           client->resume.queued || client->unread != nullptr;
}

// What one client was sent: whole lines only, each a notice or a reply of the
// proxy's server (CAP, AUTHENTICATE, SASL numerics) that fits one line buffer
// with its line feed.
struct ReplyCheck {
    char line[SHARED_BUFFER_SIZE];
    size_t length;
};

static bool framed(const char* line, size_t length) {
    static const char notice[] = ":Qel!system@qel.proxy NOTICE ";
    static const char cap[] = ":qel.proxy ";
    if (length >= sizeof notice - 1 && memcmp(line, notice, sizeof notice - 1) == 0) return true;
    return length >= sizeof cap - 1 && memcmp(line, cap, sizeof cap - 1) == 0;
}

// Reads what arrived so the pair's buffers never fill, and checks its framing.
static void take_replies(int peer, ReplyCheck* check) {
    char bytes[4096];
    ssize_t got;
    while ((got = read(peer, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            REQUIRE(check->length < sizeof check->line);
            check->line[check->length++] = bytes[i];
            if (bytes[i] != '\n') continue;
            REQUIRE(framed(check->line, check->length));
            check->length = 0;
        }
    }
}

// A client waiting for a connect is not read: many small writes can fill the pair's
// buffer first. The connects in flight then end, as a server that never answers
// would make them at their deadline, and the client reads again. A client the
// proxy closed meanwhile takes no more; false when the bytes still do not fit.
static bool feed_peer(int peer, const uint8_t* bytes, size_t length, ReplyCheck* check) {
    for (int turn = 0; length > 0; ++turn) {
        ssize_t written = send(peer, bytes, length, MSG_NOSIGNAL);
        if (written > 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
        if (written < 0 && errno != EAGAIN) return false;
        if (turn == 8 * MAX_TURNS_PER_CHUNK) return false;
        drop_upstream_connections();
        run_turn(1);
        take_replies(peer, check);
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int free_before = lowest_free_descriptor();
    int peers[MAX_CLIENTS_PER_INPUT];
    static ReplyCheck replies[MAX_CLIENTS_PER_INPUT];
    int clients = 0;
    int proxy_end = NO_SOCKET;
    size_t chunk = CHUNK_SIZES[size % (sizeof CHUNK_SIZES / sizeof CHUNK_SIZES[0])];
    const Variant* variant = &VARIANTS[size / 4 % (sizeof VARIANTS / sizeof VARIANTS[0])];
    apply_variant(variant);

    for (size_t offset = 0; offset < size;) {
        if (proxy_end == NO_SOCKET || !client_listed(proxy_end)) {
            if (clients == MAX_CLIENTS_PER_INPUT) break;
            replies[clients].length = 0;
            peers[clients++] = admit_client(&proxy_end);
        }
        int peer = peers[clients - 1];
        size_t length = size - offset < chunk ? size - offset : chunk;
        REQUIRE(feed_peer(peer, data + offset, length, &replies[clients - 1]));
        offset += length;
        for (int turn = 0; turn < MAX_TURNS_PER_CHUNK; ++turn) {
            if (!client_busy(proxy_end)) break;
            lists_fail_allocations = variant->fail_links;
            run_turn(0);
            lists_fail_allocations = false;
            take_replies(peer, &replies[clients - 1]);
        }
    }
    // The last client hangs up: the loop must drop it. A client is read again only
    // once its operation ends, so the server side of a connect in flight goes too:
    // a TLS connect to the listener, which never answers, would wait out its deadline.
    if (clients > 0 && client_listed(proxy_end)) {
        shutdown(peers[clients - 1], SHUT_WR);
        // Each held line may cost a turn (a wrong password's tarpit, a listing), so the
        // bound grows with the input.
        int turns = 4 * MAX_TURNS_PER_CHUNK + static_cast<int>(size);
        for (int turn = 0; turn < turns && client_listed(proxy_end); ++turn) {
            drop_upstream_connections();
            run_turn(1);
            take_replies(peers[clients - 1], &replies[clients - 1]);
        }
        REQUIRE(!client_listed(proxy_end));
    }

    close_every_connection();
    free_retired_records();
    for (int i = 0; i < clients; ++i) {
        take_replies(peers[i], &replies[i]);
        REQUIRE(replies[i].length == 0);
        close(peers[i]);
    }
    drop_upstream_connections();
    REQUIRE(ClientList.next == nullptr && LinkList.next == nullptr);
    REQUIRE(lowest_free_descriptor() == free_before);
    return 0;
}
