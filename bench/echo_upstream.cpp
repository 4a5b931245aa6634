// SPDX-License-Identifier: MIT
// The upstream every relay forwards to. It skips lines until a MODE line, then:
//   MODE ECHO        sends back every byte it gets;
//   MODE SINK <n>    swallows n bytes, then answers "DONE\n";
//   MODE SOURCE <n>  sends n bytes;
//   MODE COUNTS      answers "TLS <full> <resumed>\n": the TLS handshakes done so
//                    far, in full and resumed, so that a bench row can tell whether
//                    a relay resumed its sessions.
// Several worker threads share the listener so that the upstream is never the
// bottleneck of the relay in front of it. Given a second port and a certificate, it
// speaks TLS there, the same modes inside it. Given -r <port>, it also listens there
// as a server that registers its clients: CAP LS gets a CAP * LS line and holds the
// registration until CAP END, as a real server does; NICK and USER get a 001 once
// nothing holds it. The modes work there too.
#include "tls_io.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

constexpr size_t IO_SIZE = 256 * 1024;
constexpr size_t LINE_LIMIT = 4096;

enum Mode { MODE_LINES, MODE_ECHO, MODE_SINK, MODE_SOURCE, MODE_DONE };

struct Listener {
    int socket;
    SSL_CTX* tls;   // nullptr on the plain port
    bool registers; // the port of -r
};

static Listener listeners[3];
static std::atomic<unsigned long> handshakes_full{0};
static std::atomic<unsigned long> handshakes_resumed{0};
static int listener_count = 0;

struct Upstream {
    int socket;
    SSL* tls;         // nullptr on the plain port
    bool handshaking; // TLS: until the handshake is done, nothing else is read
    Mode mode;
    bool registers;      // answers CAP, NICK and USER as a server
    bool negotiating;    // CAP LS seen, CAP END not yet: no 001
    bool named;          // NICK seen
    bool user_given;     // USER seen
    bool welcomed;       // 001 sent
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
    SSL_free(up->tls);
    close(up->socket);
    free(up->held);
    free(up);
}

// A failed TLS call as a failed send or recv: EAGAIN for whatever the session waits
// for, 0 from recv when the peer closed.
static ssize_t session_failed(SSL* tls, int result) {
    int code = SSL_get_error(tls, result);
    ERR_clear_error();
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    errno = code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
    return -1;
}

static ssize_t up_send(Upstream* up, const char* bytes, size_t length) {
    if (up->tls == nullptr) return send(up->socket, bytes, length, MSG_NOSIGNAL);
    int sent = SSL_write(up->tls, bytes, static_cast<int>(length));
    if (sent > 0) return sent;
    if (session_failed(up->tls, sent) == 0) errno = EPIPE; // a closed session takes nothing
    return -1;
}

static ssize_t up_recv(Upstream* up, char* bytes, size_t length) {
    if (up->tls == nullptr) return recv(up->socket, bytes, length, 0);
    int got = SSL_read(up->tls, bytes, static_cast<int>(length));
    return got > 0 ? got : session_failed(up->tls, got);
}

// Sends what is held; false when the peer failed. Leaves bytes held on a full buffer.
static bool flush_held(Upstream* up) {
    while (up->held_length > 0) {
        ssize_t sent = up_send(up, up->held + up->held_offset, up->held_length);
        if (sent < 0) return errno == EAGAIN;
        up->held_offset += static_cast<size_t>(sent);
        up->held_length -= static_cast<size_t>(sent);
    }
    up->held_offset = 0;
    return true;
}

static bool send_all_now(Upstream* up, const char* text, size_t length) {
    while (length > 0) {
        ssize_t sent = up_send(up, text, length);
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
    } else if (strcmp(word, "COUNTS") == 0) {
        char text[64];
        int length = snprintf(text, sizeof text, "TLS %lu %lu\n", handshakes_full.load(),
                              handshakes_resumed.load());
        return send_all_now(up, text, static_cast<size_t>(length));
    }
    return true;
}

// Capabilities a network might offer; sasl and sts are among them, as on real ones.
static const char CAP_LS_REPLY[] =
    ":bench.upstream CAP * LS :account-notify away-notify cap-notify extended-join "
    "message-tags multi-prefix sasl=PLAIN server-time sts=port=6697\r\n";
static const char WELCOME[] = ":bench.upstream 001 bench :Welcome to the bench network\r\n";

// A registration line on the -r port; false when the connection must go.
static bool take_registration(Upstream* up, const char* line) {
    if (strncmp(line, "CAP LS", 6) == 0 && !up->welcomed) {
        up->negotiating = true;
        if (!send_all_now(up, CAP_LS_REPLY, sizeof CAP_LS_REPLY - 1)) return false;
    } else if (strncmp(line, "CAP END", 7) == 0) {
        up->negotiating = false;
    } else if (strncmp(line, "NICK ", 5) == 0) {
        up->named = true;
    } else if (strncmp(line, "USER ", 5) == 0) {
        up->user_given = true;
    } else {
        return true;
    }
    if (up->welcomed || up->negotiating || !up->named || !up->user_given) return true;
    up->welcomed = true;
    return send_all_now(up, WELCOME, sizeof WELCOME - 1);
}

