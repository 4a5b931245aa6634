// The upstream every relay forwards to. It skips lines until a MODE line, then:
//   MODE ECHO        sends back every byte it gets;
//   MODE SINK <n>    swallows n bytes, then answers "DONE\n";
//   MODE SOURCE <n>  sends n bytes.
// Several worker threads share the listener so that the upstream is never the
// bottleneck of the relay in front of it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

constexpr size_t IO_SIZE = 256 * 1024;
constexpr size_t LINE_LIMIT = 4096;

enum Mode { MODE_LINES, MODE_ECHO, MODE_SINK, MODE_SOURCE, MODE_DONE };

struct Upstream {
    int socket;
    Mode mode;
    long long remaining; // SINK: bytes still to swallow; SOURCE: bytes still to send
    size_t line_length;
    char line[LINE_LIMIT];
    size_t held_offset; // ECHO: bytes received but not yet sent back
    size_t held_length;
    char* held;
};

static char source_bytes[IO_SIZE];

static void set_interest(int poller, Upstream* up, bool write) {
    epoll_event event;
    event.events = write ? EPOLLOUT : EPOLLIN;
    event.data.ptr = up;
    epoll_ctl(poller, EPOLL_CTL_MOD, up->socket, &event);
}

static void drop(int poller, Upstream* up) {
    epoll_ctl(poller, EPOLL_CTL_DEL, up->socket, nullptr);
    close(up->socket);
    free(up->held);
    free(up);
}

// Sends what is held; false when the peer failed. Leaves bytes held on a full buffer.
static bool flush_held(Upstream* up) {
    while (up->held_length > 0) {
        ssize_t sent = send(up->socket, up->held + up->held_offset, up->held_length, MSG_NOSIGNAL);
        if (sent < 0) return errno == EAGAIN;
        up->held_offset += static_cast<size_t>(sent);
        up->held_length -= static_cast<size_t>(sent);
    }
    up->held_offset = 0;
    return true;
}

static bool send_all_now(int socket, const char* text, size_t length) {
    while (length > 0) {
        ssize_t sent = send(socket, text, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN) continue; // a few bytes: the buffer drains at once
        if (sent <= 0) return false;
        text += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Bytes that arrived in a given mode; false when the connection must go.
static bool take_bytes(int poller, Upstream* up, const char* bytes, size_t length);

static bool start_mode(int poller, Upstream* up, const char* line) {
    char word[16] = {0};
    long long count = 0;
    if (sscanf(line, "MODE %15s %lld", word, &count) < 1) return true;
    if (strcmp(word, "ECHO") == 0) {
        up->mode = MODE_ECHO;
    } else if (strcmp(word, "SINK") == 0) {
        up->mode = MODE_SINK;
        up->remaining = count;
    } else if (strcmp(word, "SOURCE") == 0) {
        up->mode = MODE_SOURCE;
        up->remaining = count;
        set_interest(poller, up, true);
    }
    return true;
}

static bool take_lines(int poller, Upstream* up, const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (up->line_length + 1 >= LINE_LIMIT) return false;
        up->line[up->line_length++] = bytes[i];
        if (bytes[i] != '\n') continue;
        up->line[up->line_length] = '\0';
        up->line_length = 0;
        if (strncmp(up->line, "MODE ", 5) != 0) continue;
        if (!start_mode(poller, up, up->line)) return false;
        return take_bytes(poller, up, bytes + i + 1, length - i - 1);
    }
    return true;
}

static bool take_bytes(int poller, Upstream* up, const char* bytes, size_t length) {
    if (length == 0) return true;
    switch (up->mode) {
    case MODE_LINES:
        return take_lines(poller, up, bytes, length);
    case MODE_ECHO: {
        ssize_t sent = send(up->socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN) return false;
        if (sent < 0) sent = 0;
        if (static_cast<size_t>(sent) == length) return true;
        memcpy(up->held, bytes + sent, length - static_cast<size_t>(sent));
        up->held_offset = 0;
        up->held_length = length - static_cast<size_t>(sent);
        set_interest(poller, up, true);
        return true;
    }
    case MODE_SINK:
        up->remaining -= static_cast<long long>(length);
        if (up->remaining > 0) return true;
        up->mode = MODE_DONE;
        return send_all_now(up->socket, "DONE\n", 5);
    default:
        return true;
    }
}

static void serve_readable(int poller, Upstream* up, char* buffer) {
    ssize_t received = recv(up->socket, buffer, IO_SIZE, 0);
    if (received < 0 && errno == EAGAIN) return;
    if (received <= 0 || !take_bytes(poller, up, buffer, static_cast<size_t>(received)))
        drop(poller, up);
}

static void serve_writable(int poller, Upstream* up) {
    if (up->mode == MODE_SOURCE) {
        while (up->remaining > 0) {
            size_t chunk = up->remaining < static_cast<long long>(IO_SIZE)
                               ? static_cast<size_t>(up->remaining)
                               : IO_SIZE;
            ssize_t sent = send(up->socket, source_bytes, chunk, MSG_NOSIGNAL);
            if (sent < 0 && errno == EAGAIN) return;
            if (sent <= 0) {
                drop(poller, up);
                return;
            }
            up->remaining -= sent;
        }
        up->mode = MODE_DONE;
        set_interest(poller, up, false);
        return;
    }
    if (!flush_held(up)) {
        drop(poller, up);
        return;
    }
    if (up->held_length == 0) set_interest(poller, up, false);
}

static void accept_all(int poller, int listener) {
    for (;;) {
        int socket = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (socket < 0) return;
        int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto* up = static_cast<Upstream*>(calloc(1, sizeof(Upstream)));
        up->socket = socket;
        up->held = static_cast<char*>(malloc(IO_SIZE));
        epoll_event event;
        event.events = EPOLLIN;
        event.data.ptr = up;
        epoll_ctl(poller, EPOLL_CTL_ADD, socket, &event);
    }
}

static void worker(int listener) {
    int poller = epoll_create1(0);
    epoll_event event;
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = nullptr;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::vector<char> buffer(IO_SIZE);
    epoll_event ready[64];
    for (;;) {
        int count = epoll_wait(poller, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            auto* up = static_cast<Upstream*>(ready[i].data.ptr);
            if (up == nullptr) {
                accept_all(poller, listener);
            } else if (ready[i].events & EPOLLOUT) {
                serve_writable(poller, up);
            } else {
                serve_readable(poller, up, buffer.data());
            }
        }
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int threads = argc > 2 ? atoi(argv[2]) : 4;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        listen(listener, 512) < 0) {
        perror("echo upstream");
        return 1;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(worker, listener);
    for (auto& thread : workers)
        thread.join();
    return 0;
}
