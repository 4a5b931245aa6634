// SPDX-License-Identifier: MIT
// Test fixtures: loopback peers, an in-process proxy driven turn by turn,
// the real binary as a child process, and a real IRC server.
#pragma once
#include "startup/config_reader.h"
#include "util/net.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls the condition until it holds or the time is up; never sleeps blindly.
bool wait_until(const std::function<bool()>& condition, Millis limit = 3000ms);

// Where the proxy's lookups go unless a test names its fake name server.
extern const char SILENT_NAME_SERVER[];

// An address as text, and a literal address (none when it is not one).
std::string address_text(const NetAddress& address);
NetAddress address_from(const char* literal);
// The address the peer of a socket connected from, as text.
std::string peer_text(int socket);

// Names a parameterized case by its `name` field, letters and digits only, as
// test names must be.
inline constexpr struct CaseName {
    template <typename Info> std::string operator()(const Info& info) const {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c)
            if (isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    }
} case_name{};

// A TCP port free on every address at the moment of asking, outside the
// ephemeral range and not handed to another test of this run.
unsigned free_port();

// A temporary directory removed with its files at destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const;
};
std::string read_file(const std::string& path);
bool socket_is_open(int socket);

// One TCP connection from the test's side. Reads are non-blocking probes, so the
// in-process proxy can be turned between them.
struct Peer {
    int socket = -1;
    std::string pending; // bytes received and not yet taken

    Peer() = default;
    explicit Peer(int fd) : socket(fd) {}
    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    static Peer connect_to(unsigned port, const char* address = "127.0.0.1");
    // From a local address of its own (IPv4 or IPv6, as the address to reach).
    static Peer connect_from(const char* local, unsigned port, const char* address = "127.0.0.1");
    bool send_all(const std::string& bytes);
    // Takes whatever has arrived without waiting; false once the peer has closed.
    bool poll_input();
    bool closed = false;
    bool has_line() const { return pending.find('\n') != std::string::npos; }
    std::string take_line(); // up to and including the line feed
    void close_now();
    void reset_now(); // close with SO_LINGER 0: the other side sees a reset
};

// A listening socket of the test, for fake upstream servers, on an address of
// either family.
struct Listener {
    int socket = -1;
    unsigned port = 0;
    explicit Listener(const char* address = "127.0.0.1");
    ~Listener();
    // Waits for one connection; an invalid Peer on time-out.
    Peer accept_one(Millis limit = 3000ms);
};
// A TCP connection through the listener (of 127.0.0.1): the test keeps one end, the
// other is returned bare, for a record that owns and closes it.
int tcp_pair(Listener& listener, Peer* test_end);

// How often the needle occurs in the text, overlapping ones counted.
size_t count_of(const std::string& text, const std::string& needle);
// A notice of the proxy's own to the nick, as the client reads it.
std::string notice(const std::string& nick, const std::string& text);

// Blocking helpers for peers the test owns alone (a fake server, or a client
// of the real binary): wait up to the limit.
std::string read_line_blocking(Peer& peer, Millis limit = 3000ms);
// A crypt(3) hash of the password with a fresh salt of the method the prefix names
// ("$y$", "$6$"); cost 0 is libcrypt's default, as make-config and mkpasswd write.
std::string crypt_hash(const std::string& password, const char* prefix, unsigned long cost = 0);
bool wait_closed_blocking(Peer& peer, Millis limit = 3000ms);

// The proxy's own code in this process, one turn at a time.
struct InProcessProxy {
    ProxyConfig config;
    unsigned port = 0;
    unsigned tls_port = 0; // with a T line
    TempDir dir;

    // Config lines as a file would hold them; a D and an S line are added when missing.
    explicit InProcessProxy(const std::vector<std::string>& lines = {});
    ~InProcessProxy();