static bool take_lines(int poller, Upstream* up, const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (up->line_length + 1 >= LINE_LIMIT) return false;
        up->line[up->line_length++] = bytes[i];
        if (bytes[i] != '\n') continue;
        up->line[up->line_length] = '\0';
        up->line_length = 0;
        if (up->registers && !take_registration(up, up->line)) return false;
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
        ssize_t sent = up_send(up, bytes, length);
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
        return send_all_now(up, "DONE\n", 5);
    default:
        return true;
    }
}

static void serve_readable(int poller, Upstream* up, char* buffer) {
    ssize_t received = up_recv(up, buffer, IO_SIZE);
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
            ssize_t sent = up_send(up, source_bytes, chunk);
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

// TLS: moves the handshake on; the modes start once it is done.
static void serve_handshake(int poller, Upstream* up) {
    int result = SSL_do_handshake(up->tls);
    if (result == 1) {
        ++(SSL_session_reused(up->tls) ? handshakes_resumed : handshakes_full);
        up->handshaking = false;
        set_interest(poller, up, false);
        return;
    }
    int code = SSL_get_error(up->tls, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        set_interest(poller, up, code == SSL_ERROR_WANT_WRITE);
        return;
    }
    // Seen in the upstream's log: a relay that does not speak TLS to it ends here.
    unsigned long reason = ERR_peek_last_error();
    fprintf(stderr, "TLS handshake failed: %s\n",
            reason != 0 ? ERR_reason_error_string(reason) : "connection closed");
    ERR_clear_error();
    drop(poller, up);
}

static void accept_all(int poller, const Listener* listener) {
    for (;;) {
        int socket = accept4(listener->socket, nullptr, nullptr, SOCK_NONBLOCK);
        if (socket < 0) return;
        int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto* up = static_cast<Upstream*>(calloc(1, sizeof(Upstream)));
        up->socket = socket;
        up->registers = listener->registers;
        up->held = static_cast<char*>(malloc(IO_SIZE));
        if (listener->tls != nullptr) {
            up->tls = SSL_new(listener->tls);
            SSL_set_fd(up->tls, socket);
            SSL_set_accept_state(up->tls);
            up->handshaking = true;
        }
        epoll_event event;
        event.events = EPOLLIN;
        event.data.ptr = up;
        epoll_ctl(poller, EPOLL_CTL_ADD, socket, &event);
    }
}

static bool is_listener(const void* pointer) {
    return pointer >= static_cast<const void*>(listeners) &&
           pointer < static_cast<const void*>(listeners + listener_count);
}

static void worker() {
    int poller = epoll_create1(0);
    for (int i = 0; i < listener_count; ++i) {
        epoll_event event;
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.ptr = &listeners[i];
        epoll_ctl(poller, EPOLL_CTL_ADD, listeners[i].socket, &event);
    }
    std::vector<char> buffer(IO_SIZE);
    epoll_event ready[64];
    for (;;) {
        int count = epoll_wait(poller, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            void* pointer = ready[i].data.ptr;
            if (is_listener(pointer)) {
                accept_all(poller, static_cast<Listener*>(pointer));
                continue;
            }
            auto* up = static_cast<Upstream*>(pointer);
            if (up->handshaking) {
                serve_handshake(poller, up);
            } else if (ready[i].events & EPOLLOUT) {
                serve_writable(poller, up);
            } else {
                serve_readable(poller, up, buffer.data());
            }
        }
    }
}

static bool open_listener(const char* port, SSL_CTX* tls, bool registers = false) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        listen(listener, 512) < 0) {
        perror("echo upstream");
        return false;
    }
    listeners[listener_count++] = {listener, tls, registers};
    return true;
}

int main(int argc, char** argv) {
    const char* program = argv[0];
    const char* register_port = nullptr;
    if (argc > 2 && strcmp(argv[1], "-r") == 0) {
        register_port = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || (argc > 3 && argc != 6)) {
        fprintf(stderr,
                "usage: %s [-r <registering port>] <port> [threads [<TLS port> <cert file> "
                "<key file>]]\n",
                program);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int threads = argc > 2 ? atoi(argv[2]) : 4;
    if (!open_listener(argv[1], nullptr)) return 1;
    if (register_port != nullptr && !open_listener(register_port, nullptr, true)) return 1;
    if (argc == 6) {
        std::string why;
        SSL_CTX* tls = tls_server_context(argv[4], argv[5], &why);
        if (tls == nullptr) {
            fprintf(stderr, "echo upstream: %s\n", why.c_str());
            return 1;
        }
        if (!open_listener(argv[3], tls)) return 1;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(worker);
    for (auto& thread : workers)
        thread.join();
    return 0;
}
