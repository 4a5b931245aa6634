// SPDX-License-Identifier: MIT
// The smallest relay of the same design as the proxy: one thread, one poll over
// every socket, at most 1024 bytes received per direction per link per turn,
// each chunk sent on before the next socket is looked at. Nothing else: no
// dialogue, no lists, no logging. It is the ceiling of that design.
//
// Its links are bounded only by MAX_LINKS and the open-files limit it inherits: poll
// takes any descriptor number, but no more entries than that limit.
#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int MAX_LINKS = 8192;
constexpr size_t CHUNK = 1024;

struct Link {
    int client;
    int server;
};

static Link links[MAX_LINKS];
static int link_count = 0;

// One chunk from one side to the other; false when the link is over.
static bool move_chunk(int from, int to) {
    static char buffer[CHUNK];
    ssize_t received = recv(from, buffer, CHUNK, 0);
    return received > 0 && send_all(to, buffer, static_cast<size_t>(received));
}

static void admit(int listener, unsigned upstream_port) {
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) return;
    if (link_count == MAX_LINKS) {
        close(client);
        return;
    }
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in remote = loopback(upstream_port);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) {
        close(client);
        if (server >= 0) close(server);
        return;
    }
    links[link_count++] = {client, server};
}

static void drop(int index) {
    close(links[index].client);
    close(links[index].server);
    links[index] = links[--link_count];
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <listen port> <upstream port>\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    unsigned upstream_port = static_cast<unsigned>(atoi(argv[2]));
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local = loopback(static_cast<unsigned>(atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        listen(listener, 128) < 0) {
        perror("reference relay");
        return 1;
    }
    static pollfd entries[1 + 2 * MAX_LINKS];
    for (;;) {
        entries[0] = {listener, POLLIN, 0};
        int count = link_count;
        for (int i = 0; i < count; ++i) {
            entries[1 + 2 * i] = {links[i].client, POLLIN, 0};
            entries[2 + 2 * i] = {links[i].server, POLLIN, 0};
        }
        if (poll(entries, static_cast<nfds_t>(1 + 2 * count), -1) < 0) {
            if (errno == EINTR) continue;
            perror("reference relay: poll");
            return 1;
        }
        // Backwards, so that dropping a link (which moves the last one into its
        // place) never skips one that has not been served yet.
        for (int i = count - 1; i >= 0; --i) {
            bool alive = true;
            if (entries[1 + 2 * i].revents) alive = move_chunk(links[i].client, links[i].server);
            if (alive && entries[2 + 2 * i].revents)
                alive = move_chunk(links[i].server, links[i].client);
            if (!alive) drop(i);
        }
        if (entries[0].revents) admit(listener, upstream_port);
    }
}
