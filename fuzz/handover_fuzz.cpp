// SPDX-License-Identifier: MIT
// Fuzz target for the handover reader, the one input a new image takes on trust:
// the input is a whole handover, read once by the check and once by take-over,
// over descriptors given at fixed numbers (a listener and four connections), beside
// two that were not given. The connections are socket pairs, whose peer has no
// address: a record's address field left out matches them. Take-over may keep or close only
// what it was given, the check touches nothing, and what take-over restores runs
// a few turns of the loop before everything is let go.
//
// Restored clients resolve and connect again; the network layer is confined
// (net_confinement) as in the client-line target, so nothing leaves the machine.
#define FUZZ_TARGET_NAME "handover_fuzz"
#include "core/balancer_intake.h"
#include "core/connect_pace.h"
#include "core/event_loop.h"
#include "core/failed_logins.h"
#include "core/halves.h"
#include "core/handover.h"
#include "core/lists.h"
#include "core/metrics.h"
#include "core/teardown.h"
#include "fuzz_checks.h"
#include "protocol/protocol.h"
#include "startup/config_reader.h"
#include "util/net.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The numbers a handover names: the dictionary and the seeds hold them.
constexpr int GIVEN_LISTENER = 100;
constexpr int GIVEN_CONNECTIONS = 4; // 101 to 104
constexpr int GIVEN_COUNT = 1 + GIVEN_CONNECTIONS;
constexpr int NOT_GIVEN_CONNECTION = 105;
constexpr int NOT_GIVEN_FILE = 106;
constexpr int LAST_NUMBER = NOT_GIVEN_FILE;
constexpr int TURNS = 3;

static ProxyConfig config;
static int upstream_listener = NO_SOCKET;
static sockaddr_in upstream = {};

static int loopback_listener(sockaddr_in* bound) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        listen(socket, 64) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        perror("handover_fuzz: listener");
        exit(1);
    }
    *bound = local;
    return socket;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_config_defaults(&config);
    config.log_stream = fopen("/dev/null", "ab");
    config.logging = config.log_stream != nullptr ? 1 : 0;
    proxy_config = &config;
    use_protocol(&client_line_protocol);
    signal(SIGPIPE, SIG_IGN);
    upstream_listener = loopback_listener(&upstream);
    net_set_nonblocking(upstream_listener);
    net_confinement = {true, ntohs(upstream.sin_port)};
    run_turn(0); // the loop's own descriptor lives for the whole run
    return 0;
}

static void move_to(int descriptor, int number) {
    REQUIRE(descriptor >= 0 && dup2(descriptor, number) == number);
    close(descriptor);
}

// A connection, the proxy's end at the number asked; the other end is returned.
static int connection_at(int number) {
    int ends[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
    move_to(ends[0], number);
    net_set_nonblocking(ends[1]);
    return ends[1];
}

// A listening socket, bound to an abstract name of the kernel's choosing.
static int unix_listener() {
    int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un local = {};
    local.sun_family = AF_UNIX;
    REQUIRE(socket >= 0 &&
            bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(sa_family_t)) == 0);
    REQUIRE(listen(socket, 4) == 0);
    return socket;
}

// Connects the restored clients made, ended with a reset: thousands of inputs a
// second must not leave their ports waiting out TIME_WAIT.
static void drop_upstream_connections() {
    for (;;) {
        int socket = accept(upstream_listener, nullptr, nullptr);
        if (socket < 0) return;
        linger reset = {1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(socket);
    }
}

static bool open_descriptor(int number) { return fcntl(number, F_GETFD) >= 0; }

static bool given(int socket, const int* numbers) {
    for (int i = 0; i < GIVEN_COUNT; ++i)
        if (numbers[i] == socket) return true;
    return false;
}

// Every socket a restored record holds was given.
static void check_kept(const int* numbers, const HandoverOutcome* outcome) {
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next) {
        REQUIRE(given(client_socket(client), numbers));
        int server = half_socket(&client->conn.server);
        // A connect started again by the new image has a socket of its own.
        REQUIRE(server < GIVEN_LISTENER || given(server, numbers));
    }
    for (const RelayLink* link = LinkList.next; link != nullptr; link = link->next) {
        REQUIRE(given(link_client_socket(link), numbers));
        REQUIRE(given(link_server_socket(link), numbers));
    }
    REQUIRE(outcome->listener == NO_SOCKET || given(outcome->listener, numbers));
    REQUIRE(outcome->tls_listener == NO_SOCKET || given(outcome->tls_listener, numbers));
    REQUIRE(outcome->listener == NO_SOCKET || outcome->listener != outcome->tls_listener);
}

static void not_given_left_alone() {
    REQUIRE(open_descriptor(NOT_GIVEN_CONNECTION) && open_descriptor(NOT_GIVEN_FILE));
    REQUIRE(half_of_socket(NOT_GIVEN_CONNECTION) == nullptr);
}

static void let_everything_go(const HandoverOutcome* outcome) {
    close_every_connection();
    free_retired_records();
    balancer_intake_reset();
    pace_reset();
    failed_logins_reset();
    metrics_reset();
    drop_upstream_connections();
    if (outcome->listener >= 0) close(outcome->listener);
    if (outcome->tls_listener >= 0) close(outcome->tls_listener);
    for (int number = GIVEN_LISTENER; number <= LAST_NUMBER; ++number)
        if (open_descriptor(number)) close(number);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int free_before = lowest_free_descriptor();
    int numbers[GIVEN_COUNT];
    int peers[GIVEN_CONNECTIONS + 1];
    move_to(unix_listener(), GIVEN_LISTENER);
    numbers[0] = GIVEN_LISTENER;
    for (int i = 0; i < GIVEN_CONNECTIONS; ++i) {
        numbers[1 + i] = GIVEN_LISTENER + 1 + i;
        peers[i] = connection_at(numbers[1 + i]);
    }
    peers[GIVEN_CONNECTIONS] = connection_at(NOT_GIVEN_CONNECTION);
    move_to(open("/dev/null", O_RDONLY), NOT_GIVEN_FILE);
    HandoverGiven handed = {numbers, GIVEN_COUNT};

    char reason[256];
    bool whole = handover_check_bytes(data, size, handed, reason, sizeof reason);
    REQUIRE(strlen(reason) < sizeof reason && whole == (reason[0] == '\0'));
    REQUIRE(ClientList.next == nullptr && LinkList.next == nullptr && headers_awaited() == 0);
    REQUIRE(addresses_held() == 0 && pace_pairs_held() == 0);
    for (int number : numbers)
        REQUIRE(open_descriptor(number) && half_of_socket(number) == nullptr);
    not_given_left_alone();

    HandoverOutcome outcome;
    handover_restore(data, size, handed, &outcome);
    check_kept(numbers, &outcome);
    not_given_left_alone();
    // What the check refuses, take-over cannot restore either.
    HandoverHeader header;
    REQUIRE(whole || outcome.dropped > 0 ||
            handover_read_header(data, size, &header) != HANDOVER_READ);
    for (int turn = 0; turn < TURNS; ++turn) {
        run_turn(0);
        drop_upstream_connections();
    }
    not_given_left_alone();

    let_everything_go(&outcome);
    for (int peer : peers)
        close(peer);
    REQUIRE(ClientList.next == nullptr && LinkList.next == nullptr);
    REQUIRE(lowest_free_descriptor() == free_before);
    return 0;
}
