// SPDX-License-Identifier: MIT
// Load generator: starts the echo upstream and every relay on loopback, runs the
// same workloads through each in interleaved rounds, and writes a markdown table,
// the latency distribution data and a gnuplot script for the chart. The TLS
// workloads use the test certificates of <output dir>/tls (bench/make-test-certs.sh).
//
// usage: qel-loadgen <qel binary> <echo binary> <reference relay binary> <output dir>
// Environment: BENCH_ROUNDS (3), BENCH_BULK_MB (128), BENCH_LINES (20000), BENCH_MANY_LINKS
// (1000), BENCH_CYCLE_LINKS (9000), BENCH_CPU (unset: relays run wherever the scheduler puts
// them), BENCH_ONLY (unset: every workload; else a comma-separated list, see chosen()).
#include "loopback.h"
#include "tls_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

constexpr int LINE_SIZE = 64;
constexpr int IDLE_LINKS = 30;
constexpr int BUSY_LINKS = 30;
constexpr int BUSY_THREADS = 5;
constexpr int SETUP_COUNT = 200;
constexpr double BUSY_WARMUP_S = 0.2;
constexpr double BUSY_MEASURE_S = 1.0;
constexpr int MANY_LINKS = 1000; // BENCH_MANY_LINKS changes it
constexpr int MANY_LINE_SIZE = 100;
constexpr int MANY_THREADS = 4;
constexpr double MANY_WARMUP_S = 0.5;
// Link set-ups in flight at once: below every relay's listen backlog (socat's is 5,
// the proxy's 10), so that none is overrun while a thousand links are made.
constexpr int SETUP_THREADS = 4;
constexpr double MANY_SETUP_LIMIT_S = 30;
constexpr int CONNECT_TRIES = 3;
constexpr int STALL_MS = 1000;       // a line unanswered this long: the relay starves its link
constexpr double SETTLE_LIMIT_S = 5; // for a relay to close the links of the last workload
constexpr int IO_TIMEOUT_S = 5;
constexpr unsigned RUN_LIMIT_S = 1200; // the whole run ends by itself past this
constexpr int TLS_IDLE_LINKS = 200;
constexpr int CYCLE_COUNT = 5000;
constexpr int CYCLE_LINKS = 9000;    // BENCH_CYCLE_LINKS changes it
constexpr double CYCLE_LIMIT_S = 60; // for the cycles of one measure
constexpr int PROBE_GAP_US = 1000;   // between the probe's round trips
constexpr int HANDSHAKE_CLIENTS = 8; // processes, each one link at a time: below every backlog
constexpr double HANDSHAKE_WARMUP_S = 0.2;
constexpr double HANDSHAKE_MEASURE_S = 1.0;

// ---- small RAII helper: a socket, and its TLS session when it speaks TLS, closed
// when it goes out of scope

struct Socket {
    int fd = -1;
    SSL* tls = nullptr;
    Socket() = default;
    explicit Socket(int value) : fd(value) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd(other.fd), tls(other.tls) {
        other.fd = -1;
        other.tls = nullptr;
    }
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd, other.fd);
        std::swap(tls, other.tls);
        return *this;
    }
    ~Socket() {
        tls_end(tls);
        if (fd >= 0) close(fd);
    }
};

// ---- children: each relay runs in its own process group, ended by that group's id

static std::vector<pid_t> child_groups;

static void end_children() {
    for (pid_t group : child_groups)
        kill(-group, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        bool any = false;
        for (pid_t group : child_groups)
            if (kill(-group, 0) == 0) any = true;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!any) break;
        usleep(20000);
    }
    for (pid_t group : child_groups)
        kill(-group, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    child_groups.clear();
}

static void on_run_limit(int) {
    for (pid_t group : child_groups)
        kill(-group, SIGKILL);
    static const char text[] = "load generator: run limit reached\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(3);
}

static pid_t spawn(const std::vector<std::string>& args, const std::string& log_path) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
            close(log);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    child_groups.push_back(pid);
    return pid;
}

// ---- sockets