    int turn(Millis limit = 20ms);
    // Turns the loop until the condition holds.
    bool pump_until(const std::function<bool()>& condition, Millis limit = 3000ms);
    // Turns the loop until the peer has a full line, and takes it ("" on time-out).
    std::string next_line(Peer& peer, Millis limit = 3000ms);
    // Turns the loop until the peer sees its connection closed.
    bool wait_closed(Peer& peer, Millis limit = 3000ms);
    // Turns the loop for a while and collects every line the peer got.
    std::vector<std::string> lines_for(Peer& peer, Millis quiet = 100ms);
    Peer connect_client();
    // Connects and turns until the proxy has admitted the new client.
    Peer admit_client();
    std::string log_text() const;
    std::string log_path() const { return dir.file("activity.log"); }
};

// The real program as a child process with its console captured.
struct ProxyProcess {
    int pid = -1;
    TempDir dir;
    std::string config_path;
    unsigned port = 0;

    // Writes the config (with {port} replaced) and starts the binary in dir.
    ProxyProcess() = default;
    // Set before start: standard error goes to its own file instead of the console's.
    bool separate_errors = false;
    bool start(const std::string& config_text, const std::vector<std::string>& extra_env = {},
               const std::vector<std::string>& args = {});
    bool wait_listening(Millis limit = 5000ms);
    std::string console() const;
    std::string errors() const; // standard error, with separate_errors
    // Waits for the exit and returns its status, or -1 on time-out.
    int wait_exit(Millis limit = 5000ms);
    void stop();
    ~ProxyProcess();
};

// Starts a program in cwd (empty: the test's own) with environment changes
// (NAME=value sets, NAME alone unsets), stdin from /dev/null and both outputs
// into a file, appended to or written afresh; returns its pid. With an error path,
// standard error goes to that file instead.
int spawn_program(std::vector<std::string> argv, const std::string& cwd,
                  const std::vector<std::string>& env, const std::string& output_path,
                  bool append = false, const std::string& error_path = "");
// Waits for the child's exit: its exit code, 128 + signal, or -1 on time-out.
int wait_child(int pid, Millis limit);
// Ends a server the test started: SIGTERM, then SIGKILL past the limit; pid becomes -1.
void end_child(int& pid, Millis limit = 3000ms);

// Runs the binary to completion: exit status and console output.
struct RunResult {
    int status = -1;
    std::string output;
    std::string errors; // standard error, when kept apart; else in output
};
RunResult run_binary(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env = {}, Millis limit = 5000ms,
                     bool separate_errors = false);

// A program run to completion on a terminal of its own (a pseudo-terminal that is its
// controlling terminal, /dev/tty), with standard output and error in files apart and
// standard input from /dev/null.
struct TerminalRun {
    int status = -1;
    std::string output;
    std::string errors;
    std::string terminal; // what it wrote to /dev/tty
};
TerminalRun run_on_terminal(std::vector<std::string> argv, const std::string& cwd,
                            Millis limit = 10000ms);

// Debian's ngircd on a loopback port, in the foreground, with a generated config.
struct IrcServer {
    int pid = -1;
    unsigned port = 0;
    TempDir dir;
    std::string password;     // set before start: clients must then give it with PASS
    std::string extra_config; // set before start: sections appended to the config
    std::string listen = "127.0.0.1";
    bool dns_and_ident = false;        // looks up its clients' names, and their ident
    std::vector<std::string> launcher; // a program line put before ngircd's
    static bool available();
    bool start();
    void stop();
    ~IrcServer();
};

// Skips the test when the IRC server is missing, except in CI where it must run.
#define REQUIRE_IRC_SERVER()                                                                       \
    do {                                                                                           \
        if (!IrcServer::available()) {                                                             \
            if (getenv("CI") != nullptr) FAIL() << "ngircd is required in CI";                     \
            GTEST_SKIP() << "ngircd not installed (apt-get install ngircd)";                       \
        }                                                                                          \
    } while (0)

// How start_proxy_with runs the child: a program line put before the config path
// (empty: the test build of the binary), and a descriptor limit set in the child
// before exec (0: inherited).
struct LaunchOptions {
    std::vector<std::string> command;
    unsigned descriptor_limit = 0;
};
// ProxyProcess::start with a chosen program line and descriptor limit.
bool start_proxy_with(ProxyProcess& proxy, const std::string& config_text,
                      const LaunchOptions& options);
