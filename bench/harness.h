// SPDX-License-Identifier: MIT
// The load generator's shared harness: sockets and links through a relay, the relays
// and the upstream as child process groups, what /proc tells of them, and the figures
// and table rows the workload families report with.
#pragma once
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

void end_children();
void on_run_limit(int);
pid_t spawn(const std::vector<std::string>& args, const std::string& log_path);
unsigned free_port();

// What a failed step met, from errno: 0 stands for a connection closed by the peer.
std::string failure(const char* step);

// Every wait on the socket is bounded, the connect's too (Linux bounds it by the send
// time-out). A connect that fails, as when a listen backlog overflows, is tried again;
// one that succeeds on a later try leaves no reason behind.
Socket connect_to(unsigned port, std::string* why = nullptr);

// Through the link's TLS session when it has one. Every recv waits for bytes but
// a non-blocking socket's, which fails with EAGAIN when none have arrived.
bool link_send(const Socket& link, const char* bytes, size_t length);
ssize_t link_recv(const Socket& link, char* bytes, size_t length);
bool send_text(const Socket& link, const std::string& text);
bool recv_exact(const Socket& link, char* bytes, size_t length);

// Reads until `lines` line feeds have arrived; the text read is kept in `text`.
bool recv_lines(const Socket& link, int lines, std::string* text);
bool wait_listening(unsigned port, int tries = 250);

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

extern unsigned echo_port;
extern unsigned echo_tls_port;      // 0: the upstream speaks no TLS
extern unsigned echo_register_port; // the upstream as a server that registers its clients
extern SSL_CTX* tls_client;
inline constexpr char NICK_USER[] = "NICK bench\r\nUSER a b c :d\r\n";
inline constexpr char UPSTREAM_REGISTRATION[] = "NICK bench\nUSER a b c :Relayed by QEL\n";

// A link through the relay, registered, whose upstream still waits for its MODE line.
// On failure `why` (when given) says which step failed and how.
Socket open_registered(const Relay& relay, std::string* why = nullptr, Path path = PATH_PLAIN);

// A link whose upstream is in `mode` (a MODE line without its line feed).
Socket open_link(const Relay& relay, const std::string& mode, std::string* why = nullptr,
                 Path path = PATH_PLAIN);
extern char line[LINE_SIZE];
extern char many_line[MANY_LINE_SIZE];
void make_line(char* text, int size);
bool round_trip(const Socket& link, const char* text = line, int size = LINE_SIZE);
double seconds_since(Clock::time_point start);

// Adds `count` round trips on the path to `rtt_us`; the reason when it cannot.
std::string measure_round_trips(const Relay& relay, Path path, int count,
                                std::vector<double>* rtt_us);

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

Clock::time_point after(Clock::time_point from, double seconds);

struct BusyFigures {
    double rate = -1;
    std::vector<double> latencies_us;
    std::string why; // empty when every link was served
};

// One line in flight on each link, the links shared among `threads` threads; counted
// for BUSY_MEASURE_S after `warmup_s`.
BusyFigures drive_links(const std::vector<Socket>& sockets, int threads, double warmup_s,
                        const char* text, int size);

// BUSY_LINKS links on the path, each checked by a round trip, then driven.
BusyFigures measure_busy(const Relay& relay, Path path);
extern int many_links;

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

// Adds links echoing through the relay until `links` holds `count`; the reason when
// it cannot, within MANY_SETUP_LIMIT_S.
std::string open_many(const Relay& relay, int count, std::vector<Socket>* links,
                      Path path = PATH_PLAIN);
extern pid_t echo_group;

// Waits (bounded) until the relay and the upstream hold no more descriptors than
// before the workload, so that closing a thousand links does not load the next relay.
void wait_settled(const Relay& relay, int relay_before, int echo_before);

// CPU time used so far by the group's live processes, in seconds.
double group_cpu_s(pid_t group);

// A figure in KiB that /proc gives per process, summed over the group: the line of
// the file read with the format (which takes one %lld).
double group_kib(pid_t group, const char* file_name, const char* format);
double group_pss_kib(pid_t group);
int group_descriptors(pid_t group);