static unsigned free_port() {
    Socket probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    if (bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return 0;
    socklen_t length = sizeof address;
    getsockname(probe.fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// What a failed step met, from errno: 0 stands for a connection closed by the peer.
static std::string failure(const char* step) {
    int code = errno;
    std::string cause;
    if (code == 0)
        cause = "closed by the relay";
    else if (code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS)
        cause = "no answer within " + std::to_string(IO_TIMEOUT_S) + " s";
    else if (code == EPROTO && !tls_last_error().empty())
        cause = "TLS: " + tls_last_error();
    else
        cause = std::generic_category().message(code);
    return std::string(step) + ": " + cause;
}

static void note_why(std::string* why, const char* step) {
    if (why != nullptr) *why = failure(step);
}

// Every wait on the socket is bounded, the connect's too (Linux bounds it by the send
// time-out). A connect that fails, as when a listen backlog overflows, is tried again;
// one that succeeds on a later try leaves no reason behind.
static Socket connect_to(unsigned port, std::string* why = nullptr) {
    for (int attempt = 0; attempt < CONNECT_TRIES; ++attempt) {
        if (attempt > 0) usleep(50000);
        Socket link(socket(AF_INET, SOCK_STREAM, 0));
        if (link.fd < 0) {
            note_why(why, "socket");
            return link;
        }
        timeval limit = {IO_TIMEOUT_S, 0};
        setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(link.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address = loopback(port);
        if (connect(link.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            note_why(why, "connect");
            continue;
        }
        int on = 1;
        setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (why != nullptr) why->clear();
        return link;
    }
    return Socket();
}

// Through the link's TLS session when it has one. Every recv waits for bytes but
// a non-blocking socket's, which fails with EAGAIN when none have arrived.
static bool link_send(const Socket& link, const char* bytes, size_t length) {
    return link.tls != nullptr ? tls_send_all(link.tls, bytes, length)
                               : send_all(link.fd, bytes, length);
}

static ssize_t link_recv(const Socket& link, char* bytes, size_t length) {
    return link.tls != nullptr ? tls_recv_some(link.tls, bytes, length)
                               : recv(link.fd, bytes, length, 0);
}

static bool send_text(const Socket& link, const std::string& text) {
    return link_send(link, text.data(), text.size());
}

static bool recv_exact(const Socket& link, char* bytes, size_t length) {
    while (length > 0) {
        ssize_t got = link_recv(link, bytes, length);
        if (got == 0) errno = 0;
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Reads until `lines` line feeds have arrived; the text read is kept in `text`.
static bool recv_lines(const Socket& link, int lines, std::string* text) {
    char buffer[2048];
    while (lines > 0) {
        ssize_t got = link_recv(link, buffer, sizeof buffer);
        if (got == 0) errno = 0;
        if (got <= 0) return false;
        text->append(buffer, static_cast<size_t>(got));
        lines -= static_cast<int>(std::count(buffer, buffer + got, '\n'));
    }
    return true;
}

static bool wait_listening(unsigned port, int tries = 250) {
    for (int i = 0; i < tries; ++i) {
        sockaddr_in address = loopback(port);
        Socket probe(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        usleep(20000);
    }
    return false;
}

// ---- relays

// The way a link goes: plain throughout; TLS from the generator to the relay's TLS
// port (TLS in); or plain to the relay and TLS from it to the upstream's TLS port
// (TLS out). Without a relay between, both TLS paths are TLS to the upstream.
enum Path { PATH_PLAIN, PATH_TLS_IN, PATH_TLS_OUT };

// The figures of one TLS path through a relay.
struct TlsFigures {
    std::vector<double> rtt_us;
    std::vector<double> busy_rate;
    std::string rtt_failure; // why it could not carry the workload
    std::string busy_failure;
};

// One upgrade under load: links still echoing after it, bytes that came back wrong,
// duplicated or never, the signal to the new image's log line, and each loaded link's
// longest gap between two echoes.
struct UpgradeRound {
    int kept = 0;
    int links = 0;
    long long bad_bytes = 0;
    double signal_ms = -1;
    std::vector<double> gaps_ms;
    std::string said; // the new image's own count, from its log line
};

static std::string format(const char* pattern, ...);

struct Relay;
using Starter = void (*)(Relay*, bool with_tls);

struct Relay {
    std::string name;
    unsigned port = 0;
    pid_t group = 0;       // 0: no process of its own (the direct connection)
    bool dialogue = false; // the proxy: NICK/USER/CONN before relaying
    bool available = false;
    bool is_peer = false; // one of the established relays the proxy is compared with
    Starter start = nullptr;
    // TLS: the relay's TLS port, and the port whose links it carries to the upstream's
    // TLS port (the proxy's own port: its CONN asks for TLS); 0 when it has none.
    unsigned tls_port = 0;
    unsigned tls_out_port = 0;
    std::string tls_note;       // why the relay offers no TLS
    std::string tls_parameters; // what it negotiated with the generator on its TLS port
    TlsFigures tls_in;
    TlsFigures tls_out;
    std::vector<double> handshake_rate;
    std::vector<double> handshake_cpu; // CPUs the relay kept busy meanwhile
    std::string handshake_failure;
    double tls_idle_kib = -1;
    double tls_links_kib = -1;
    std::string tls_memory_failure;
    // figures
    std::vector<double> rtt_us;
    std::vector<double> busy_rate;
    std::vector<double> busy_us;
    std::vector<double> up_mbs;
    std::vector<double> down_mbs;
    std::vector<double> small_window_mbs; // a reader with a 4 KiB window
    std::vector<double> setup_us;
    std::vector<double> many_rate;
    std::vector<double> many_us;
    double idle_kib = -1;
    double links_kib = -1;
    double many_links_kib = -1;
    std::string many_failure;      // why it could not carry the many-link workload
    std::string many_idle_failure; // why the many idle links could not be made
    // Link cycles, the proxy alone: its CPU ms for CYCLE_COUNT cycles with no links
    // held and with cycle_links held, one figure each per round; the probe's worst round trip
    // with each.
    std::vector<double> cycle_ms_empty;
    std::vector<double> cycle_ms_held;
    double cycle_probe_empty_ms = -1;
    double cycle_probe_held_ms = -1;
    std::string cycle_failure;
    // Upgrade in place under load, the proxy alone: one record per round.
    std::vector<UpgradeRound> upgrade_rounds;
    std::string upgrade_failure;
    // Negotiated set-up, the proxy alone: connect to the 001 of a plain client and of one
    // that negotiates, round trips through a link and direct to the same upstream, in µs.
    std::vector<double> cap_plain_us;
    std::vector<double> cap_negotiated_us;
    std::vector<double> cap_link_rtt_us;
    std::vector<double> cap_direct_rtt_us;
    std::string cap_failure;
    // TLS behind: links made one after another through the relay to the upstream's TLS
    // port, per second, one figure per round.
    std::vector<double> behind_rate;
    std::vector<double> behind_resumed; // of the links counted, the share resumed
    std::string behind_failure;
    // Half-done handshakes, the proxy alone: RSS in KiB before, at the peak and after,
    // and the most held at once in the wave that held fewest, one each per round.
    std::vector<double> flood_rss_before;
    std::vector<double> flood_rss_peak;
    std::vector<double> flood_rss_after;
    std::vector<int> flood_held;
    std::string flood_failure;
    // A plain link's round trips in µs, quiet and with about a thousand handshakes in
    // flight; the full handshakes made meanwhile per second; half-done ones still held
    // at the end; why a handshake client stopped early.
    std::vector<std::vector<double>> storm_quiet_us; // one list per round
    std::vector<std::vector<double>> storm_loaded_us;
    std::vector<double> storm_handshake_rate;
    std::vector<int> storm_held;
    std::vector<std::vector<double>> burst_quiet_us; // one list per round
    std::vector<std::vector<double>> burst_loaded_us;
    std::vector<int> burst_sent; // ClientHellos sent in the round
    std::string burst_failure;
    std::string storm_note;
    std::string storm_failure;
};

static unsigned echo_port = 0;
static unsigned echo_tls_port = 0;      // 0: the upstream speaks no TLS
static unsigned echo_register_port = 0; // the upstream as a server that registers its clients
static SSL_CTX* tls_client = nullptr;
static const char NICK_USER[] = "NICK bench\r\nUSER a b c :d\r\n";
static const char UPSTREAM_REGISTRATION[] = "NICK bench\nUSER a b c :Relayed by QEL\n";

static unsigned path_port(const Relay& relay, Path path) {
    if (path == PATH_TLS_IN) return relay.tls_port;
    if (path == PATH_TLS_OUT) return relay.tls_out_port;
    return relay.port;
}

// Whether the generator itself speaks TLS on the path.
static bool client_speaks_tls(const Relay& relay, Path path) {
    return path == PATH_TLS_IN || (path == PATH_TLS_OUT && relay.group == 0);
}

// Reads the proxy's notices after CONN up to the one that tells how it went, which may
// come after others (a connect over TLS may tell more). False when the link failed.
static bool recv_verdict(const Socket& link, std::string* verdict) {
    std::string text;
    for (int lines = 0; lines < 8;) {
        if (!recv_lines(link, 1, &text)) return false;
        size_t feed;
        while ((feed = text.find('\n')) != std::string::npos) {
            std::string notice = text.substr(0, feed);
            text.erase(0, feed + 1);
            ++lines;
            if (notice.find("Suceeded connection") != std::string::npos ||
                notice.find("Failed Connection") != std::string::npos) {
                *verdict = notice;
                return true;
            }
        }
    }
    *verdict = "no outcome in its first 8 notices";
    return true;
}

// A link through the relay, registered, whose upstream still waits for its MODE line.
// On failure `why` (when given) says which step failed and how.
static Socket open_registered(const Relay& relay, std::string* why = nullptr,
                              Path path = PATH_PLAIN) {
    Socket link = connect_to(path_port(relay, path), why);
    if (link.fd < 0) {
        if (why != nullptr && path == PATH_TLS_IN) *why = "the TLS port, " + *why;
        return link;
    }
    if (client_speaks_tls(relay, path)) {
        link.tls = tls_client_session(tls_client, link.fd);
        if (link.tls == nullptr) {
            note_why(why, "the TLS handshake");
            return Socket();
        }
    }
    if (!relay.dialogue) {
        if (send_text(link, UPSTREAM_REGISTRATION)) return link;
        note_why(why, "sending NICK and USER");
        return Socket();
    }
    std::string reply;
    if (!send_text(link, NICK_USER) || !recv_lines(link, 2, &reply)) {
        note_why(why, "the reply to NICK and USER");
        return Socket();
    }
    // A plus before the port asks the proxy for TLS to the server.
    std::string conn = path == PATH_TLS_OUT ? "CONN 127.0.0.1 +" + std::to_string(echo_tls_port)
                                            : "CONN 127.0.0.1 " + std::to_string(echo_port);
    std::string verdict;
    if (!send_text(link, conn + "\r\n") || !recv_verdict(link, &verdict)) {
        note_why(why, "the reply to CONN");
        return Socket();
    }
    if (verdict.find("Suceeded connection") == std::string::npos) {
        if (why != nullptr) *why = "CONN refused: " + verdict;
        return Socket();
    }
    return link;
}

static Socket open_welcomed(const Relay& relay, bool negotiates, std::string* why);

// BENCH_CAP_LINKS=1: the proxy's plain links are made by clients that negotiate, to
// the upstream that registers them, so that the server's bytes pass the filter of a
// negotiated link.
static bool cap_links() {
    const char* text = getenv("BENCH_CAP_LINKS");
    return text != nullptr && strcmp(text, "1") == 0;
}

// A link whose upstream is in `mode` (a MODE line without its line feed).
static Socket open_link(const Relay& relay, const std::string& mode, std::string* why = nullptr,
                        Path path = PATH_PLAIN) {
    bool negotiates = relay.dialogue && path == PATH_PLAIN && cap_links();
    Socket link = negotiates ? open_welcomed(relay, true, why) : open_registered(relay, why, path);
    if (link.fd >= 0 && !send_text(link, mode + "\n")) {
        note_why(why, "sending MODE");
        return Socket();
    }
    return link;
}

static char line[LINE_SIZE];
static char many_line[MANY_LINE_SIZE];

static void make_line(char* text, int size) {
    memset(text, 'x', static_cast<size_t>(size));
    const char head[] = "PRIVMSG #bench :";
    memcpy(text, head, sizeof head - 1);
    text[size - 2] = '\r';
    text[size - 1] = '\n';
}

static bool round_trip(const Socket& link, const char* text = line, int size = LINE_SIZE) {
    char echoed[MANY_LINE_SIZE > LINE_SIZE ? MANY_LINE_SIZE : LINE_SIZE];
    return link_send(link, text, static_cast<size_t>(size)) &&
           recv_exact(link, echoed, static_cast<size_t>(size));
}

static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- workload 1: small-line round trips over one link

// Adds `count` round trips on the path to `rtt_us`; the reason when it cannot.
static std::string measure_round_trips(const Relay& relay, Path path, int count,
                                       std::vector<double>* rtt_us) {
    std::string why;
    Socket link = open_link(relay, "MODE ECHO", &why, path);
    if (link.fd < 0) return why;
    for (int i = 0; i < 200; ++i)
        if (!round_trip(link)) return failure("the first round trips");
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (!round_trip(link)) return failure("a round trip");
        rtt_us->push_back(seconds_since(start) * 1e6);
    }
    return "";
}

static bool run_round_trips(Relay* relay, int count) {
    return measure_round_trips(*relay, PATH_PLAIN, count, &relay->rtt_us).empty();
}

// ---- workload 2: concurrent links, one line in flight on each

struct BusyLink {
    const Socket* link;
    int received;
    Clock::time_point sent_at;
};

struct BusyShare {
    const char* line;
    int size;
    std::vector<BusyLink> links;
    std::vector<double> latencies_us;
    long long lines = 0;
    int stalled = 0;
    std::string why; // empty unless a link failed
};

static void drive_busy(BusyShare* share, Clock::time_point measure_from, Clock::time_point end) {
    int poller = epoll_create1(0);
    for (size_t i = 0; i < share->links.size() && share->why.empty(); ++i) {
        BusyLink* link = &share->links[i];
        epoll_event event;
        event.events = EPOLLIN;
        event.data.ptr = link;
        epoll_ctl(poller, EPOLL_CTL_ADD, link->link->fd, &event);
        link->sent_at = Clock::now();
        if (!link_send(*link->link, share->line, static_cast<size_t>(share->size)))
            share->why = failure("sending a line");
    }
    epoll_event ready[256];
    char buffer[MANY_LINE_SIZE > LINE_SIZE ? MANY_LINE_SIZE : LINE_SIZE];
    while (share->why.empty()) {
        auto now = Clock::now();
        if (now >= end) break;
        int count = epoll_wait(poller, ready, 256, 100);
        for (int i = 0; i < count && share->why.empty(); ++i) {
            auto* link = static_cast<BusyLink*>(ready[i].data.ptr);
            // The socket does not wait (see drive_links).
            ssize_t got =
                link_recv(*link->link, buffer, static_cast<size_t>(share->size - link->received));
            if (got < 0 && errno == EAGAIN) continue;
            if (got == 0) errno = 0;
            if (got <= 0) {
                share->why = failure("waiting for an echo");
                break;
            }
            link->received += static_cast<int>(got);
            if (link->received < share->size) continue;
            auto done = Clock::now();
            if (done >= measure_from && done < end) {
                ++share->lines;
                share->latencies_us.push_back(
                    std::chrono::duration<double>(done - link->sent_at).count() * 1e6);
            }
            link->received = 0;
            link->sent_at = done;
            if (!link_send(*link->link, share->line, static_cast<size_t>(share->size)))
                share->why = failure("sending a line");
        }
    }
    // A line unanswered for long means a link the relay does not serve: its round
    // trips would be missing from the figures instead of counting against them.
    auto now = Clock::now();
    for (const auto& link : share->links)
        if (now - link.sent_at > std::chrono::milliseconds(STALL_MS)) ++share->stalled;
    close(poller);
}

static Clock::time_point after(Clock::time_point from, double seconds) {
    return from +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct BusyFigures {
    double rate = -1;
    std::vector<double> latencies_us;
    std::string why; // empty when every link was served
};

// One line in flight on each link, the links shared among `threads` threads; counted
// for BUSY_MEASURE_S after `warmup_s`.
static BusyFigures drive_links(const std::vector<Socket>& sockets, int threads, double warmup_s,
                               const char* text, int size) {
    std::vector<BusyShare> shares(static_cast<size_t>(threads));
    for (auto& share : shares) {
        share.line = text;
        share.size = size;
    }
    // Non-blocking from here on, so that a TLS session too returns what it has at once
    // (a TLS record that arrives in parts is read as it completes).
    for (size_t i = 0; i < sockets.size(); ++i) {
        fcntl(sockets[i].fd, F_SETFL, fcntl(sockets[i].fd, F_GETFL) | O_NONBLOCK);
        shares[i % shares.size()].links.push_back({&sockets[i], 0, {}});
    }
    auto measure_from = after(Clock::now(), warmup_s);
    auto end = after(measure_from, BUSY_MEASURE_S);
    std::vector<std::thread> workers;
    for (auto& share : shares)
        workers.emplace_back(drive_busy, &share, measure_from, end);
    for (auto& worker : workers)
        worker.join();
    BusyFigures figures;
    long long lines = 0;
    int stalled = 0;
    for (auto& share : shares) {
        if (!share.why.empty() && figures.why.empty()) figures.why = share.why;
        lines += share.lines;
        stalled += share.stalled;
        figures.latencies_us.insert(figures.latencies_us.end(), share.latencies_us.begin(),
                                    share.latencies_us.end());
    }
    if (figures.why.empty() && stalled > 0)
        figures.why = std::to_string(stalled) + " of " + std::to_string(sockets.size()) +
                      " links had a line unanswered for over " + std::to_string(STALL_MS) + " ms";
    if (figures.why.empty()) figures.rate = static_cast<double>(lines) / BUSY_MEASURE_S;
    return figures;
}

// BUSY_LINKS links on the path, each checked by a round trip, then driven.
static BusyFigures measure_busy(const Relay& relay, Path path) {
    BusyFigures figures;
    std::vector<Socket> sockets;
    for (int i = 0; i < BUSY_LINKS; ++i) {
        sockets.push_back(open_link(relay, "MODE ECHO", &figures.why, path));
        if (sockets.back().fd < 0) return figures;
        if (!round_trip(sockets.back())) {
            figures.why = failure("the first echo");
            return figures;
        }
    }
    return drive_links(sockets, BUSY_THREADS, BUSY_WARMUP_S, line, LINE_SIZE);
}

static bool run_busy_links(Relay* relay) {
    BusyFigures figures = measure_busy(*relay, PATH_PLAIN);
    if (!figures.why.empty()) {
        fprintf(stderr, "%s: 30 links: %s\n", relay->name.c_str(), figures.why.c_str());
        return false;
    }
    relay->busy_us.insert(relay->busy_us.end(), figures.latencies_us.begin(),
                          figures.latencies_us.end());
    relay->busy_rate.push_back(figures.rate);
    return true;
}

// ---- workload 2b: many links at once

static int many_links = MANY_LINKS;

struct ManySetup {
    const Relay* relay;
    Path path;
    int wanted;
    Clock::time_point deadline;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock; // guards links and why
    std::vector<Socket>* links;
    std::string why;
};

static void fail_setup(ManySetup* setup, const std::string& why) {
    std::lock_guard<std::mutex> hold(setup->lock);
    if (!setup->failed.exchange(true)) setup->why = why;
}

// Each set-up thread makes one link at a time, each checked by a round trip. An empty
// reason marks the deadline passed.
static void make_links(ManySetup* setup) {
    while (!setup->failed) {
        if (Clock::now() >= setup->deadline) {
            fail_setup(setup, "");
            return;
        }
        int index = setup->next++;
        if (index >= setup->wanted) return;
        std::string why;
        Socket link = open_link(*setup->relay, "MODE ECHO", &why, setup->path);
        if (link.fd >= 0 && !round_trip(link, many_line, MANY_LINE_SIZE))
            why = failure("the first echo");
        if (link.fd < 0 || !why.empty()) {
            fail_setup(setup, why.empty() ? std::string("a link was not made") : why);
            return;
        }
        std::lock_guard<std::mutex> hold(setup->lock);
        setup->links->push_back(std::move(link));
    }
}

// Adds links echoing through the relay until `links` holds `count`; the reason when
// it cannot, within MANY_SETUP_LIMIT_S.
static std::string open_many(const Relay& relay, int count, std::vector<Socket>* links,
                             Path path = PATH_PLAIN) {
    ManySetup setup;
    setup.relay = &relay;
    setup.path = path;
    setup.wanted = count - static_cast<int>(links->size());
    setup.deadline = after(Clock::now(), MANY_SETUP_LIMIT_S);
    setup.links = links;
    std::vector<std::thread> workers;
    for (int i = 0; i < SETUP_THREADS; ++i)
        workers.emplace_back(make_links, &setup);
    for (auto& worker : workers)
        worker.join();
    if (!setup.failed) return "";
    std::string made =
        std::to_string(links->size()) + " of " + std::to_string(count) + " links made";
    if (setup.why.empty())
        return "only " + made + " within " + std::to_string(static_cast<int>(MANY_SETUP_LIMIT_S)) +
               " s";
    return made + ", then " + setup.why;
}

static pid_t echo_group = 0;

static int group_descriptors(pid_t group);

// Waits (bounded) until the relay and the upstream hold no more descriptors than
// before the workload, so that closing a thousand links does not load the next relay.
static void wait_settled(const Relay& relay, int relay_before, int echo_before) {
    auto limit = after(Clock::now(), SETTLE_LIMIT_S);
    while (Clock::now() < limit) {
        bool relay_done = relay.group == 0 || group_descriptors(relay.group) <= relay_before;
        if (relay_done && group_descriptors(echo_group) <= echo_before) return;
        usleep(20000);
    }
}

static bool run_many_links(Relay* relay) {
    int relay_before = relay->group ? group_descriptors(relay->group) : 0;
    int echo_before = group_descriptors(echo_group);
    std::string why;
    {
        std::vector<Socket> sockets;
        why = open_many(*relay, many_links, &sockets);
        if (why.empty()) {
            BusyFigures figures =
                drive_links(sockets, MANY_THREADS, MANY_WARMUP_S, many_line, MANY_LINE_SIZE);
            why = figures.why;
            if (why.empty()) {
                relay->many_us.insert(relay->many_us.end(), figures.latencies_us.begin(),
                                      figures.latencies_us.end());
                relay->many_rate.push_back(figures.rate);
            }
        }
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) return true;
    relay->many_failure = why;
    fprintf(stderr, "%s: %d links: %s\n", relay->name.c_str(), many_links, why.c_str());
    return false;
}

// ---- workload 3: bulk transfer over one link

static bool run_upload(Relay* relay, long long bytes) {
    Socket link = open_link(*relay, "MODE SINK " + std::to_string(bytes));
    if (link.fd < 0) return false;
    static char block[256 * 1024];
    auto start = Clock::now();
    for (long long left = bytes; left > 0;) {
        size_t chunk =
            left < static_cast<long long>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
        if (!send_all(link.fd, block, chunk)) return false;
        left -= static_cast<long long>(chunk);
    }
    char done[5];
    if (!recv_exact(link, done, sizeof done)) return false;
    relay->up_mbs.push_back(static_cast<double>(bytes) / seconds_since(start) / 1e6);
    return true;
}

static bool run_download(Relay* relay, long long bytes) {
    Socket link = open_registered(*relay);
    if (link.fd < 0) return false;
    static char block[256 * 1024];
    // Timed from the request, so that the upstream's first bytes are counted too.
    auto start = Clock::now();
    if (!send_text(link, "MODE SOURCE " + std::to_string(bytes) + "\n")) return false;
    for (long long left = bytes; left > 0;) {
        ssize_t got = recv(link.fd, block, sizeof block, 0);
        if (got <= 0) return false;
        left -= got;
    }
    relay->down_mbs.push_back(static_cast<double>(bytes) / seconds_since(start) / 1e6);
    return true;
}

// ---- workload 4: connection setup to the first relayed echo

static bool run_setup(Relay* relay) {
    for (int i = 0; i < SETUP_COUNT; ++i) {
        auto start = Clock::now();
        Socket link = open_link(*relay, "MODE ECHO");
        if (link.fd < 0 || !round_trip(link)) return false;
        relay->setup_us.push_back(seconds_since(start) * 1e6);
    }
    return true;
}

// ---- workload 5: memory with idle links

static std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return members;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr) continue;
        char text[1024];
        size_t got = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[got] = '\0';
        // After the command name in parentheses: state, parent, group.
        const char* after = strrchr(text, ')');
        char state;
        int parent, member_group;
        if (after != nullptr &&
            sscanf(after + 1, " %c %d %d", &state, &parent, &member_group) == 3 &&
            member_group == group && state != 'Z')
            members.push_back(pid);
    }
    closedir(proc);
    return members;
}

// CPU time used so far by the group's live processes, in seconds.
static double group_cpu_s(pid_t group) {
    double ticks = 0;
    for (pid_t pid : group_members(group)) {
        std::string path = "/proc/" + std::to_string(pid) + "/stat";
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr) continue;
        char text[1024];
        size_t got = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[got] = '\0';
        // After the command name: fields 3 to 13, then user and system time.
        const char* after = strrchr(text, ')');
        unsigned long long user = 0, system = 0;
        if (after != nullptr &&
            sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                   &system) == 2)
            ticks += static_cast<double>(user + system);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A figure in KiB that /proc gives per process, summed over the group: the line of
// the file read with the format (which takes one %lld).
static double group_kib(pid_t group, const char* file_name, const char* format) {
    double total = 0;
    for (pid_t pid : group_members(group)) {
        std::string path = "/proc/" + std::to_string(pid) + "/" + file_name;
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr) continue;
        char text[256];
        while (fgets(text, sizeof text, file) != nullptr) {
            long long kib;
            if (sscanf(text, format, &kib) == 1) total += static_cast<double>(kib);
        }
        fclose(file);
    }
    return total;
}

static double group_pss_kib(pid_t group) {
    return group_kib(group, "smaps_rollup", "Pss: %lld kB");
}

static int group_descriptors(pid_t group) {
    int total = 0;
    for (pid_t pid : group_members(group)) {
        std::string path = "/proc/" + std::to_string(pid) + "/fd";
        DIR* listing = opendir(path.c_str());
        if (listing == nullptr) continue;
        while (dirent* entry = readdir(listing))
            if (entry->d_name[0] != '.') ++total;
        closedir(listing);
    }
    return total;
}

// What each of count links adds to a relay's memory; -1 when it was not measured.
static double kib_per_link(const std::string& failure, double idle_kib, double links_kib,
                           int count) {
    if (!failure.empty() || idle_kib < 0 || links_kib < 0) return -1;
    return (links_kib - idle_kib) / count;
}

static double many_idle_kib_per_link(const Relay& relay) {
    return kib_per_link(relay.many_idle_failure, relay.idle_kib, relay.many_links_kib, many_links);
}

static bool run_memory(Relay* relay) {
    {
        // One link first, so that the relay's code for a link is in memory.
        Socket warm = open_link(*relay, "MODE ECHO");
        if (warm.fd < 0 || !round_trip(warm)) return false;
    }
    usleep(300000);
    relay->idle_kib = group_pss_kib(relay->group);
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::vector<Socket> links;
    for (int i = 0; i < IDLE_LINKS; ++i) {
        links.push_back(open_link(*relay, "MODE ECHO"));
        if (links.back().fd < 0 || !round_trip(links.back())) return false;
    }
    usleep(300000);
    relay->links_kib = group_pss_kib(relay->group);
    // Then on to the many idle links, each with one line echoed and nothing in flight.
    relay->many_idle_failure = open_many(*relay, many_links, &links);
    if (relay->many_idle_failure.empty()) {
        usleep(300000);
        relay->many_links_kib = group_pss_kib(relay->group);
    } else {
        fprintf(stderr, "%s: %d idle links: %s\n", relay->name.c_str(), many_links,
                relay->many_idle_failure.c_str());
    }
    links.clear();
    wait_settled(*relay, relay_before, echo_before);
    return true;
}

// ---- workload 6: link cycles with many links held (the proxy alone)

static int cycle_links = CYCLE_LINKS;
static int cycle_links_wanted = CYCLE_LINKS;

struct CycleShare {
    const Relay* relay;
    Clock::time_point deadline;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock; // guards why
    std::string why;
};

// Connect, register, CONN, one line echoed through the link, close; one at a time
// per thread, so that connects in flight stay below the listen backlog.
static void drive_cycles(CycleShare* share) {
    while (!share->failed && share->next++ < CYCLE_COUNT) {
        std::string why;
        if (Clock::now() >= share->deadline)
            why = "the cycles took over " + std::to_string(static_cast<int>(CYCLE_LIMIT_S)) + " s";
        if (why.empty()) {
            Socket link = open_link(*share->relay, "MODE ECHO", &why);
            if (link.fd >= 0 && !round_trip(link)) why = failure("the cycle's echo");
            if (link.fd < 0 && why.empty()) why = "a cycle's link was not made";
        }
        if (!why.empty()) {
            std::lock_guard<std::mutex> hold(share->lock);
            if (!share->failed.exchange(true)) share->why = why;
            return;
        }
    }
}

struct Probe {
    const Socket* link;
    std::atomic<bool> stop{false};
    double max_ms = 0;
    std::string why;
};

// A round trip every PROBE_GAP_US until told to stop; bounded by CYCLE_LIMIT_S too.
static void drive_probe(Probe* probe) {
    auto end = after(Clock::now(), CYCLE_LIMIT_S + 5);
    while (!probe->stop && Clock::now() < end) {
        auto start = Clock::now();
        if (!round_trip(*probe->link)) {
            probe->why = failure("the probe's round trip");
            return;
        }
        probe->max_ms = std::max(probe->max_ms, seconds_since(start) * 1000);
        usleep(PROBE_GAP_US);
    }
}

// The proxy's CPU ms for CYCLE_COUNT cycles, the probe's worst round trip kept in
// `probe_max_ms`; -1 and the reason in `why` when they could not be run.
static double measure_cycles(const Relay& relay, double* probe_max_ms, std::string* why) {
    Socket probe_link = open_link(relay, "MODE ECHO", why);
    if (probe_link.fd < 0) return -1;
    if (!round_trip(probe_link)) {
        *why = failure("the probe's first echo");
        return -1;
    }
    Probe probe;
    probe.link = &probe_link;
    CycleShare share;
    share.relay = &relay;
    share.deadline = after(Clock::now(), CYCLE_LIMIT_S);
    double cpu_before = group_cpu_s(relay.group);
    std::thread prober(drive_probe, &probe);
    std::vector<std::thread> workers;
    for (int i = 0; i < SETUP_THREADS; ++i)
        workers.emplace_back(drive_cycles, &share);
    for (auto& worker : workers)
        worker.join();
    double cpu_ms = (group_cpu_s(relay.group) - cpu_before) * 1000;
    probe.stop = true;
    prober.join();
    if (share.failed)
        *why = share.why;
    else if (!probe.why.empty())
        *why = probe.why;
    if (!why->empty()) return -1;
    *probe_max_ms = std::max(*probe_max_ms, probe.max_ms);
    return cpu_ms;
}

// Cycles with no link held, then with cycle_links idle links held, on the same process.
static bool run_cycles(Relay* relay) {
    if (!relay->dialogue || !relay->cycle_failure.empty()) return true;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    double empty_ms = measure_cycles(*relay, &relay->cycle_probe_empty_ms, &why);
    double held_ms = -1;
    if (why.empty()) {
        std::vector<Socket> links;
        why = open_many(*relay, cycle_links, &links);
        if (why.empty()) held_ms = measure_cycles(*relay, &relay->cycle_probe_held_ms, &why);
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) {
        relay->cycle_ms_empty.push_back(empty_ms);
        relay->cycle_ms_held.push_back(held_ms);
        return true;
    }
    relay->cycle_failure = why;
    fprintf(stderr, "%s: link cycles: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- TLS workloads: TLS in (the generator speaks TLS to the relay's TLS port, the
// relay plain to the upstream) and TLS out (plain to the relay, TLS from it to the
// upstream's TLS port). A relay without the path is skipped; one that fails a
// workload is not loaded with it again.

static bool offers(const Relay& relay, Path path) {
    return relay.available && path_port(relay, path) != 0;
}

static TlsFigures* tls_figures(Relay* relay, Path path) {
    return path == PATH_TLS_IN ? &relay->tls_in : &relay->tls_out;
}

static const char* path_name(Path path) { return path == PATH_TLS_IN ? "TLS in" : "TLS out"; }

static void note_tls_failure(const Relay& relay, const std::string& workload, std::string* failure,
                             const std::string& why) {
    *failure = why;
    fprintf(stderr, "%s, %s: %s\n", relay.name.c_str(), workload.c_str(), why.c_str());
}

// What the relay's TLS port negotiates with the generator, for the report: the same
// client meets every relay, so a difference here is the relay's choice.
static void note_parameters(Relay* relay) {
    if (!relay->tls_parameters.empty()) return;
    Socket link = open_link(*relay, "MODE ECHO", nullptr, PATH_TLS_IN);
    if (link.tls != nullptr && round_trip(link)) relay->tls_parameters = tls_parameters(link.tls);
}

static bool run_tls_round_trips(Relay* relay, Path path, int count) {
    TlsFigures* figures = tls_figures(relay, path);
    if (!offers(*relay, path) || !figures->rtt_failure.empty()) return true;
    if (path == PATH_TLS_IN) note_parameters(relay);
    std::string why = measure_round_trips(*relay, path, count, &figures->rtt_us);
    if (why.empty()) return true;
    note_tls_failure(*relay, std::string(path_name(path)) + " round trip", &figures->rtt_failure,
                     why);
    return false;
}

static bool run_tls_busy_links(Relay* relay, Path path) {
    TlsFigures* figures = tls_figures(relay, path);
    if (!offers(*relay, path) || !figures->busy_failure.empty()) return true;
    BusyFigures busy = measure_busy(*relay, path);
    if (busy.why.empty()) {
        figures->busy_rate.push_back(busy.rate);
        return true;
    }
    note_tls_failure(*relay, std::string(path_name(path)) + ", 30 links", &figures->busy_failure,
                     busy.why);
    return false;
}

struct HandshakeClient {
    const Relay* relay;
    Clock::time_point measure_from;
    Clock::time_point end;
    long long count = 0;
    std::string why; // empty unless a link failed
};

// Link after link on the TLS port: a full handshake (the proxy's dialogue after it),
// one line echoed, closed. The generator keeps no sessions, so none is resumed.
static void drive_handshakes(HandshakeClient* client) {
    while (Clock::now() < client->end) {
        Socket link = open_link(*client->relay, "MODE ECHO", &client->why, PATH_TLS_IN);
        if (link.fd < 0) return;
        if (!round_trip(link)) {
            client->why = failure("the echo");
            return;
        }
        auto done = Clock::now();
        if (done >= client->measure_from && done < client->end) ++client->count;
    }
}

// A client process: it writes its count, a line feed and the reason of a failure.
static int start_handshake_client(HandshakeClient* client, pid_t* pid) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    *pid = fork();
    if (*pid == 0) {
        close(ends[0]);
        drive_handshakes(client);
        std::string text = std::to_string(client->count) + "\n" + client->why;
        ssize_t ignored = write(ends[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(ends[1]);
    if (*pid > 0) return ends[0];
    close(ends[0]);
    return -1;
}

// What the client wrote, waited for at most until `limit`; the client is ended then.
static void collect_handshake_client(HandshakeClient* client, pid_t pid, int from,
                                     Clock::time_point limit) {
    std::string text;
    char buffer[512];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
        pollfd entry = {from, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(from);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    size_t feed = text.find('\n');
    if (feed == std::string::npos) {
        client->why = "a handshake client gave no figure";
        return;
    }
    client->count = atoll(text.c_str());
    client->why = text.substr(feed + 1);
}

// Each client is a process of its own: a client's handshake costs more than the
// relay's (it checks the certificate), and threads of one process would wait on
// OpenSSL's locks, so that threads would measure the generator instead of the relay.
static bool run_handshakes(Relay* relay) {
    if (!offers(*relay, PATH_TLS_IN) || !relay->handshake_failure.empty()) return true;
    int relay_before = relay->group ? group_descriptors(relay->group) : 0;
    int echo_before = group_descriptors(echo_group);
    std::vector<HandshakeClient> clients(HANDSHAKE_CLIENTS);
    std::vector<pid_t> pids(clients.size(), -1);
    std::vector<int> pipes(clients.size(), -1);
    auto start = Clock::now();
    double cpu_before = relay->group ? group_cpu_s(relay->group) : 0;
    auto measure_from = after(start, HANDSHAKE_WARMUP_S);
    auto end = after(measure_from, HANDSHAKE_MEASURE_S);
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].relay = relay;
        clients[i].measure_from = measure_from;
        clients[i].end = end;
        pipes[i] = start_handshake_client(&clients[i], &pids[i]);
    }
    // Past the end, a client's last link may take its bounded waits.
    auto limit = after(end, 4.0 * IO_TIMEOUT_S);
    long long count = 0;
    std::string why;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (pipes[i] < 0)
            clients[i].why = "a handshake client did not start";
        else
            collect_handshake_client(&clients[i], pids[i], pipes[i], limit);
        count += clients[i].count;
        if (why.empty()) why = clients[i].why;
    }
    // Whether the relay was the limit: near 1 for a single-threaded one that was.
    if (relay->group)
        relay->handshake_cpu.push_back((group_cpu_s(relay->group) - cpu_before) /
                                       seconds_since(start));
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) {
        relay->handshake_rate.push_back(static_cast<double>(count) / HANDSHAKE_MEASURE_S);
        return true;
    }
    note_tls_failure(*relay, "TLS handshakes", &relay->handshake_failure, why);
    return false;
}

static double tls_kib_per_link(const Relay& relay) {
    return kib_per_link(relay.tls_memory_failure, relay.tls_idle_kib, relay.tls_links_kib,
                        TLS_IDLE_LINKS);
}

// As run_memory, with TLS_IDLE_LINKS idle links on the TLS port, on a fresh relay.
static bool run_tls_memory(Relay* relay) {
    if (!offers(*relay, PATH_TLS_IN) || relay->group == 0) return true;
    std::string why;
    {
        Socket warm = open_link(*relay, "MODE ECHO", &why, PATH_TLS_IN);
        if (warm.fd >= 0 && !round_trip(warm)) why = failure("the first echo");
    }
    if (why.empty()) {
        usleep(300000);
        relay->tls_idle_kib = group_pss_kib(relay->group);
        int relay_before = group_descriptors(relay->group);
        int echo_before = group_descriptors(echo_group);
        {
            std::vector<Socket> links;
            why = open_many(*relay, TLS_IDLE_LINKS, &links, PATH_TLS_IN);
            if (why.empty()) {
                usleep(300000);
                relay->tls_links_kib = group_pss_kib(relay->group);
            }
        }
        wait_settled(*relay, relay_before, echo_before);
    }
    if (why.empty()) return true;
    note_tls_failure(*relay, std::to_string(TLS_IDLE_LINKS) + " idle TLS links",
                     &relay->tls_memory_failure, why);
    return false;
}

// ---- starting the relays

static std::string temp_dir;

static bool write_file(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    fputs(text.c_str(), file);
    fclose(file);
    return true;
}

static bool have_program(const char* name) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// BENCH_CPU=n runs every relay bound to CPU n (through taskset), so that the
// scheduler cannot move it between CPUs from one wake-up to the next.
static std::vector<std::string> pinned(std::vector<std::string> args) {
    const char* cpu = getenv("BENCH_CPU");
    if (cpu == nullptr || *cpu == '\0') return args;
    args.insert(args.begin(), {"taskset", "-c", cpu});
    return args;
}

static void start_relay(Relay* relay, const std::vector<std::string>& args) {
    relay->group = spawn(pinned(args), temp_dir + "/" + relay->name + ".log");
    relay->available = relay->group > 0 && wait_listening(relay->port);
    if (!relay->available) fprintf(stderr, "%s did not start; see its log\n", relay->name.c_str());
}

// Ends a child's process group, bounded, and forgets it.
static void stop_group(pid_t group) {
    if (group <= 0) return;
    kill(-group, SIGTERM);
    for (int i = 0; i < 100 && kill(-group, 0) == 0; ++i) {
        waitpid(group, nullptr, WNOHANG);
        usleep(20000);
    }
    kill(-group, SIGKILL);
    waitpid(group, nullptr, WNOHANG);
    child_groups.erase(std::remove(child_groups.begin(), child_groups.end(), group),
                       child_groups.end());
}

static void stop_relay(Relay* relay) {
    stop_group(relay->group);
    relay->group = 0;
    relay->available = false;
}

// The test certificates, copied into the temporary directory: a value of the proxy's
// config cannot hold a space, colon or comma, which the results directory's path may.
struct TlsFiles {
    std::string ca;   // the test CA
    std::string cert; // the server's certificate for 127.0.0.1
    std::string key;
    std::string full; // both, for haproxy
};

static TlsFiles tls_files;
static std::string tls_missing; // why no relay is given TLS; empty when they all are

static std::string qel_binary;
static std::string reference_binary;

static std::string last_line(const std::string& path) {
    std::string last;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return last;
    char text[512];
    while (fgets(text, sizeof text, file) != nullptr)
        if (text[0] != '\n') last = text;
    fclose(file);
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r'))
        last.pop_back();
    return last;
}

// Starts the relay with its TLS lines when there are test certificates. One that does
// not start with them is started without, its TLS rows shown as "-" with the reason.
static void start_with_tls(Relay* relay) {
    bool with_tls = tls_missing.empty();
    relay->start(relay, with_tls);
    // The ports open together; the proxy's TLS port may not be there at all.
    if (relay->available && relay->tls_port != 0 && !wait_listening(relay->tls_port, 50))
        fprintf(stderr, "%s: its TLS port is not listening\n", relay->name.c_str());
    if (relay->available || (relay->tls_port == 0 && relay->tls_out_port == 0)) return;
    std::string why = last_line(temp_dir + "/" + relay->name + ".log");
    if (why.empty()) why = last_line(temp_dir + "/" + relay->name + "-error.log");
    relay->tls_note = "did not start with TLS: " + why;
    stop_relay(relay);
    relay->port = free_port();
    relay->start(relay, false);
}

// A fresh process of the relay, on fresh ports: the old ones may still hold closing
// connections.
static void restart_relay(Relay* relay) {
    stop_relay(relay);
    relay->port = free_port();
    start_with_tls(relay);
}

static void start_qel(Relay* relay, bool with_tls) {
    std::string text =
        "D " + std::to_string(relay->port) + " 0\nS benchpass\nP " + temp_dir + "/qel.pid\n";
    relay->tls_port = with_tls ? free_port() : 0;
    relay->tls_out_port = with_tls ? relay->port : 0;
    if (with_tls)
        text += "T " + std::to_string(relay->tls_port) + " " + tls_files.cert + " " +
                tls_files.key + "\nA " + tls_files.ca + "\n";
    std::string config = temp_dir + "/qel.cfg";
    write_file(config, text);
    relay->dialogue = true;
    start_relay(relay, {qel_binary, config});
}

static void start_reference(Relay* relay, bool) {
    relay->tls_note = "no TLS";
    start_relay(relay, {reference_binary, std::to_string(relay->port), std::to_string(echo_port)});
}

static void start_socat(Relay* relay, bool) {
    if (!have_program("socat")) return;
    relay->tls_note = "not measured: a process per link, no single-threaded peer";
    start_relay(relay,
                {"socat",
                 "TCP-LISTEN:" + std::to_string(relay->port) + ",bind=127.0.0.1,reuseaddr,fork",
                 "TCP:127.0.0.1:" + std::to_string(echo_port)});
}

// Connections a relay must hold at once: both sides of every link of the many-link
// workload, with room for the probes and links of other workloads closing meanwhile.
static int connection_limit() { return 2 * many_links + 256; }

// TLS in: a frontend that ends TLS, to the plain upstream; TLS out: a plain frontend
// whose server is the upstream's TLS port, its certificate checked against the CA.
static std::string haproxy_tls_lines(Relay* relay) {
    relay->tls_port = free_port();
    relay->tls_out_port = free_port();
    return "frontend tls_in\n  bind 127.0.0.1:" + std::to_string(relay->tls_port) + " ssl crt " +
           tls_files.full +
           "\n  default_backend echo\n"
           "frontend tls_out\n  bind 127.0.0.1:" +
           std::to_string(relay->tls_out_port) +
           "\n  default_backend echo_tls\n"
           "backend echo_tls\n  server echo 127.0.0.1:" +
           std::to_string(echo_tls_port) + " ssl verify required ca-file " + tls_files.ca +
           " sni str(127.0.0.1)\n";
}

static void start_haproxy(Relay* relay, bool with_tls) {
    if (!have_program("haproxy")) return;
    std::string config = temp_dir + "/haproxy.cfg";
    relay->tls_port = relay->tls_out_port = 0;
    write_file(config, "global\n  nbthread 1\n  maxconn " + std::to_string(connection_limit()) +
                           "\n"
                           "defaults\n  mode tcp\n  maxconn " +
                           std::to_string(connection_limit()) +
                           "\n  timeout connect 5s\n"
                           "  timeout client 120s\n  timeout server 120s\n"
                           "frontend relay\n  bind 127.0.0.1:" +
                           std::to_string(relay->port) +
                           "\n  default_backend echo\n"
                           "backend echo\n  server echo 127.0.0.1:" +
                           std::to_string(echo_port) + "\n" +
                           (with_tls ? haproxy_tls_lines(relay) : std::string()));
    start_relay(relay, {"haproxy", "-db", "-f", config});
}

// As haproxy's: a server that ends TLS, and one whose upstream is the TLS port.
static std::string nginx_tls_servers(Relay* relay) {
    relay->tls_port = free_port();
    relay->tls_out_port = free_port();
    // nginx 1.22 offers no TLS 1.3 unless told to, unlike the others.
    return "  server { listen 127.0.0.1:" + std::to_string(relay->tls_port) +
           " ssl; ssl_protocols TLSv1.2 TLSv1.3; ssl_certificate " + tls_files.cert +
           "; ssl_certificate_key " + tls_files.key +
           "; proxy_pass 127.0.0.1:" + std::to_string(echo_port) + "; }\n" +
           "  server { listen 127.0.0.1:" + std::to_string(relay->tls_out_port) +
           "; proxy_pass 127.0.0.1:" + std::to_string(echo_tls_port) +
           "; proxy_ssl on; proxy_ssl_protocols TLSv1.2 TLSv1.3; proxy_ssl_verify on; "
           "proxy_ssl_trusted_certificate " +
           tls_files.ca + "; proxy_ssl_name 127.0.0.1; }\n";
}

static void start_nginx(Relay* relay, bool with_tls) {
    const char* nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    if (!have_program(nginx)) return;
    relay->tls_port = relay->tls_out_port = 0;
    std::string module = "/usr/lib/nginx/modules/ngx_stream_module.so";
    std::string text;
    if (access(module.c_str(), R_OK) == 0) text += "load_module " + module + ";\n";
    // As root the workers would switch to nobody: keep them the invoking user.
    if (geteuid() == 0) text += "user root;\n";
    text += "worker_processes 1;\ndaemon off;\nmaster_process on;\n";
    text += "pid " + temp_dir + "/nginx.pid;\nerror_log " + temp_dir + "/nginx-error.log;\n";
    text += "events { worker_connections " + std::to_string(connection_limit()) + "; }\n";
    text += "stream {\n  server { listen 127.0.0.1:" + std::to_string(relay->port) +
            "; proxy_pass 127.0.0.1:" + std::to_string(echo_port) + "; }\n";
    if (with_tls) text += nginx_tls_servers(relay);
    text += "}\n";
    std::string config = temp_dir + "/nginx.conf";
    write_file(config, text);
    start_relay(relay, {nginx, "-p", temp_dir, "-c", config, "-e", temp_dir + "/nginx-error.log"});
}

// The certificates of bench/make-test-certs.sh, copied for the relays; the reason when
// they cannot be had.
static std::string take_tls_files(const std::string& from) {
    std::filesystem::path to = temp_dir + "/tls";
    std::error_code error;
    std::filesystem::create_directories(to, error);
    const char* names[] = {"ca.pem", "server.pem", "server.key", "server-full.pem"};
    for (const char* name : names) {
        std::filesystem::copy_file(from + "/" + name, to / name, error);
        if (error) return "no test certificates: " + from + "/" + name + ": " + error.message();
    }
    tls_files = {to / "ca.pem", to / "server.pem", to / "server.key", to / "server-full.pem"};
    std::string why;
    tls_client = tls_client_context(tls_files.ca, &why);
    return tls_client == nullptr ? why : "";
}

// The upstream, with its TLS port when there are test certificates; started again
// without it when that port does not open. False when it does not start at all.
static bool start_echo(const std::string& binary) {
    echo_port = free_port();
    echo_tls_port = tls_missing.empty() ? free_port() : 0;
    echo_register_port = free_port();
    std::vector<std::string> args = {binary, "-r", std::to_string(echo_register_port),
                                     std::to_string(echo_port), "4"};
    if (echo_tls_port != 0)
        args.insert(args.end(), {std::to_string(echo_tls_port), tls_files.cert, tls_files.key});
    std::string log = temp_dir + "/echo.log";
    echo_group = spawn(args, log);
    if (wait_listening(echo_port) && wait_listening(echo_register_port) &&
        (echo_tls_port == 0 || wait_listening(echo_tls_port)))
        return true;
    if (echo_tls_port == 0) return false;
    tls_missing = "the upstream's TLS port did not open: " + last_line(log);
    stop_group(echo_group);
    return start_echo(binary);
}

// ---- TLS behind: links one after another through the relay to the upstream's TLS
// port, each a TLS handshake from the relay; the relays resume sessions

constexpr int BEHIND_WARMUP = 20;        // the first link leaves a session to resume
constexpr int BEHIND_MOST = 5000;        // links counted at most
constexpr double BEHIND_MEASURE_S = 1.0; // or for this long, whichever ends first

struct HandshakeCounts {
    unsigned long full = 0;
    unsigned long resumed = 0;
};

// The upstream's TLS handshakes so far, in full and resumed; false if it did not say.
static bool upstream_handshakes(HandshakeCounts* counts) {
    Socket probe = connect_to(echo_port);
    std::string reply;
    if (probe.fd < 0 || !send_text(probe, "MODE COUNTS\n") || !recv_lines(probe, 1, &reply))
        return false;
    return sscanf(reply.c_str(), "TLS %lu %lu", &counts->full, &counts->resumed) == 2;
}

static bool run_tls_behind(Relay* relay) {
    if (relay->group == 0 || !offers(*relay, PATH_TLS_OUT) || !relay->behind_failure.empty())
        return true;
    HandshakeCounts before, after;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    int count = 0;
    Clock::time_point start;
    bool counted = false;
    for (int i = 0; i < BEHIND_WARMUP + BEHIND_MOST && why.empty(); ++i) {
        if (i == BEHIND_WARMUP) {
            counted = upstream_handshakes(&before);
            start = Clock::now();
        }
        if (i > BEHIND_WARMUP && seconds_since(start) >= BEHIND_MEASURE_S) break;
        Socket link = open_link(*relay, "MODE ECHO", &why, PATH_TLS_OUT);
        if (link.fd < 0) break;
        if (!round_trip(link)) why = failure("the echo");
        if (why.empty() && i >= BEHIND_WARMUP) ++count;
    }
    double elapsed = count > 0 ? seconds_since(start) : 0;
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty() && elapsed > 0) {
        relay->behind_rate.push_back(count / elapsed);
        unsigned long done = 0;
        if (counted && upstream_handshakes(&after))
            done = (after.full - before.full) + (after.resumed - before.resumed);
        relay->behind_resumed.push_back(
            done > 0 ? double(after.resumed - before.resumed) / double(done) : -1);
        return true;
    }
    if (why.empty()) why = "no link made";
    note_tls_failure(*relay, "TLS behind", &relay->behind_failure, why);
    return false;
}

// ---- handshake floods on the proxy's TLS port, the proxy alone

// The proxy's bound on handshakes in flight (TLS_HANDSHAKES_IN_FLIGHT); loopback is
// exempt from the bound per address, so one wave from here is what it admits at once.
constexpr int FLOOD_WAVE = 1000;
constexpr int FLOOD_HANDSHAKES = 5000;
constexpr double FLOOD_WAVE_LIMIT_S = 8; // to make a wave and see it held: its deadline is 10 s
constexpr double FLOOD_SETTLE_S = 10;    // after the last wave ends, RSS is read again
constexpr int STORM_HELD = 990;          // half-done, with the clients below: about 1000
constexpr double STORM_WARMUP_S = 0.2;
constexpr double STORM_MEASURE_S = 3.0; // well within the held handshakes' deadline
constexpr int STORM_QUIET_TRIPS = 2000;
constexpr int STORM_MOST_TRIPS = 200000;
// The first bytes of a ClientHello's record: the handshake has begun, and waits.
static const char HELLO_START[] = "\x16\x03\x01";

static double group_rss_kib(pid_t group) { return group_kib(group, "status", "VmRSS: %lld kB"); }

// Connections on the TLS port, each sent the first bytes of a ClientHello; the reason
// when one cannot be made.
static std::string open_half_done(const Relay& relay, int count, std::vector<Socket>* held) {
    auto limit = after(Clock::now(), FLOOD_WAVE_LIMIT_S);
    std::string why;
    for (int i = 0; i < count; ++i) {
        if (Clock::now() >= limit)
            return format("%d of %d half-done handshakes made in %.0f s", i, count,
                          FLOOD_WAVE_LIMIT_S);
        held->push_back(connect_to(relay.tls_port, &why));
        if (held->back().fd < 0) return "the TLS port, " + why;
        if (!send_all(held->back().fd, HELLO_START, sizeof HELLO_START - 1))
            return failure("sending the first bytes of a ClientHello");
    }
    return "";
}

// Those the proxy has not closed: no end of stream, no error.
static int still_open(const std::vector<Socket>& held) {
    int open = 0;
    for (const Socket& socket : held) {
        pollfd entry = {socket.fd, POLLIN, 0};
        if (poll(&entry, 1, 0) == 0) ++open;
    }
    return open;
}

// Waits (bounded) until the relay holds at least `descriptors`.
static void wait_descriptors(const Relay& relay, int descriptors, double limit_s) {
    auto limit = after(Clock::now(), limit_s);
    while (Clock::now() < limit && group_descriptors(relay.group) < descriptors)
        usleep(20000);
}

// On a fresh proxy with one TLS link made and closed: RSS before, while each wave of
// FLOOD_WAVE is held, and FLOOD_SETTLE_S after the last has gone.
static bool run_handshake_flood(Relay* relay) {
    if (!relay->dialogue || !offers(*relay, PATH_TLS_IN) || !relay->flood_failure.empty())
        return true;
    restart_relay(relay);
    std::string why;
    if (!offers(*relay, PATH_TLS_IN)) why = "the proxy did not start again with TLS";
    if (why.empty()) {
        Socket warm = open_link(*relay, "MODE ECHO", &why, PATH_TLS_IN);
        if (warm.fd >= 0 && !round_trip(warm)) why = failure("the first echo");
    }
    double before = -1, peak = -1;
    int fewest_held = -1;
    if (why.empty()) {
        usleep(300000);
        before = peak = group_rss_kib(relay->group);
    }
    int base = why.empty() ? group_descriptors(relay->group) : 0;
    for (int made = 0; why.empty() && made < FLOOD_HANDSHAKES; made += FLOOD_WAVE) {
        std::vector<Socket> wave;
        why = open_half_done(*relay, std::min(FLOOD_WAVE, FLOOD_HANDSHAKES - made), &wave);
        if (!why.empty()) break;
        wait_descriptors(*relay, base + static_cast<int>(wave.size()), 2);
        peak = std::max(peak, group_rss_kib(relay->group));
        int held = still_open(wave);
        if (fewest_held < 0 || held < fewest_held) fewest_held = held;
        wave.clear();
        // The next wave would find the bound still taken.
        auto limit = after(Clock::now(), FLOOD_WAVE_LIMIT_S);
        while (Clock::now() < limit && group_descriptors(relay->group) > base)
            usleep(20000);
    }
    if (why.empty()) {
        usleep(static_cast<useconds_t>(FLOOD_SETTLE_S * 1e6));
        relay->flood_rss_before.push_back(before);
        relay->flood_rss_peak.push_back(peak);
        relay->flood_rss_after.push_back(group_rss_kib(relay->group));
        relay->flood_held.push_back(fewest_held);
        return true;
    }
    relay->flood_failure = why;
    fprintf(stderr, "%s: half-done handshakes: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// Round trips on the link until `count` or `end`; the reason when one fails.
static std::string timed_round_trips(const Socket& link, int count, Clock::time_point end,
                                     std::vector<double>* rtt_us) {
    for (int i = 0; i < count && Clock::now() < end; ++i) {
        auto start = Clock::now();
        if (!round_trip(link)) return failure("a round trip");
        rtt_us->push_back(seconds_since(start) * 1e6);
    }
    return "";
}

// A link in MODE ECHO, warmed up by 200 round trips, then STORM_QUIET_TRIPS of them
// timed while all is quiet; the reason when one fails.
static std::string quiet_link(const Relay& relay, Socket* link, std::vector<double>* quiet_us) {
    std::string why;
    *link = open_link(relay, "MODE ECHO", &why);
    for (int i = 0; link->fd >= 0 && why.empty() && i < 200; ++i)
        if (!round_trip(*link)) why = failure("the first round trips");
    if (why.empty())
        why = timed_round_trips(*link, STORM_QUIET_TRIPS, after(Clock::now(), 30), quiet_us);
    return why;
}

// A plain link's round trips, quiet, then with STORM_HELD half-done handshakes held and
// HANDSHAKE_CLIENTS processes making full ones on the TLS port again and again.
static bool run_handshake_storm(Relay* relay) {
    if (!relay->dialogue || !offers(*relay, PATH_TLS_IN) || !relay->storm_failure.empty())
        return true;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    relay->storm_quiet_us.emplace_back();
    relay->storm_loaded_us.emplace_back();
    {
        Socket link;
        why = quiet_link(*relay, &link, &relay->storm_quiet_us.back());
        std::vector<Socket> held;
        if (why.empty()) why = open_half_done(*relay, STORM_HELD, &held);
        if (why.empty()) {
            // Forked with copies of the held sockets: they go with the clients, below.
            std::vector<HandshakeClient> clients(HANDSHAKE_CLIENTS);
            std::vector<pid_t> pids(clients.size(), -1);
            std::vector<int> pipes(clients.size(), -1);
            auto measure_from = after(Clock::now(), STORM_WARMUP_S);
            auto end = after(measure_from, STORM_MEASURE_S);
            for (size_t i = 0; i < clients.size(); ++i) {
                clients[i].relay = relay;
                clients[i].measure_from = measure_from;
                clients[i].end = end;
                pipes[i] = start_handshake_client(&clients[i], &pids[i]);
            }
            while (Clock::now() < measure_from)
                usleep(1000);
            why = timed_round_trips(link, STORM_MOST_TRIPS, end, &relay->storm_loaded_us.back());
            relay->storm_held.push_back(still_open(held));
            auto limit = after(end, 4.0 * IO_TIMEOUT_S);
            long long count = 0;
            for (size_t i = 0; i < clients.size(); ++i) {
                if (pipes[i] < 0)
                    clients[i].why = "a handshake client did not start";
                else
                    collect_handshake_client(&clients[i], pids[i], pipes[i], limit);
                count += clients[i].count;
                if (relay->storm_note.empty() && !clients[i].why.empty())
                    relay->storm_note = "a handshake client stopped early: " + clients[i].why;
            }
            relay->storm_handshake_rate.push_back(static_cast<double>(count) / STORM_MEASURE_S);
        }
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) return true;
    relay->storm_failure = why;
    fprintf(stderr, "%s: handshakes in flight: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// A burst of whole ClientHellos on the TLS port, never finished: each costs the proxy
// its part of the handshake (a signature among it), none costs the sender any.
constexpr int BURST_HELLOS = 1000;
constexpr double BURST_MEASURE_S = 0.2; // after the last is sent
constexpr double BURST_LIMIT_S = 8.0;   // for the burst: the handshakes' deadline is 10 s

// One ClientHello as a client of the generator's would send it first.
static std::string client_hello() {
    SSL* session = SSL_new(tls_client);
    if (session == nullptr) return "";
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(session, in, out);
    SSL_set_connect_state(session);
    SSL_do_handshake(session);
    char* bytes = nullptr;
    long length = BIO_get_mem_data(out, &bytes);
    std::string hello(bytes != nullptr ? bytes : "", length > 0 ? static_cast<size_t>(length) : 0);
    SSL_free(session);
    return hello;
}

// A plain link's round trips, quiet, then while BURST_HELLOS connections to the TLS
// port each send a whole ClientHello at once and nothing more.
static bool run_hello_burst(Relay* relay) {
    if (!relay->dialogue || !offers(*relay, PATH_TLS_IN) || !relay->burst_failure.empty())
        return true;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    std::string hello = client_hello();
    if (hello.empty()) why = "no ClientHello made";
    relay->burst_quiet_us.emplace_back();
    relay->burst_loaded_us.emplace_back();
    {
        Socket link;
        if (why.empty()) why = quiet_link(*relay, &link, &relay->burst_quiet_us.back());
        std::vector<Socket> hellos;
        int sent = 0;
        if (why.empty()) {
            // The proxy takes a few dozen connections a turn: the burst lasts until the
            // last is sent, and the round trips go on BURST_MEASURE_S past it.
            auto limit = after(Clock::now(), BURST_LIMIT_S);
            std::atomic<bool> done{false};
            std::thread burst([&] {
                for (int i = 0; i < BURST_HELLOS && Clock::now() < limit; ++i) {
                    hellos.push_back(connect_to(relay->tls_port));
                    if (hellos.back().fd >= 0 &&
                        send_all(hellos.back().fd, hello.data(), hello.size()))
                        ++sent;
                }
                done = true;
            });
            while (why.empty() && !done && Clock::now() < limit)
                why = timed_round_trips(link, 1, limit, &relay->burst_loaded_us.back());
            if (why.empty())
                why =
                    timed_round_trips(link, STORM_MOST_TRIPS, after(Clock::now(), BURST_MEASURE_S),
                                      &relay->burst_loaded_us.back());
            burst.join();
        }
        relay->burst_sent.push_back(sent);
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) return true;
    relay->burst_failure = why;
    fprintf(stderr, "%s: ClientHello burst: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- workload 7: an upgrade in place under load (the proxy alone)

constexpr double UPGRADE_WARMUP_S = 0.3; // load before the signal
constexpr double UPGRADE_WAIT_S = 30;    // for the log line: each of the two checks may take 10 s
constexpr double UPGRADE_AFTER_S = 0.5;  // load after the new image says it is up
constexpr double UPGRADE_DRAIN_S = 2;    // for the lines still in flight at the end
constexpr int UPGRADE_LOG_POLL_US = 2000;
constexpr double UPGRADE_CHECK_LIMIT_S = 30; // for every idle link's echo after

// A loaded link: one numbered line in flight, compared byte for byte when it comes back.
struct UpgradeLink {
    const Socket* link = nullptr;
    int index = 0;
    long long sequence = 0;
    int received = 0;
    bool waiting = false;
    bool closed = false;
    char sent[LINE_SIZE];
    char got[LINE_SIZE];
    Clock::time_point last_echo;
    double max_gap_ms = 0;
    long long bad_bytes = 0;
};

struct UpgradeShare {
    std::vector<UpgradeLink*> links;
    const std::atomic<bool>* stop = nullptr;
    Clock::time_point limit;
};

// The link's number and the line's, so that a lost, doubled or reordered byte shows.
static void number_line(char* text, int size, int link, long long sequence) {
    make_line(text, size);
    char head[64];
    int length = snprintf(head, sizeof head, "PRIVMSG #bench :%d %lld ", link, sequence);
    memcpy(text, head, static_cast<size_t>(std::min(length, size - 2)));
}

static void send_numbered(UpgradeLink* link) {
    number_line(link->sent, LINE_SIZE, link->index, link->sequence++);
    link->received = 0;
    link->waiting = true;
    if (!link_send(*link->link, link->sent, LINE_SIZE)) link->closed = true;
}

static double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count() * 1000;
}

// Reads one ready link: a complete echo is compared, timed, and answered with the next
// line unless the load is draining. Bytes that come while none is awaited count as bad.
static void take_echo(UpgradeLink* link, bool draining) {
    char scratch[LINE_SIZE];
    char* into = link->waiting ? link->got + link->received : scratch;
    size_t room = link->waiting ? static_cast<size_t>(LINE_SIZE - link->received) : sizeof scratch;
    ssize_t got = link_recv(*link->link, into, room);
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
        link->closed = true;
        return;
    }
    if (!link->waiting) {
        link->bad_bytes += got;
        return;
    }
    link->received += static_cast<int>(got);
    if (link->received < LINE_SIZE) return;
    auto now = Clock::now();
    if (memcmp(link->got, link->sent, LINE_SIZE) != 0) link->bad_bytes += LINE_SIZE;
    link->max_gap_ms = std::max(link->max_gap_ms, ms_between(link->last_echo, now));
    link->last_echo = now;
    link->waiting = false;
    if (!draining) send_numbered(link);
}

static void drive_upgrade(UpgradeShare* share) {
    int poller = epoll_create1(0);
    for (UpgradeLink* link : share->links) {
        epoll_event event;
        event.events = EPOLLIN;
        event.data.ptr = link;
        epoll_ctl(poller, EPOLL_CTL_ADD, link->link->fd, &event);
        link->last_echo = Clock::now();
        send_numbered(link);
    }
    bool draining = false;
    Clock::time_point drain_end = share->limit;
    epoll_event ready[64];
    while (Clock::now() < share->limit) {
        if (!draining && share->stop->load()) {
            draining = true;
            drain_end = std::min(share->limit, after(Clock::now(), UPGRADE_DRAIN_S));
        }
        bool awaited = false;
        for (const UpgradeLink* link : share->links)
            if (link->waiting && !link->closed) awaited = true;
        if (draining && (!awaited || Clock::now() >= drain_end)) break;
        int count = epoll_wait(poller, ready, 64, 20);
        for (int i = 0; i < count; ++i) {
            auto* link = static_cast<UpgradeLink*>(ready[i].data.ptr);
            if (link->closed) continue;
            take_echo(link, draining);
            if (link->closed) epoll_ctl(poller, EPOLL_CTL_DEL, link->link->fd, nullptr);
        }
    }
    // A line never answered is lost, and its link's gap lasts to the end.
    auto now = Clock::now();
    for (UpgradeLink* link : share->links)
        if (link->waiting) {
            link->bad_bytes += LINE_SIZE - link->received;
            link->max_gap_ms = std::max(link->max_gap_ms, ms_between(link->last_echo, now));
        }
    close(poller);
}

// Reads the activity log from `offset` on until the new image's line or a refusal;
// empty when neither came within UPGRADE_WAIT_S.
static std::string wait_upgrade_line(const std::string& path, off_t offset) {
    std::string text;
    const int polls = static_cast<int>(UPGRADE_WAIT_S * 1e6 / UPGRADE_LOG_POLL_US);
    for (int i = 0; i < polls; ++i) {
        int file = open(path.c_str(), O_RDONLY);
        if (file >= 0) {
            char buffer[8192];
            ssize_t got;
            while ((got = pread(file, buffer, sizeof buffer, offset)) > 0) {
                text.append(buffer, static_cast<size_t>(got));
                offset += got;
            }
            close(file);
        }
        for (const char* mark : {"QEL upgraded", "Upgrade refused"}) {
            size_t at = text.find(mark);
            size_t feed = at == std::string::npos ? at : text.find('\n', at);
            if (feed != std::string::npos) return text.substr(at, feed - at);
        }
        usleep(UPGRADE_LOG_POLL_US);
    }
    return "";
}

static off_t file_size(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// Each link not loaded echoes one numbered line after the upgrade; how many did.
static int check_idle_links(const std::vector<Socket>& links, int from) {
    auto limit = after(Clock::now(), UPGRADE_CHECK_LIMIT_S);
    int echoed = 0;
    for (size_t i = static_cast<size_t>(from); i < links.size() && Clock::now() < limit; ++i) {
        char sent[LINE_SIZE], got[LINE_SIZE];
        number_line(sent, LINE_SIZE, static_cast<int>(i), 1);
        if (link_send(links[i], sent, LINE_SIZE) && recv_exact(links[i], got, LINE_SIZE) &&
            memcmp(sent, got, LINE_SIZE) == 0)
            ++echoed;
    }
    return echoed;
}

// many_links links through a proxy of its own that logs to a file, BUSY_LINKS of them
// under the 30-link echo load, then SIGUSR2: the load runs on through the upgrade until
// the new image logs "QEL upgraded", and UPGRADE_AFTER_S after.
static bool run_upgrade(Relay* relay) {
    if (!relay->dialogue || !relay->upgrade_failure.empty()) return true;
    Relay proxy;
    proxy.name = "qel-upgrade";
    proxy.port = free_port();
    proxy.dialogue = true;
    std::string log = temp_dir + "/qel-upgrade-activity.log";
    std::string config = temp_dir + "/qel-upgrade.cfg";
    write_file(config, "D " + std::to_string(proxy.port) + " 0\nS benchpass\nP " + temp_dir +
                           "/qel-upgrade.pid\nL " + log + "\n");
    int echo_before = group_descriptors(echo_group);
    proxy.group = spawn(pinned({qel_binary, config}), temp_dir + "/qel-upgrade.log");
    std::string why;
    UpgradeRound round;
    round.links = many_links;
    if (proxy.group <= 0 || !wait_listening(proxy.port)) why = "the proxy did not start";
    {
        std::vector<Socket> links;
        if (why.empty()) why = open_many(proxy, many_links, &links);
        const int loaded_count = std::min(BUSY_LINKS, many_links);
        std::vector<UpgradeLink> loaded(static_cast<size_t>(why.empty() ? loaded_count : 0));
        std::vector<UpgradeShare> shares(BUSY_THREADS);
        std::atomic<bool> stop{false};
        auto limit = after(Clock::now(), UPGRADE_WARMUP_S + UPGRADE_WAIT_S + UPGRADE_AFTER_S +
                                             UPGRADE_DRAIN_S + 1);
        for (size_t i = 0; i < loaded.size(); ++i) {
            fcntl(links[i].fd, F_SETFL, fcntl(links[i].fd, F_GETFL) | O_NONBLOCK);
            loaded[i].link = &links[i];
            loaded[i].index = static_cast<int>(i);
            shares[i % shares.size()].links.push_back(&loaded[i]);
        }
        std::vector<std::thread> workers;
        if (why.empty())
            for (auto& share : shares) {
                share.stop = &stop;
                share.limit = limit;
                workers.emplace_back(drive_upgrade, &share);
            }
        if (why.empty()) {
            usleep(static_cast<useconds_t>(UPGRADE_WARMUP_S * 1e6));
            off_t offset = file_size(log);
            auto signalled = Clock::now();
            kill(proxy.group, SIGUSR2);
            std::string said = wait_upgrade_line(log, offset);
            round.signal_ms = ms_between(signalled, Clock::now());
            if (said.rfind("QEL upgraded", 0) != 0)
                why = said.empty() ? "no \"QEL upgraded\" in the log within " +
                                         std::to_string(static_cast<int>(UPGRADE_WAIT_S)) + " s"
                                   : said;
            size_t colon = said.find(": ");
            if (why.empty() && colon != std::string::npos) round.said = said.substr(colon + 2);
            usleep(static_cast<useconds_t>(UPGRADE_AFTER_S * 1e6));
        }
        stop = true;
        for (auto& worker : workers)
            worker.join();
        for (const auto& link : loaded) {
            if (!link.closed && !link.waiting) ++round.kept;
            round.bad_bytes += link.bad_bytes;
            round.gaps_ms.push_back(link.max_gap_ms);
        }
        if (why.empty()) round.kept += check_idle_links(links, loaded_count);
    }
    stop_group(proxy.group);
    proxy.group = 0;
    wait_settled(proxy, 0, echo_before);
    if (why.empty() && round.kept < round.links)
        why = std::to_string(round.kept) + " of " + std::to_string(round.links) + " links kept";
    relay->upgrade_rounds.push_back(round);
    if (why.empty()) return true;
    relay->upgrade_failure = why;
    fprintf(stderr, "%s: upgrade: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- workload 8: the set-up of a client that negotiates capabilities (the proxy alone)

constexpr int CAP_SETUP_COUNT = 200; // set-ups of each kind per round, the two alternating
constexpr int CAP_RTT_COUNT = 2000;  // round trips per round, through a link and direct
constexpr double CAP_LIMIT_S = 30;   // for each loop of a round
constexpr int CAP_READ_LIMIT = 65536;
// One extra round trip is 1, a second would be 2: the midpoint tells them apart.
constexpr double CAP_RATIO_BOUND = 1.5;

// Sent in one write: without SASL the client needs nothing from the proxy's LS reply.
static const char CAP_CLIENT_LINES[] = "CAP LS 302\r\nNICK bench\r\nUSER a b c :d\r\nCAP END\r\n";

// Reads until a complete line holds `needle`; a failure notice ends it early. Bounded
// by the bytes read and the socket's time-out.
static bool recv_until(const Socket& link, const char* needle, std::string* text,
                       std::string* why) {
    char buffer[2048];
    for (;;) {
        size_t found = text->find(needle);
        if (found != std::string::npos && text->find('\n', found) != std::string::npos) return true;
        size_t failed = text->find("Failed Connection");
        if (failed != std::string::npos) {
            *why = "CONN refused: " + text->substr(failed, text->find('\n', failed) - failed);
            return false;
        }
        if (text->size() > CAP_READ_LIMIT) {
            *why = std::string("no \"") + needle + "\" in the first " +
                   std::to_string(CAP_READ_LIMIT) + " bytes";
            return false;
        }
        ssize_t got = link_recv(link, buffer, sizeof buffer);
        if (got == 0) errno = 0;
        if (got <= 0) {
            *why = failure(needle);
            return false;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
}

// A link through the proxy to the registering upstream, read up to its 001 (for a client
// that negotiates, up to the CAP NEW after it: then its capabilities are known).
static Socket open_welcomed(const Relay& relay, bool negotiates, std::string* why) {
    Socket link = connect_to(relay.port, why);
    if (link.fd < 0) return link;
    std::string reply;
    if (negotiates ? !send_text(link, CAP_CLIENT_LINES) || !recv_lines(link, 3, &reply)
                   : !send_text(link, NICK_USER) || !recv_lines(link, 2, &reply)) {
        note_why(why, negotiates ? "the reply to CAP, NICK, USER and CAP END"
                                 : "the reply to NICK and USER");
        return Socket();
    }
    std::string text;
    if (!send_text(link, "CONN 127.0.0.1 " + std::to_string(echo_register_port) + "\r\n") ||
        !recv_until(link, negotiates ? "CAP bench NEW" : " 001 ", &text, why))
        return Socket();
    return link;
}

// Round trips of the 64-byte line over a link whose upstream has welcomed it.
static std::string cap_round_trips(const Socket& link, std::vector<double>* rtt_us) {
    if (!send_text(link, "MODE ECHO\n")) return failure("sending MODE");
    for (int i = 0; i < 200; ++i)
        if (!round_trip(link)) return failure("the first round trips");
    auto limit = after(Clock::now(), CAP_LIMIT_S);
    for (int i = 0; i < CAP_RTT_COUNT; ++i) {
        if (Clock::now() >= limit) return "the round trips took over 30 s";
        auto start = Clock::now();
        if (!round_trip(link)) return failure("a round trip");
        rtt_us->push_back(seconds_since(start) * 1e6);
    }
    return "";
}

static std::string measure_cap_setup(Relay* relay) {
    std::string why;
    auto limit = after(Clock::now(), CAP_LIMIT_S);
    // Alternating, the order turning each time, so that drift hits both alike.
    for (int i = 0; i < 2 * CAP_SETUP_COUNT; ++i) {
        if (Clock::now() >= limit) return "the set-ups took over 30 s";
        bool negotiates = (i % 2 == 0) == ((i / 2) % 2 == 0);
        auto start = Clock::now();
        Socket link = open_welcomed(*relay, negotiates, &why);
        if (link.fd < 0) return (negotiates ? "negotiating client: " : "plain client: ") + why;
        double us = seconds_since(start) * 1e6;
        (negotiates ? relay->cap_negotiated_us : relay->cap_plain_us).push_back(us);
    }
    {
        Socket link = open_welcomed(*relay, false, &why);
        if (link.fd < 0) return "the link for round trips: " + why;
        why = cap_round_trips(link, &relay->cap_link_rtt_us);
        if (!why.empty()) return "through the link: " + why;
    }
    Socket direct = connect_to(echo_register_port, &why);
    std::string text;
    if (direct.fd < 0 || !send_text(direct, UPSTREAM_REGISTRATION) ||
        !recv_until(direct, " 001 ", &text, &why))
        return "direct to the upstream: " + (why.empty() ? failure("its 001") : why);
    why = cap_round_trips(direct, &relay->cap_direct_rtt_us);
    return why.empty() ? "" : "direct to the upstream: " + why;
}

static bool run_cap_setup(Relay* relay) {
    if (!relay->dialogue || !relay->cap_failure.empty()) return true;
    std::string why = measure_cap_setup(relay);
    if (why.empty()) return true;
    relay->cap_failure = why;
    fprintf(stderr, "%s: negotiated set-up: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- figures

static double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

static double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

static std::string figure(double value, int decimals) {
    if (value < 0) return "n/a";
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

static std::string format(const char* pattern, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, pattern);
    vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

static std::string command_output(const char* command) {
    std::string result;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) return result;
    char text[512];
    while (fgets(text, sizeof text, pipe) != nullptr)
        result += text;
    pclose(pipe);
    while (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

static double memory_delta(const Relay& relay) {
    if (relay.idle_kib < 0 || relay.links_kib < 0) return -1;
    return relay.links_kib - relay.idle_kib;
}

// Lower is better for times and memory, higher for rates; `ratio` is proxy / other.
static std::string target_row(const char* what, double proxy, double other, const char* against,
                              bool higher_better, double bound, int decimals) {
    if (proxy < 0 || other <= 0)
        return format("| %s | n/a | n/a | %s | n/a | n/a |\n", what, against);
    double ratio = proxy / other;
    bool met = higher_better ? ratio >= bound : ratio <= bound;
    return format("| %s | %s | %s | %s | %.2f | %s %s%.2f |\n", what,
                  figure(proxy, decimals).c_str(), figure(other, decimals).c_str(), against, ratio,
                  met ? "met:" : "MISSED:", higher_better ? ">= " : "<= ", bound);
}

static std::string failed_target_row(const char* what, double other, const char* against,
                                     int decimals) {
    return format("| %s | failed | %s | %s | n/a | MISSED: qel could not carry it |\n", what,
                  figure(other, decimals).c_str(), against);
}

struct Best {
    double value = -1;
    std::string name = "none";
};

static Best best_peer(const std::vector<Relay>& relays, double (*value)(const Relay&),
                      bool higher_better, bool single_threaded_only) {
    Best best;
    for (const auto& relay : relays) {
        if (!relay.is_peer || !relay.available) continue;
        if (single_threaded_only && relay.name == "socat") continue;
        double v = value(relay);
        if (v < 0) continue;
        if (best.value < 0 || (higher_better ? v > best.value : v < best.value)) {
            best.value = v;
            best.name = relay.name;
        }
    }
    return best;
}

static double rtt_median(const Relay& r) { return median(r.rtt_us); }
static double rtt_p99(const Relay& r) { return percentile(r.rtt_us, 0.99); }
static double busy_rate(const Relay& r) { return median(r.busy_rate); }
static double busy_p99(const Relay& r) { return percentile(r.busy_us, 0.99); }
static double up_rate(const Relay& r) { return median(r.up_mbs); }
static double down_rate(const Relay& r) { return median(r.down_mbs); }
static double setup_median(const Relay& r) { return median(r.setup_us); }

static double many_rate(const Relay& r) {
    return r.many_failure.empty() ? median(r.many_rate) : -1;
}
// In ms: a thousand links in flight through one thread take tens of them.
static double many_p99_ms(const Relay& r) {
    return r.many_failure.empty() ? percentile(r.many_us, 0.99) / 1000 : -1;
}

// A relay that could not carry a workload shows "failed"; socat, which is no
// single-threaded peer, shows "-" instead.
static std::string many_cell(const Relay& r, const std::string& failure, double value,
                             int decimals) {
    if (!failure.empty()) return r.name == "socat" ? "-" : "failed";
    return figure(value, decimals);
}

static std::string results_table(const std::vector<Relay>& relays) {
    std::string text;
    text += format("| relay | round trip median µs | round trip p99 µs | 30 links lines/s | "
                   "30 links p99 µs | %d links lines/s | %d links p99 ms | bulk up MB/s | "
                   "bulk down MB/s | setup median µs | PSS idle KiB | PSS +30 links KiB | "
                   "PSS per link of %d idle KiB |\n",
                   many_links, many_links, many_links);
    text += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::string failures;
    for (const auto& r : relays) {
        if (!r.available) {
            text += "| " + r.name + " | not available ||||||||||||\n";
            continue;
        }
        text += format(
            "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(),
            figure(rtt_median(r), 1).c_str(), figure(rtt_p99(r), 1).c_str(),
            figure(busy_rate(r), 0).c_str(), figure(busy_p99(r), 1).c_str(),
            many_cell(r, r.many_failure, many_rate(r), 0).c_str(),
            many_cell(r, r.many_failure, many_p99_ms(r), 1).c_str(), figure(up_rate(r), 0).c_str(),
            figure(down_rate(r), 0).c_str(), figure(setup_median(r), 1).c_str(),
            r.group ? figure(r.idle_kib, 0).c_str() : "-",
            r.group ? figure(memory_delta(r), 0).c_str() : "-",
            r.group ? many_cell(r, r.many_idle_failure, many_idle_kib_per_link(r), 2).c_str()
                    : "-");
        if (!r.many_failure.empty())
            failures +=
                format("- %s, %d links: %s\n", r.name.c_str(), many_links, r.many_failure.c_str());
        if (!r.many_idle_failure.empty())
            failures += format("- %s, %d idle links: %s\n", r.name.c_str(), many_links,
                               r.many_idle_failure.c_str());
    }
    if (!failures.empty()) text += "\nWorkloads a relay could not carry:\n\n" + failures;
    return text;
}

static const Relay* find_relay(const std::vector<Relay>& relays, const char* name) {
    for (const auto& relay : relays)
        if (relay.name == name && relay.available) return &relay;
    return nullptr;
}

// ---- workload: a reader with a 4 KiB window
//
// Its receive buffer shrinks once the link is made, as a reader short of memory
// does: its window stays below one segment, so every send towards it is smaller
// than one. A relay that waits for the acknowledgement of each such send before
// the next gets a few tens of KB/s.

constexpr int SMALL_WINDOW_BYTES = 4096;
constexpr long long SMALL_WINDOW_TOTAL = 2ll << 20;
constexpr int SMALL_WINDOW_TIMEOUT_S = 30; // a stuck reader gives up, the run goes on

static bool run_small_window(Relay* relay) {
    Socket link = open_registered(*relay);
    if (link.fd < 0) return false;
    int window = SMALL_WINDOW_BYTES;
    timeval timeout{SMALL_WINDOW_TIMEOUT_S, 0};
    if (setsockopt(link.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0 ||
        setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return false;
    static char block[64 * 1024];
    auto start = Clock::now();
    if (!send_text(link, "MODE SOURCE " + std::to_string(SMALL_WINDOW_TOTAL) + "\n")) return false;
    for (long long left = SMALL_WINDOW_TOTAL; left > 0;) {
        ssize_t got = recv(link.fd, block, sizeof block, 0);
        if (got <= 0) return false;
        left -= got;
    }
    relay->small_window_mbs.push_back(static_cast<double>(SMALL_WINDOW_TOTAL) /
                                      seconds_since(start) / 1e6);
    return true;
}

static double small_window_rate(const Relay& r) { return median(r.small_window_mbs); }

static std::string small_window_row(const Relay& proxy, const Relay& haproxy) {
    return target_row("reader with a 4 KiB window MB/s", small_window_rate(proxy),
                      small_window_rate(haproxy), "haproxy", true, 0.5, 2);
}

static std::string targets_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    const Relay* reference = find_relay(relays, "reference");
    const Relay* socat = find_relay(relays, "socat");
    const Relay* haproxy = find_relay(relays, "haproxy");
    std::string text;
    text += "| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    if (proxy == nullptr) return text + "| qel did not run | | | | | |\n";
    Best best = best_peer(relays, rtt_median, false, true);
    text += target_row("round trip median µs", rtt_median(*proxy), best.value, best.name.c_str(),
                       false, 1.0, 1);
    best = best_peer(relays, rtt_p99, false, true);
    text += target_row("round trip p99 µs", rtt_p99(*proxy), best.value, best.name.c_str(), false,
                       1.0, 1);
    best = best_peer(relays, busy_rate, true, true);
    text += target_row("30 links lines/s", busy_rate(*proxy), best.value, best.name.c_str(), true,
                       1.0, 0);
    std::string what = format("%d links lines/s", many_links);
    best = best_peer(relays, many_rate, true, true);
    text += proxy->many_failure.empty()
                ? target_row(what.c_str(), many_rate(*proxy), best.value, best.name.c_str(), true,
                             1.0, 0)
                : failed_target_row(what.c_str(), best.value, best.name.c_str(), 0);
    what = format("%d links p99 ms", many_links);
    best = best_peer(relays, many_p99_ms, false, true);
    text += proxy->many_failure.empty()
                ? target_row(what.c_str(), many_p99_ms(*proxy), best.value, best.name.c_str(),
                             false, 1.0, 1)
                : failed_target_row(what.c_str(), best.value, best.name.c_str(), 1);
    Best least;
    for (const auto& relay : relays) {
        if (!relay.is_peer || !relay.available || memory_delta(relay) < 0) continue;
        if (least.value < 0 || memory_delta(relay) < least.value) {
            least.value = memory_delta(relay);
            least.name = relay.name;
        }
    }
    if (memory_delta(*proxy) >= 0 && least.value >= 0) {
        bool met = memory_delta(*proxy) < least.value;
        double ratio = least.value > 0 ? memory_delta(*proxy) / least.value : -1;
        text += format("| PSS +30 idle links KiB | %.0f | %.0f | %s | %s | %s < 1.00 |\n",
                       memory_delta(*proxy), least.value, least.name.c_str(),
                       figure(ratio, 2).c_str(), met ? "met:" : "MISSED:");
    }
    if (haproxy != nullptr) {
        what = format("PSS per link of %d idle KiB", many_links);
        double other = many_idle_kib_per_link(*haproxy);
        text += proxy->many_idle_failure.empty()
                    ? target_row(what.c_str(), many_idle_kib_per_link(*proxy), other, "haproxy",
                                 false, 1.0, 2)
                    : failed_target_row(what.c_str(), other, "haproxy", 2);
    }
    if (reference != nullptr) {
        text += target_row("bulk up MB/s", up_rate(*proxy), up_rate(*reference), "reference", true,
                           0.8, 0);
        text += target_row("bulk down MB/s", down_rate(*proxy), down_rate(*reference), "reference",
                           true, 0.8, 0);
    }
    if (haproxy != nullptr) text += small_window_row(*proxy, *haproxy);
    if (socat != nullptr)
        text += target_row("setup median µs", setup_median(*proxy), setup_median(*socat), "socat",
                           false, 1.0, 1);
    return text;
}

// The workloads of every round, in their order, by the names BENCH_ONLY takes.
struct RoundWorkload {
    const char* key;
    const char* what;
};
static const RoundWorkload round_workloads[] = {
    {"round-trips", "round trips"},
    {"30-links", "30 links"},
    {"many-links", "many links"},
    {"bulk-up", "bulk up"},
    {"bulk-down", "bulk down"},
    {"setup", "setup"},
    {"tls-in-round-trips", "TLS in round trips"},
    {"tls-out-round-trips", "TLS out round trips"},
    {"tls-in-30-links", "TLS in 30 links"},
    {"tls-out-30-links", "TLS out 30 links"},
    {"handshakes", "TLS handshakes"},
    {"link-cycles", "link cycles"},
    {"upgrade", "upgrade"},
    {"cap-setup", "negotiated set-up"},
    {"tls-behind", "TLS behind"},
    {"handshake-flood", "half-done handshakes"},
    {"handshakes-in-flight", "a plain link under handshakes in flight"},
    {"hello-burst", "a plain link under a burst of ClientHellos"},
    {"small-window", "reader with a 4 KiB window"},
};
constexpr int WORKLOAD_COUNT = sizeof round_workloads / sizeof round_workloads[0];

// BENCH_ONLY: a comma-separated list of workloads (those above, "memory" and
// "tls-memory"); unset or empty, every one runs.
static bool chosen(const char* key) {
    const char* only = getenv("BENCH_ONLY");
    if (only == nullptr || *only == '\0') return true;
    std::string list = "," + std::string(only) + ",";
    return list.find("," + std::string(key) + ",") != std::string::npos;
}

// ---- the link cycles table

// Held ÷ none within this: the spread of one relay's figures from run to run.
constexpr double CYCLE_BOUND = 1.10;

static std::string per_round(const std::vector<double>& values) {
    std::string text;
    for (double value : values)
        text += (text.empty() ? "" : ", ") + figure(value, 0);
    return text;
}

static std::string cycles_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("link-cycles")) return "";
    std::string text =
        format("\nLink cycles (qel alone): %d cycles of connect, NICK and USER, CONN, MODE ECHO, "
               "one line echoed, close, made by %d threads each one at a time, with no links held "
               "and with %d idle links held",
               CYCLE_COUNT, SETUP_THREADS, cycle_links);
    if (cycle_links != cycle_links_wanted)
        text += format(" (not %d: the open-files limit holds no more)", cycle_links_wanted);
    text += format("; the proxy's CPU time (user + system, /proc/<pid>/stat) for them, and the "
                   "worst round trip of a probe link echoing a line every %d µs meanwhile.\n\n",
                   PROBE_GAP_US);
    if (!proxy->cycle_failure.empty())
        return text + "Link cycles failed: " + proxy->cycle_failure + "\n";
    text += "| links held | CPU ms, median | CPU ms, each round | probe max round trip ms |\n";
    text += "|---:|---:|---|---:|\n";
    text += format("| 0 | %s | %s | %s |\n", figure(median(proxy->cycle_ms_empty), 0).c_str(),
                   per_round(proxy->cycle_ms_empty).c_str(),
                   figure(proxy->cycle_probe_empty_ms, 1).c_str());
    text += format(
        "| %d | %s | %s | %s |\n", cycle_links, figure(median(proxy->cycle_ms_held), 0).c_str(),
        per_round(proxy->cycle_ms_held).c_str(), figure(proxy->cycle_probe_held_ms, 1).c_str());
    text += "\n| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    std::string what = format("link cycles CPU ms with %d links held", cycle_links);
    text += target_row(what.c_str(), median(proxy->cycle_ms_held), median(proxy->cycle_ms_empty),
                       "none held", false, CYCLE_BOUND, 0);
    return text;
}

// ---- the upgrade table

constexpr double UPGRADE_GAP_BOUND_MS = 100; // p99 of the links' longest gaps

static std::string upgrade_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("upgrade")) return "";
    std::string text = format(
        "\nUpgrade (qel alone, a process of its own with an activity log): %d plain links, "
        "each with one line echoed, %d of them under the echo load (one numbered %d-byte line "
        "in flight on each, %d threads); after %.1f s of it SIGUSR2, the load running on until "
        "the log says \"QEL upgraded\" and %.1f s after; then every other link echoes one "
        "numbered line. Kept: links that still echo every line. Lost or reordered: bytes that "
        "came back other than sent, more than sent, or never. Gap: each loaded link's longest "
        "time between two echoes, median and p99 over the loaded links of every round.\n\n",
        many_links, std::min(BUSY_LINKS, many_links), LINE_SIZE, BUSY_THREADS, UPGRADE_WARMUP_S,
        UPGRADE_AFTER_S);
    if (proxy->upgrade_rounds.empty())
        return text + "Upgrade failed: " + proxy->upgrade_failure + "\n";
    text += "| round | links kept | bytes lost or reordered | signal to \"QEL upgraded\" ms | "
            "longest gap median ms | longest gap p99 ms | the new image's count |\n";
    text += "|---:|---:|---:|---:|---:|---:|---|\n";
    std::vector<double> gaps, signals;
    int fewest_kept = -1;
    long long bad = 0;
    for (size_t i = 0; i < proxy->upgrade_rounds.size(); ++i) {
        const UpgradeRound& round = proxy->upgrade_rounds[i];
        text += format("| %zu | %d of %d | %lld | %s | %s | %s | %s |\n", i + 1, round.kept,
                       round.links, round.bad_bytes, figure(round.signal_ms, 0).c_str(),
                       figure(median(round.gaps_ms), 1).c_str(),
                       figure(percentile(round.gaps_ms, 0.99), 1).c_str(),
                       round.said.empty() ? "-" : round.said.c_str());
        gaps.insert(gaps.end(), round.gaps_ms.begin(), round.gaps_ms.end());
        signals.push_back(round.signal_ms);
        if (fewest_kept < 0 || round.kept < fewest_kept) fewest_kept = round.kept;
        bad += round.bad_bytes;
    }
    text += format("| all | %d of %d (fewest) | %lld | %s (median) | %s | %s | |\n", fewest_kept,
                   many_links, bad, figure(median(signals), 0).c_str(),
                   figure(median(gaps), 1).c_str(), figure(percentile(gaps, 0.99), 1).c_str());
    if (!proxy->upgrade_failure.empty())
        text += "\nUpgrade failed: " + proxy->upgrade_failure + "\n";
    bool all_ran = proxy->upgrade_failure.empty();
    double p99 = percentile(gaps, 0.99);
    text += "\n| target | qel | bound | verdict |\n|---|---:|---:|---|\n";
    text += format("| links kept | %d | = %d | %s |\n", fewest_kept, many_links,
                   all_ran && fewest_kept == many_links ? "met" : "MISSED");
    text += format("| bytes lost or reordered | %lld | = 0 | %s |\n", bad,
                   all_ran && bad == 0 ? "met" : "MISSED");
    text += format("| longest gap per link, p99 ms | %s | <= %.0f | %s |\n", figure(p99, 1).c_str(),
                   UPGRADE_GAP_BOUND_MS,
                   all_ran && p99 >= 0 && p99 <= UPGRADE_GAP_BOUND_MS ? "met" : "MISSED");
    return text;
}

// ---- the negotiated set-up table

static std::string cap_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("cap-setup")) return "";
    std::string text = format(
        "\nNegotiated set-up (qel alone, to an upstream that registers its clients and holds "
        "the registration of one that sent CAP LS until its CAP END): from the TCP connect "
        "to the 001 for a plain client (NICK, USER, CONN) and to the CAP NEW after it for one "
        "that negotiates (CAP LS 302, NICK, USER, CAP END in one write, then CONN), %d of each "
        "per round, alternating; and %d round trips of a %d-byte line per round through an "
        "established link to the same upstream and direct to it.\n\n",
        CAP_SETUP_COUNT, CAP_RTT_COUNT, LINE_SIZE);
    if (!proxy->cap_failure.empty())
        text += "Negotiated set-up failed: " + proxy->cap_failure + "\n\n";
    double plain = median(proxy->cap_plain_us);
    double negotiated = median(proxy->cap_negotiated_us);
    double link_rtt = median(proxy->cap_link_rtt_us);
    double direct_rtt = median(proxy->cap_direct_rtt_us);
    text += "| measure | median µs | p90 µs | samples |\n|---|---:|---:|---:|\n";
    const char* names[] = {
        "(a) plain client, connect to 001", "(b) negotiating client, connect to CAP NEW",
        "round trip through an established link", "round trip direct to the upstream"};
    const std::vector<double>* values[] = {&proxy->cap_plain_us, &proxy->cap_negotiated_us,
                                           &proxy->cap_link_rtt_us, &proxy->cap_direct_rtt_us};
    for (int i = 0; i < 4; ++i)
        text += format("| %s | %s | %s | %zu |\n", names[i], figure(median(*values[i]), 1).c_str(),
                       figure(percentile(*values[i], 0.9), 1).c_str(), values[i]->size());
    text += "\n| target | qel | bound | verdict |\n|---|---:|---:|---|\n";
    bool figures = plain > 0 && negotiated > 0 && link_rtt > 0 && direct_rtt > 0;
    if (!figures) return text + "| (b − a) ÷ round trip | n/a | <= 1.50 | MISSED |\n";
    double through = (negotiated - plain) / link_rtt;
    double direct = (negotiated - plain) / direct_rtt;
    text += format("| (b − a) ÷ round trip through a link | %.2f | <= %.2f | %s |\n", through,
                   CAP_RATIO_BOUND, through <= CAP_RATIO_BOUND ? "met" : "MISSED");
    text += format("| (b − a) ÷ round trip direct to the upstream | %.2f | <= %.2f | %s |\n",
                   direct, CAP_RATIO_BOUND, direct <= CAP_RATIO_BOUND ? "met" : "MISSED");
    text += format("| b ÷ a | %.2f | - | - |\n", negotiated / plain);
    return text;
}

// ---- the TLS tables

static const TlsFigures& figures_of(const Relay& r, Path path) {
    return path == PATH_TLS_IN ? r.tls_in : r.tls_out;
}
static double tls_rtt_median(const Relay& r, Path path) {
    return figures_of(r, path).rtt_failure.empty() ? median(figures_of(r, path).rtt_us) : -1;
}
static double tls_rtt_p99(const Relay& r, Path path) {
    return figures_of(r, path).rtt_failure.empty() ? percentile(figures_of(r, path).rtt_us, 0.99)
                                                   : -1;
}
static double tls_busy_rate(const Relay& r, Path path) {
    return figures_of(r, path).busy_failure.empty() ? median(figures_of(r, path).busy_rate) : -1;
}
static double handshake_rate(const Relay& r) {
    return r.handshake_failure.empty() ? median(r.handshake_rate) : -1;
}

// "-" for a path the relay does not offer, "failed" for a workload it could not carry.
static std::string tls_cell(const Relay& r, Path path, const std::string& why, double value,
                            int decimals) {
    if (!offers(r, path)) return "-";
    return why.empty() ? figure(value, decimals) : "failed";
}

static std::string tls_failures(const Relay& r) {
    std::string text;
    const Path paths[] = {PATH_TLS_IN, PATH_TLS_OUT};
    for (Path path : paths) {
        const TlsFigures& figures = figures_of(r, path);
        if (!figures.rtt_failure.empty())
            text += format("- %s, %s round trip: %s\n", r.name.c_str(), path_name(path),
                           figures.rtt_failure.c_str());
        if (!figures.busy_failure.empty())
            text += format("- %s, %s, 30 links: %s\n", r.name.c_str(), path_name(path),
                           figures.busy_failure.c_str());
    }
    if (!r.handshake_failure.empty())
        text += format("- %s, TLS handshakes: %s\n", r.name.c_str(), r.handshake_failure.c_str());
    if (!r.tls_memory_failure.empty())
        text += format("- %s, %d idle TLS links: %s\n", r.name.c_str(), TLS_IDLE_LINKS,
                       r.tls_memory_failure.c_str());
    return text;
}

static std::string tls_results_table(const std::vector<Relay>& relays) {
    std::string text;
    text += format("| relay | TLS in round trip median µs | TLS in round trip p99 µs | TLS in 30 "
                   "links lines/s | TLS out round trip median µs | TLS out round trip p99 µs | "
                   "TLS out 30 links lines/s | TLS handshakes/s | PSS per idle TLS link of %d "
                   "KiB |\n",
                   TLS_IDLE_LINKS);
    text += "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::string failures, notes, parameters, cpu;
    for (const auto& r : relays) {
        if (!r.available) {
            text += "| " + r.name + " | not available ||||||||\n";
            continue;
        }
        text += "| " + r.name;
        const Path paths[] = {PATH_TLS_IN, PATH_TLS_OUT};
        for (Path path : paths) {
            const TlsFigures& figures = figures_of(r, path);
            text += " | " + tls_cell(r, path, figures.rtt_failure, tls_rtt_median(r, path), 1);
            text += " | " + tls_cell(r, path, figures.rtt_failure, tls_rtt_p99(r, path), 1);
            text += " | " + tls_cell(r, path, figures.busy_failure, tls_busy_rate(r, path), 0);
        }
        text += " | " + tls_cell(r, PATH_TLS_IN, r.handshake_failure, handshake_rate(r), 0);
        text += " | " +
                (r.group ? tls_cell(r, PATH_TLS_IN, r.tls_memory_failure, tls_kib_per_link(r), 2)
                         : std::string("-"));
        text += " |\n";
        failures += tls_failures(r);
        if (!r.tls_note.empty()) notes += "- " + r.name + ": " + r.tls_note + "\n";
        if (!r.tls_parameters.empty()) parameters += "- " + r.name + ": " + r.tls_parameters + "\n";
        if (!r.handshake_cpu.empty() && r.handshake_failure.empty())
            cpu += format("- %s: %.2f\n", r.name.c_str(), median(r.handshake_cpu));
    }
    if (!tls_missing.empty()) text += "\nNo TLS workloads: " + tls_missing + "\n";
    if (!parameters.empty()) text += "\nNegotiated on the TLS port:\n\n" + parameters;
    if (!cpu.empty())
        text += "\nCPUs the relay kept busy during the handshakes (1.00: one CPU all the "
                "time):\n\n" +
                cpu;
    if (!notes.empty()) text += "\nRelays without TLS rows:\n\n" + notes;
    if (!failures.empty()) text += "\nTLS workloads a relay could not carry:\n\n" + failures;
    return text;
}

// A TLS figure of the proxy against haproxy's: failed when the proxy could not carry
// the workload or offers no such path.
static std::string tls_target_row(const char* what, const Relay& proxy, const Relay& haproxy,
                                  Path path, const std::string& why,
                                  double (*value)(const Relay&, Path), bool higher_better,
                                  int decimals) {
    if (!offers(proxy, path) || !why.empty())
        return failed_target_row(what, value(haproxy, path), "haproxy", decimals);
    return target_row(what, value(proxy, path), value(haproxy, path), "haproxy", higher_better, 1.0,
                      decimals);
}

static double handshake_rate_on(const Relay& r, Path) { return handshake_rate(r); }
static double tls_kib_on(const Relay& r, Path) { return tls_kib_per_link(r); }

static std::string tls_targets_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    const Relay* haproxy = find_relay(relays, "haproxy");
    std::string text;
    text += "| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    if (proxy == nullptr) return text + "| qel did not run | | | | | |\n";
    if (haproxy == nullptr) return text + "| haproxy did not run | | | | | |\n";
    const Path paths[] = {PATH_TLS_IN, PATH_TLS_OUT};
    for (Path path : paths) {
        const TlsFigures& figures = figures_of(*proxy, path);
        std::string what = std::string(path_name(path)) + " round trip median µs";
        text += tls_target_row(what.c_str(), *proxy, *haproxy, path, figures.rtt_failure,
                               tls_rtt_median, false, 1);
        what = std::string(path_name(path)) + " round trip p99 µs";
        text += tls_target_row(what.c_str(), *proxy, *haproxy, path, figures.rtt_failure,
                               tls_rtt_p99, false, 1);
        what = std::string(path_name(path)) + " 30 links lines/s";
        text += tls_target_row(what.c_str(), *proxy, *haproxy, path, figures.busy_failure,
                               tls_busy_rate, true, 0);
    }
    text += tls_target_row("TLS handshakes/s", *proxy, *haproxy, PATH_TLS_IN,
                           proxy->handshake_failure, handshake_rate_on, true, 0);
    std::string what = format("PSS per idle TLS link of %d KiB", TLS_IDLE_LINKS);
    text += tls_target_row(what.c_str(), *proxy, *haproxy, PATH_TLS_IN, proxy->tls_memory_failure,
                           tls_kib_on, false, 2);
    return text;
}

// ---- the tables of TLS behind and the handshake floods

constexpr double FLOOD_RSS_BOUND = 2.0; // RSS after ÷ before

static double behind_rate(const Relay& r) {
    return r.behind_failure.empty() ? median(r.behind_rate) : -1;
}

static std::string behind_table(const std::vector<Relay>& relays) {
    if (!chosen("tls-behind")) return "";
    std::string text = format(
        "\nTLS behind: links made one after another, plain from the generator to the relay "
        "(qel: NICK, USER, CONN 127.0.0.1 +<port>; the others: their TLS out port), TLS from "
        "the relay to the upstream's TLS port, its certificate checked, sessions resumed as "
        "each relay resumes them; each link one line echoed, then closed. %d links first, "
        "then counted for %.1f s (at most %d): links, each a handshake behind the relay, per "
        "second; and the share of those handshakes the upstream saw resumed.\n\n",
        BEHIND_WARMUP, BEHIND_MEASURE_S, BEHIND_MOST);
    text += "| relay | TLS behind handshakes/s, median | each round | resumed, median |\n"
            "|---|---:|---|---:|\n";
    std::string failures;
    for (const auto& r : relays) {
        if (!r.available || r.group == 0 || !offers(r, PATH_TLS_OUT)) continue;
        double resumed = r.behind_resumed.empty() ? -1 : median(r.behind_resumed);
        text += format("| %s | %s | %s | %s |\n", r.name.c_str(),
                       r.behind_failure.empty() ? figure(behind_rate(r), 0).c_str() : "failed",
                       per_round(r.behind_rate).c_str(),
                       resumed < 0 ? "n/a" : format("%.0f %%", 100 * resumed).c_str());
        if (!r.behind_failure.empty())
            failures += format("- %s: %s\n", r.name.c_str(), r.behind_failure.c_str());
    }
    if (!failures.empty()) text += "\nTLS behind, not carried:\n\n" + failures;
    const Relay* proxy = find_relay(relays, "qel");
    const Relay* haproxy = find_relay(relays, "haproxy");
    if (proxy == nullptr || haproxy == nullptr) return text;
    text += "\n| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    text +=
        offers(*proxy, PATH_TLS_OUT) && proxy->behind_failure.empty()
            ? target_row("TLS behind: handshakes/s", behind_rate(*proxy), behind_rate(*haproxy),
                         "haproxy", true, 1.0, 0)
            : failed_target_row("TLS behind: handshakes/s", behind_rate(*haproxy), "haproxy", 0);
    const Relay* nginx = find_relay(relays, "nginx");
    if (nginx != nullptr && nginx->available && offers(*nginx, PATH_TLS_OUT))
        text +=
            offers(*proxy, PATH_TLS_OUT) && proxy->behind_failure.empty()
                ? target_row("TLS behind: handshakes/s", behind_rate(*proxy), behind_rate(*nginx),
                             "nginx", true, 0.8, 0)
                : failed_target_row("TLS behind: handshakes/s", behind_rate(*nginx), "nginx", 0);
    return text;
}

static std::string flood_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("handshake-flood")) return "";
    std::string text = format(
        "\nHalf-done handshakes (qel alone, a fresh process each round with one TLS link made "
        "and closed): %d connections to the TLS port from 127.0.0.1, each sent the first 3 "
        "bytes of a ClientHello and held, in waves of %d (the proxy's bound on handshakes in "
        "flight; loopback is exempt from the bound per address), each wave closed and gone "
        "before the next; the proxy's RSS (VmRSS) before, at the peak (read while each wave "
        "is held) and %.0f s after the last wave has gone.\n\n",
        FLOOD_HANDSHAKES, FLOOD_WAVE, FLOOD_SETTLE_S);
    if (proxy->flood_rss_before.empty())
        return text + "Half-done handshakes failed: " + proxy->flood_failure + "\n";
    text +=
        "| round | RSS before KiB | RSS at the peak KiB | RSS 10 s after KiB | after ÷ before | "
        "held at once, fewest of a wave |\n|---:|---:|---:|---:|---:|---:|\n";
    double worst = -1;
    for (size_t i = 0; i < proxy->flood_rss_before.size(); ++i) {
        double before = proxy->flood_rss_before[i], later = proxy->flood_rss_after[i];
        double ratio = before > 0 ? later / before : -1;
        worst = std::max(worst, ratio);
        text += format("| %zu | %.0f | %.0f | %.0f | %s | %d of %d |\n", i + 1, before,
                       proxy->flood_rss_peak[i], later, figure(ratio, 2).c_str(),
                       proxy->flood_held[i], FLOOD_WAVE);
    }
    if (!proxy->flood_failure.empty())
        text += "\nHalf-done handshakes failed: " + proxy->flood_failure + "\n";
    bool met = proxy->flood_failure.empty() && worst >= 0 && worst <= FLOOD_RSS_BOUND;
    text += "\n| target | qel | bound | verdict |\n|---|---:|---:|---|\n";
    text += format("| RSS 10 s after ÷ before, worst round | %s | <= %.2f | %s |\n",
                   figure(worst, 2).c_str(), FLOOD_RSS_BOUND, met ? "met" : "MISSED");
    return text;
}

static std::string storm_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("handshakes-in-flight")) return "";
    std::string text = format(
        "\nHandshakes in flight (qel alone): a plain link's round trip of one %d-byte line, %d "
        "times quiet, then for %.0f s with %d half-done handshakes held on the TLS port and %d "
        "client processes making full ones (each with the dialogue and one echoed line) one "
        "after another: about %d in flight.\n\n",
        LINE_SIZE, STORM_QUIET_TRIPS, STORM_MEASURE_S, STORM_HELD, HANDSHAKE_CLIENTS,
        STORM_HELD + HANDSHAKE_CLIENTS);
    if (!proxy->storm_failure.empty())
        text += "Handshakes in flight failed: " + proxy->storm_failure + "\n\n";
    if (!proxy->storm_note.empty()) text += proxy->storm_note + "\n\n";
    text += "| round | quiet p50 µs | quiet p99 µs | under handshakes p50 µs | under handshakes "
            "p99 µs | under handshakes max µs | round trips under them | half-done still held "
            "at the end | full handshakes made | full handshakes/s |\n"
            "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::vector<double> quiet, loaded;
    for (size_t i = 0; i < proxy->storm_loaded_us.size(); ++i) {
        const std::vector<double>& calm = proxy->storm_quiet_us[i];
        const std::vector<double>& busy = proxy->storm_loaded_us[i];
        quiet.insert(quiet.end(), calm.begin(), calm.end());
        loaded.insert(loaded.end(), busy.begin(), busy.end());
        bool whole = i < proxy->storm_held.size();
        text += format("| %zu | %s | %s | %s | %s | %s | %zu | %s | %s | %s |\n", i + 1,
                       figure(median(calm), 1).c_str(), figure(percentile(calm, 0.99), 1).c_str(),
                       figure(median(busy), 1).c_str(), figure(percentile(busy, 0.99), 1).c_str(),
                       figure(percentile(busy, 1.0), 1).c_str(), busy.size(),
                       whole ? format("%d of %d", proxy->storm_held[i], STORM_HELD).c_str() : "-",
                       whole ? figure(proxy->storm_handshake_rate[i] * STORM_MEASURE_S, 0).c_str()
                             : "-",
                       whole ? figure(proxy->storm_handshake_rate[i], 0).c_str() : "-");
    }
    text += format("| all | %s | %s | %s | %s | %s | %zu | | | %s (median) |\n",
                   figure(median(quiet), 1).c_str(), figure(percentile(quiet, 0.99), 1).c_str(),
                   figure(median(loaded), 1).c_str(), figure(percentile(loaded, 0.99), 1).c_str(),
                   figure(percentile(loaded, 1.0), 1).c_str(), loaded.size(),
                   figure(median(proxy->storm_handshake_rate), 0).c_str());
    return text;
}

constexpr double BURST_P99_GOAL_MS = 5.0;

static std::string burst_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("hello-burst")) return "";
    std::string text = format(
        "\nA burst of ClientHellos (qel alone): a plain link's round trip of one %d-byte line, "
        "%d times quiet, then while %d connections to the TLS port each send one whole "
        "ClientHello as fast as the proxy takes them, and never finish, and %.1f s after: "
        "from loopback (which the per-/64 bound exempts: it stands for 100 /64s of 10). Goal: "
        "p99 under the burst at most %.0f ms.\n\n",
        LINE_SIZE, STORM_QUIET_TRIPS, BURST_HELLOS, BURST_MEASURE_S, BURST_P99_GOAL_MS);
    if (!proxy->burst_failure.empty())
        text += "The ClientHello burst failed: " + proxy->burst_failure + "\n\n";
    text += "| round | quiet p50 µs | quiet p99 µs | under the burst p50 µs | under the burst p99 "
            "µs | under the burst max µs | ClientHellos sent |\n"
            "|---:|---:|---:|---:|---:|---:|---:|\n";
    std::vector<double> quiet, loaded;
    for (size_t i = 0; i < proxy->burst_loaded_us.size(); ++i) {
        const std::vector<double>& calm = proxy->burst_quiet_us[i];
        const std::vector<double>& busy = proxy->burst_loaded_us[i];
        quiet.insert(quiet.end(), calm.begin(), calm.end());
        loaded.insert(loaded.end(), busy.begin(), busy.end());
        text += format(
            "| %zu | %s | %s | %s | %s | %s | %s |\n", i + 1, figure(median(calm), 1).c_str(),
            figure(percentile(calm, 0.99), 1).c_str(), figure(median(busy), 1).c_str(),
            figure(percentile(busy, 0.99), 1).c_str(), figure(percentile(busy, 1.0), 1).c_str(),
            i < proxy->burst_sent.size() ? format("%d", proxy->burst_sent[i]).c_str() : "-");
    }
    double p99 = loaded.empty() ? -1 : percentile(loaded, 0.99) / 1000;
    text += format("| all | %s | %s | %s | %s | %s | |\n\n", figure(median(quiet), 1).c_str(),
                   figure(percentile(quiet, 0.99), 1).c_str(), figure(median(loaded), 1).c_str(),
                   figure(percentile(loaded, 0.99), 1).c_str(),
                   figure(percentile(loaded, 1.0), 1).c_str());
    text += p99 < 0 ? "Under the burst p99: n/a\n"
                    : format("Under the burst p99: %.2f ms, %s: <= %.0f ms\n", p99,
                             p99 <= BURST_P99_GOAL_MS ? "met" : "MISSED", BURST_P99_GOAL_MS);
    return text;
}

static void write_chart_data(const std::vector<Relay>& relays, const std::string& out_dir,
                             const std::string& png) {
    std::string script = "set terminal pngcairo size 1000,620 noenhanced\n"
                         "set output '" +
                         png +
                         "'\n"
                         "set title 'Round trip of one 64-byte line over one link'\n"
                         "set xlabel 'round trip (µs, log scale)'\n"
                         "set ylabel 'fraction of round trips at or below'\n"
                         "set logscale x\nset grid\nset key right bottom\n"
                         "set yrange [0:1]\n";
    std::string plots;
    for (const auto& relay : relays) {
        if (!relay.available || relay.rtt_us.empty()) continue;
        std::vector<double> sorted = relay.rtt_us;
        std::sort(sorted.begin(), sorted.end());
        std::string path = out_dir + "/cdf-" + relay.name + ".dat";
        FILE* file = fopen(path.c_str(), "w");
        if (file == nullptr) continue;
        const int steps = 2000;
        for (int i = 0; i <= steps; ++i) {
            size_t index = static_cast<size_t>(static_cast<double>(i) / steps *
                                               static_cast<double>(sorted.size() - 1));
            fprintf(file, "%.3f %.5f\n", sorted[index], static_cast<double>(i) / steps);
        }
        fclose(file);
        if (!plots.empty()) plots += ", \\\n     ";
        plots += "'" + path + "' using 1:2 with lines linewidth 2 title '" + relay.name + "'";
    }
    if (plots.empty()) return;
    script += "plot " + plots + "\n";
    write_file(out_dir + "/latency-cdf.gp", script);
}

// ---- the run

static void note_failure(Relay* relay, const char* workload) {
    fprintf(stderr, "%s: %s failed\n", relay->name.c_str(), workload);
}

static int environment_number(const char* name, int fallback) {
    const char* text = getenv(name);
    return text != nullptr && atoi(text) > 0 ? atoi(text) : fallback;
}

// Connections the proxy holds in the cycles workload: both sides of every held link,
// with room for the cycles, the probe and links of other workloads closing meanwhile.
static int cycle_connection_limit(int links) { return 2 * links + 256; }

// Raised before any child starts, so that the relays and the upstream inherit it: with
// every link of the many-link workload open, a relay holds two sockets per link and
// the upstream and this program one each. When even the hard limit is too low for
// the cycles' held links, they are cut to what fits. Returns the limit in force.
static long raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    int most = std::max(connection_limit(), cycle_connection_limit(cycle_links));
    rlim_t wanted = static_cast<rlim_t>(2 * most + 1024);
    if (limit.rlim_cur < wanted) {
        rlimit raised = {wanted, limit.rlim_max < wanted ? wanted : limit.rlim_max};
        // Past the hard limit only as root; else up to the hard limit.
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {limit.rlim_max < wanted ? limit.rlim_max : wanted, limit.rlim_max};
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < static_cast<rlim_t>(connection_limit()))
        fprintf(stderr, "open-files limit %ld is below the %d descriptors %d links need\n",
                static_cast<long>(limit.rlim_cur), connection_limit(), many_links);
    // The proxy, with two sockets per link, is the first to run out.
    long fits = (static_cast<long>(limit.rlim_cur) - 256) / 2;
    if (fits < cycle_links) {
        cycle_links = fits > 0 ? static_cast<int>(fits) : 0;
        fprintf(stderr, "open-files limit %ld: the link cycles hold %d links, not %d\n",
                static_cast<long>(limit.rlim_cur), cycle_links, cycle_links_wanted);
    }
    return static_cast<long>(limit.rlim_cur);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <qel> <echo upstream> <reference relay> <output dir> [png]\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, on_run_limit);
    alarm(RUN_LIMIT_S);
    const int rounds = environment_number("BENCH_ROUNDS", 3);
    const long long bulk_bytes =
        static_cast<long long>(environment_number("BENCH_BULK_MB", 128)) * 1000 * 1000;
    const int line_count = environment_number("BENCH_LINES", 20000);
    many_links = environment_number("BENCH_MANY_LINKS", MANY_LINKS);
    cycle_links = cycle_links_wanted = environment_number("BENCH_CYCLE_LINKS", CYCLE_LINKS);
    const long descriptor_limit = raise_descriptor_limit();
    std::string out_dir = argv[4];
    std::filesystem::create_directories(out_dir);
    std::string png = argc > 5 ? argv[5] : out_dir + "/latency-cdf.png";
    make_line(line, LINE_SIZE);
    make_line(many_line, MANY_LINE_SIZE);

    char pattern[] = "/tmp/qel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    temp_dir = pattern;
    std::string load_before = command_output("cat /proc/loadavg");

    qel_binary = argv[1];
    reference_binary = argv[3];
    tls_missing = take_tls_files(out_dir + "/tls");
    if (!start_echo(argv[2])) {
        fprintf(stderr, "the echo upstream did not start\n");
        end_children();
        return 1;
    }
    if (!tls_missing.empty()) fprintf(stderr, "no TLS workloads: %s\n", tls_missing.c_str());

    std::vector<Relay> relays(6);
    const char* names[] = {"direct", "qel", "reference", "socat", "haproxy", "nginx"};
    Starter starters[] = {nullptr,     start_qel,     start_reference,
                          start_socat, start_haproxy, start_nginx};
    for (size_t i = 0; i < relays.size(); ++i) {
        relays[i].name = names[i];
        relays[i].port = free_port();
        relays[i].start = starters[i];
    }
    relays[0].port = echo_port;
    relays[0].available = true;
    relays[0].tls_port = relays[0].tls_out_port = echo_tls_port;
    for (size_t i = 1; i < relays.size(); ++i)
        start_with_tls(&relays[i]);
    for (size_t i = 3; i < relays.size(); ++i)
        relays[i].is_peer = true;

    // Memory first, on fresh processes: pools grown by the busy workload would hide
    // what idle links cost.
    for (auto& relay : relays)
        if (chosen("memory") && relay.available && relay.group && !run_memory(&relay))
            note_failure(&relay, "memory");
    // TLS memory on fresh processes too: the thousand links just made have grown pools
    // that TLS links would otherwise take from unseen.
    for (auto& relay : relays) {
        if (!chosen("tls-memory") || relay.group == 0 || !offers(relay, PATH_TLS_IN)) continue;
        restart_relay(&relay);
        if (!run_tls_memory(&relay)) note_failure(&relay, "TLS memory");
    }
    usleep(300000);

    for (int round = 0; round < rounds; ++round) {
        fprintf(stderr, "round %d of %d, load %s\n", round + 1, rounds,
                command_output("cut -d' ' -f1-3 /proc/loadavg").c_str());
        // Each workload visits every relay before the next starts, in an order that
        // turns from round to round.
        for (int workload = 0; workload < WORKLOAD_COUNT; ++workload) {
            if (!chosen(round_workloads[workload].key)) continue;
            for (size_t k = 0; k < relays.size(); ++k) {
                Relay* relay = &relays[(k + static_cast<size_t>(round)) % relays.size()];
                if (!relay->available) continue;
                bool ok = true;
                const char* what = round_workloads[workload].what;
                switch (workload) {
                case 0:
                    ok = run_round_trips(relay, line_count);
                    break;
                case 1:
                    ok = run_busy_links(relay);
                    break;
                case 2:
                    // A relay that could not carry it once is not loaded with it again.
                    if (relay->many_failure.empty()) ok = run_many_links(relay);
                    break;
                case 3:
                    ok = run_upload(relay, bulk_bytes);
                    break;
                case 4:
                    ok = run_download(relay, bulk_bytes);
                    break;
                case 5:
                    ok = run_setup(relay);
                    break;
                case 6:
                    ok = run_tls_round_trips(relay, PATH_TLS_IN, line_count);
                    break;
                case 7:
                    ok = run_tls_round_trips(relay, PATH_TLS_OUT, line_count);
                    break;
                case 8:
                    ok = run_tls_busy_links(relay, PATH_TLS_IN);
                    break;
                case 9:
                    ok = run_tls_busy_links(relay, PATH_TLS_OUT);
                    break;
                case 10:
                    ok = run_handshakes(relay);
                    break;
                case 11:
                    ok = run_cycles(relay);
                    break;
                case 12:
                    ok = run_upgrade(relay);
                    break;
                case 13:
                    ok = run_cap_setup(relay);
                    break;
                case 14:
                    ok = run_tls_behind(relay);
                    break;
                case 15:
                    ok = run_handshake_flood(relay);
                    break;
                case WORKLOAD_COUNT - 1:
                    ok = run_small_window(relay);
                    break;
                case 16:
                    ok = run_handshake_storm(relay);
                    break;
                default:
                    ok = run_hello_burst(relay);
                    break;
                }
                if (!ok) note_failure(relay, what);
                // Let links just closed be torn down before the next relay is measured.
                usleep(50000);
            }
        }
    }
    std::string load_after = command_output("cat /proc/loadavg");
    end_children();

    std::string report;
    report += "Machine: " + command_output("nproc") + " CPUs, " +
              command_output("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'") +
              ", kernel " + command_output("uname -r") + "\n\n";
    report += "Load average (1, 5, 15 min) before: " + load_before.substr(0, 14) +
              ", after: " + load_after.substr(0, 14) + "\n\n";
    report += format("Rounds: %d; %d lines per round trip run; bulk %lld MB per direction; "
                     "%d set-ups per round; %d links of %d-byte lines driven by %d threads; "
                     "open-files limit %ld.\n\n",
                     rounds, line_count, bulk_bytes / 1000000, SETUP_COUNT, many_links,
                     MANY_LINE_SIZE, MANY_THREADS, descriptor_limit);
    const char* cpu = getenv("BENCH_CPU");
    report += cpu != nullptr && *cpu != '\0'
                  ? "Every relay bound to CPU " + std::string(cpu) + ".\n\n"
                  : std::string("Relays not bound to a CPU.\n\n");
    report += results_table(relays) + "\n" + targets_table(relays) + cycles_table(relays) +
              upgrade_table(relays) + cap_table(relays);
    report += format("\nTLS: \"in\" is TLS from the client to the relay's TLS port, the relay "
                     "plain to the upstream; \"out\" plain to the relay, TLS from it to the "
                     "upstream's TLS port. Handshakes: %d client processes for %.0f s, each "
                     "link a full handshake and one echoed line. Targets: at least haproxy's "
                     "figures.\n\n",
                     HANDSHAKE_CLIENTS, HANDSHAKE_MEASURE_S);
    report += tls_results_table(relays) + "\n" + tls_targets_table(relays);
    report +=
        behind_table(relays) + flood_table(relays) + storm_table(relays) + burst_table(relays);
    write_file(out_dir + "/results.md", report);
    write_chart_data(relays, out_dir, png);
    fputs(report.c_str(), stdout);
    std::filesystem::remove_all(temp_dir);
    return 0;
}