// Starts the proxy from a copy of the test binary in its folder, and waits until it
// listens: an upgrade runs the file it started from, which a rebuild replaces.
bool start_upgradable_proxy(ProxyProcess& proxy, const std::string& config_text);
// Until the activity log in the proxy's folder (act.log) holds the needle.
bool log_has(const ProxyProcess& proxy, const std::string& needle, Millis limit = 20000ms);
// CPU time (user + system) the process has used so far, from /proc; -1 if unknown.
Millis process_cpu_time(int pid);

// Reads lines until one holds the needle and returns it ("" on time-out or close).
// Every line read, the match included, is appended to the transcript when given.
std::string read_line_containing(Peer& peer, const std::string& needle, Millis limit = 5000ms,
                                 std::string* transcript = nullptr);

// A client registered directly on the IRC server: sends NICK and USER and waits
// for the 001 welcome; an invalid Peer when it does not come.
Peer irc_register_direct(unsigned port, const std::string& nick, Millis limit = 5000ms);

// A client linked through a running proxy to a fake upstream of the test.
struct ProxiedLink {
    Peer client;
    Peer server;
};
// Registers as nick, sends CONN to the upstream and waits until both ends are
// joined: the upstream has read its NICK and USER lines, the client its notices.
bool link_through(unsigned proxy_port, Listener& upstream, ProxiedLink& link,
                  const std::string& nick = "x", Millis limit = 5000ms);

// A deterministic byte stream: the byte at each offset depends on the offset and the
// seed, so a lost, repeated or moved chunk shows at its place.
unsigned char pattern_byte(uint64_t seed, uint64_t offset);

// Sends `total` pattern bytes on a blocking or non-blocking socket, giving up when
// `stop` is set or the socket fails; returns the bytes sent.
uint64_t send_pattern(int socket, uint64_t seed, uint64_t total, const std::atomic<bool>& stop);

// Sets a stop flag when it goes out of scope. Declared after a sender's future it runs
// first, so a failed assertion ends the sender instead of waiting on it for good.
struct StopOnExit {
    std::atomic<bool>& flag;
    ~StopOnExit() { flag = true; }
};

struct PatternCheck {
    uint64_t received = 0;
    int64_t first_mismatch = -1; // offset of the first wrong byte, -1 when all match
    bool closed = false;         // orderly end of stream seen after the bytes
    bool reset = false;          // the connection failed instead
};
// Reads up to `total` bytes and compares them with the pattern; gives up when no byte
// arrives for `stall`. With expect_end it also waits (up to stall) for the end of stream.
PatternCheck receive_pattern(int socket, uint64_t seed, uint64_t total, Millis stall,
                             bool expect_end = false);

// One line sent by the client, read and echoed by the upstream, read back by the
// client; false when any step took longer than `limit` or the line came back changed.
bool echo_round_trip(ProxiedLink& link, const std::string& line, Millis limit = 1000ms);

// True while the child has not exited (reaps it when it has).
bool process_alive(int pid);
// Number of descriptors the process holds, from /proc.
int process_descriptor_count(int pid);

// Turns the in-process proxy until the peer has count lines (each wait bounded), then
// a short quiet spell, and returns every line it got: for "exactly these lines" checks.
std::vector<std::string> collect_lines(InProcessProxy& proxy, Peer& peer, size_t count,
                                       Millis quiet = 60ms);
// The texts of the next count notices the peer gets (the part after the colon),
// each line that is no notice marked with a "?"; then a short quiet spell.
std::vector<std::string> notice_text_list(InProcessProxy& proxy, Peer& peer,
                                          const std::string& nick, size_t count);
// The same texts, each ended by a line feed, in one string.
std::string notice_texts(InProcessProxy& proxy, Peer& peer, const std::string& nick, size_t count);
// A client of the in-process proxy that has sent NICK and USER and taken the two
// connect notices (a config without client password).
Peer register_client(InProcessProxy& proxy, const std::string& nick);
// A registered client linked with CONN to the fake upstream, which has read the NICK
// and USER lines; the socket numbers are the new link's.
struct LinkedClient {
    Peer client;
    Peer server;
    int client_socket = -1;
    int server_socket = -1;
};
LinkedClient conn_through(InProcessProxy& proxy, Listener& upstream, const std::string& nick);
