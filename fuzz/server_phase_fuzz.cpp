// SPDX-License-Identifier: MIT
// Fuzz target for the server's side of linking a client that negotiated: the input
// is what the server sends between the replay and its 001, delivered over a
// socketpair in chunks and read by whole turns of the loop. Half the inputs link a
// client with SASL credentials kept, half without.
#define FUZZ_TARGET_NAME "server_phase_fuzz"
#include "core/client_intake.h"
#include "core/event_loop.h"
#include "core/lists.h"
#include "core/negotiation.h"
#include "core/teardown.h"
#include "fuzz_checks.h"
#include "protocol/protocol.h"
#include "startup/config_reader.h"
#include "util/bounded.h"
#include "util/net.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

static ProxyConfig config;
constexpr size_t CHUNK_SIZES[] = {1024, 5, 77, 4096};
constexpr int MAX_TURNS_PER_CHUNK = 8;
static const char PAYLOAD[] = "AGFsaWNlAHNlc2FtZQ=="; // \0alice\0sesame

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The test end writes after the proxy may have closed the server half.
    signal(SIGPIPE, SIG_IGN);
    set_config_defaults(&config);
    config.log_stream = fopen("/dev/null", "ab");
    config.logging = config.log_stream != nullptr ? 1 : 0;
    proxy_config = &config;
    use_protocol(&client_line_protocol);
    run_turn(0);
    return 0;
}

static int make_pair(int* test_end) {
    int pair[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    net_set_nonblocking(pair[0]);
    net_set_nonblocking(pair[1]);
    *test_end = pair[1];
    return pair[0];
}

// A registered client that negotiated, its connect just settled.
static void link_negotiating_client(bool login, uint8_t caps, int* client_peer, int* server_peer) {
    ClientConn* client = append_client(&ClientList);
    REQUIRE(client != nullptr);
    half_attach(&client->conn.client, make_pair(client_peer), ORDER_CLIENT, nullptr, &client->conn);
    half_attach(&client->conn.server, make_pair(server_peer), ORDER_CLIENT, nullptr, &client->conn);
    copy_bounded(session_of(client)->nick, "joe", sizeof session_of(client)->nick);
    copy_bounded(session_of(client)->user_line, "a b c :Relayed by QEL",
                 sizeof session_of(client)->user_line);
    copy_bounded(client->peer_host, "localhost", sizeof client->peer_host);
    // No client password is asked: the registration's start lets the client in, as
    // at admission; the rest of the registration is taken as done.
    client_protocol->start_registration(client);
    REQUIRE((session_of(client)->flags & CF_AUTHED) != 0);
    session_of(client)->flags |= CF_NICK | CF_USER | CF_READY;
    session_of(client)->caps = static_cast<uint8_t>(CAPS_NEGOTIATED | caps);
    if (login) {
        session_of(client)->sasl.step = SASL_KEPT;
        session_of(client)->sasl.length = static_cast<int16_t>(strlen(PAYLOAD));
        memcpy(session_of(client)->sasl.payload, PAYLOAD, strlen(PAYLOAD));
    }
    line_buffer_reset(&client->input);
    client_start_reading(client);
    client->command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
    REQUIRE(client->command != nullptr);
    copy_bounded(client->command->text, "127.0.0.1", sizeof client->command->text);
    client->state = CLIENT_CONNECTING;
    link_client(client);
}

static void drain(int socket) {
    char bytes[8192];
    while (read(socket, bytes, sizeof bytes) > 0) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int free_before = lowest_free_descriptor();
    int client_peer = -1;
    int server_peer = -1;
    bool login = size % 2 == 1;
    uint8_t caps = (size / 2 % 2 == 1) ? CAPS_302 : CAPS_NOTIFY;
    size_t chunk = CHUNK_SIZES[size / 4 % (sizeof CHUNK_SIZES / sizeof CHUNK_SIZES[0])];
    link_negotiating_client(login, caps, &client_peer, &server_peer);
    for (size_t offset = 0; offset < size;) {
        size_t length = size - offset < chunk ? size - offset : chunk;
        ssize_t written = write(server_peer, data + offset, length);
        if (written <= 0) break;
        offset += static_cast<size_t>(written);
        for (int turn = 0; turn < MAX_TURNS_PER_CHUNK; ++turn) {
            run_turn(0);
            drain(client_peer);
            drain(server_peer);
        }
    }
    // Whatever the phase came to, the server hangs up and the loop must settle.
    shutdown(server_peer, SHUT_WR);
    for (int turn = 0; turn < 4 * MAX_TURNS_PER_CHUNK; ++turn) {
        run_turn(0);
        drain(client_peer);
        drain(server_peer);
    }
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        REQUIRE(client->state != CLIENT_NEGOTIATING);
    close_every_connection();
    free_retired_records();
    close(client_peer);
    close(server_peer);
    REQUIRE(ClientList.next == nullptr && LinkList.next == nullptr);
    REQUIRE(lowest_free_descriptor() == free_before);
    return 0;
}
