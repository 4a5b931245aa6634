// Test fixtures: loopback peers, an in-process proxy driven turn by turn,
// the real binary as a child process, and a real IRC server.
#pragma once
#include "startup/config.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls the condition until it holds or the time is up; never sleeps blindly.
bool wait_until(const std::function<bool()>& condition, Millis limit = 3000ms);

// A free TCP port on 127.0.0.1 at the moment of asking.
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
    bool send_all(const std::string& bytes);
    // Takes whatever has arrived without waiting; false once the peer has closed.
    bool poll_input();
    bool closed = false;
    bool has_line() const { return pending.find('\n') != std::string::npos; }
    std::string take_line(); // up to and including the line feed
    void close_now();
    void reset_now(); // close with SO_LINGER 0: the other side sees a reset
};

// A listening socket of the test, for fake upstream servers.
struct Listener {
    int socket = -1;
    unsigned port = 0;
    explicit Listener(const char* address = "127.0.0.1");
    ~Listener();
    // Waits for one connection; an invalid Peer on time-out.
    Peer accept_one(Millis limit = 3000ms);
};

// Blocking helpers for peers the test owns alone (a fake server, or a client
// of the real binary): wait up to the limit.
std::string read_line_blocking(Peer& peer, Millis limit = 3000ms);
bool wait_closed_blocking(Peer& peer, Millis limit = 3000ms);

// The proxy's own code in this process, one turn at a time.
struct InProcessProxy {
    ProxyConfig config;
    unsigned port = 0;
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
    std::string notice(const std::string& nick, const std::string& text) const;
};

// The real program as a child process with its console captured.
struct ProxyProcess {
    int pid = -1;
    TempDir dir;
    std::string config_path;
    unsigned port = 0;

    // Writes the config (with {port} replaced) and starts the binary in dir.
    ProxyProcess() = default;
    bool start(const std::string& config_text, const std::vector<std::string>& extra_env = {},
               const std::vector<std::string>& args = {});
    bool wait_listening(Millis limit = 5000ms);
    std::string console() const;
    // Waits for the exit and returns its status, or -1 on time-out.
    int wait_exit(Millis limit = 5000ms);
    void stop();
    ~ProxyProcess();
};

// Runs the binary to completion: exit status and console output.
struct RunResult {
    int status = -1;
    std::string output;
};
RunResult run_binary(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env = {}, Millis limit = 5000ms);

// Debian's ngircd on a loopback port, in the foreground, with a generated config.
struct IrcServer {
    int pid = -1;
    unsigned port = 0;
    TempDir dir;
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