// What each of count links adds to a relay's memory; -1 when it was not measured.
double kib_per_link(const std::string& failure, double idle_kib, double links_kib, int count);
extern int cycle_links;
extern int cycle_links_wanted;
bool offers(const Relay& relay, Path path);
TlsFigures* tls_figures(Relay* relay, Path path);

struct HandshakeClient {
    const Relay* relay;
    Clock::time_point measure_from;
    Clock::time_point end;
    long long count = 0;
    std::string why; // empty unless a link failed
};

// A client process: it writes its count, a line feed and the reason of a failure.
int start_handshake_client(HandshakeClient* client, pid_t* pid);

// What the client wrote, waited for at most until `limit`; the client is ended then.
void collect_handshake_client(HandshakeClient* client, pid_t pid, int from,
                              Clock::time_point limit);
extern std::string temp_dir;
bool write_file(const std::string& path, const std::string& text);

// BENCH_CPU=n runs every relay bound to CPU n (through taskset), so that the
// scheduler cannot move it between CPUs from one wake-up to the next.
std::vector<std::string> pinned(std::vector<std::string> args);

// Ends a child's process group, bounded, and forgets it.
void stop_group(pid_t group);

// The test certificates, copied into the temporary directory: a value of the proxy's
// config cannot hold a space, colon or comma, which the results directory's path may.
struct TlsFiles {
    std::string ca;   // the test CA
    std::string cert; // the server's certificate for 127.0.0.1
    std::string key;
    std::string full; // both, for haproxy
};

extern std::string tls_missing; // why no relay is given TLS; empty when they all are
extern std::string qel_binary;
extern std::string reference_binary;

// Starts the relay with its TLS lines when there are test certificates. One that does
// not start with them is started without, its TLS rows shown as "-" with the reason.
void start_with_tls(Relay* relay);

// A fresh process of the relay, on fresh ports: the old ones may still hold closing
// connections.
void restart_relay(Relay* relay);
void start_qel(Relay* relay, bool with_tls);
void start_reference(Relay* relay, bool);
void start_socat(Relay* relay, bool);

// Connections a relay must hold at once: both sides of every link of the many-link
// workload, with room for the probes and links of other workloads closing meanwhile.
int connection_limit();
void start_haproxy(Relay* relay, bool with_tls);
void start_nginx(Relay* relay, bool with_tls);

// The certificates of bench/make-test-certs.sh, copied for the relays; the reason when
// they cannot be had.
std::string take_tls_files(const std::string& from);

// The upstream, with its TLS port when there are test certificates; started again
// without it when that port does not open. False when it does not start at all.
bool start_echo(const std::string& binary);
constexpr int CAP_READ_LIMIT = 65536;

// Sent in one write: without SASL the client needs nothing from the proxy's LS reply.
inline constexpr char CAP_CLIENT_LINES[] =
    "CAP LS 302\r\nNICK bench\r\nUSER a b c :d\r\nCAP END\r\n";

// Reads until a complete line holds `needle`; a failure notice ends it early. Bounded
// by the bytes read and the socket's time-out.
bool recv_until(const Socket& link, const char* needle, std::string* text, std::string* why);

// A link through the proxy to the registering upstream, read up to its 001 (for a client
// that negotiates, up to the CAP NEW after it: then its capabilities are known).
Socket open_welcomed(const Relay& relay, bool negotiates, std::string* why);
double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);
std::string figure(double value, int decimals);
std::string format(const char* pattern, ...);
std::string command_output(const char* command);

// Lower is better for times and memory, higher for rates; `ratio` is proxy / other.
std::string target_row(const char* what, double proxy, double other, const char* against,
                       bool higher_better, double bound, int decimals);
std::string failed_target_row(const char* what, double other, const char* against, int decimals);
double rtt_p99(const Relay& r);
double busy_rate(const Relay& r);
double busy_p99(const Relay& r);
double up_rate(const Relay& r);
double down_rate(const Relay& r);
double setup_median(const Relay& r);
const Relay* find_relay(const std::vector<Relay>& relays, const char* name);

// BENCH_ONLY: a comma-separated list of workloads (those above, "memory" and
// "tls-memory"); unset or empty, every one runs.
bool chosen(const char* key);
std::string per_round(const std::vector<double>& values);
