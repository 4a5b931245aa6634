// SPDX-License-Identifier: MIT
#include "support/fixtures.h"

#include "core/admission.h"
#include "core/core_reset.h"
#include "core/event_loop.h"
#include "core/lists.h"
#include "core/lookups.h"
#include "protocol/protocol.h"
#include "startup/tls_settings.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

// No lookup of a test may reach the machine's name server: the proxy, in this
// process or as a child, asks a port of 127.0.0.1 where nothing answers unless a
// test points it at its own fake name server.
const char SILENT_NAME_SERVER[] = "127.0.0.1:9";
// Runs while the program's static objects are set up. The final 0 leaves a value already in the
// environment alone, and child processes inherit the result.
static const bool name_servers_confined =
    setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 0) == 0;

// Tests the condition before the deadline, so it is tried once even with a limit of zero. It
// sleeps between tries and does not turn an in-process proxy; a condition that depends on one
// needs pump_until.
bool wait_until(const std::function<bool()>& condition, Millis limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

static sockaddr_in loopback(const char* address, unsigned port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

std::string address_text(const NetAddress& address) {
    char text[ADDRESS_TEXT_SIZE];
    net_format_address(&address, text, sizeof text);
    return text;
}

// A null or empty literal gives the zeroed address without being parsed.
NetAddress address_from(const char* literal) {
    NetAddress address{};
    if (literal != nullptr && literal[0] != '\0') net_parse_address(literal, &address);
    return address;
}

std::string peer_text(int socket) { return address_text(net_peer_address(socket)); }

// Ports are handed out below the kernel's ephemeral range, so no outgoing
// connect of another test can take one between this check and the bind that
// uses it; a counter shared under a lock keeps parallel tests apart too.
static const unsigned PORT_FIRST = 20000, PORT_END = 32000;
static const char PORT_COUNTER[] = "/tmp/qel-test-ports.next";

// Tries the port for IPv4 and then for IPv6, on the wildcard address, and lets go of it again.
// SO_REUSEADDR is not set, so a port with remains of old connections counts as taken. Without IPv6
// support the IPv4 result stands alone.
static bool port_bindable(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback("0.0.0.0", port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    close(fd);
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    if (ok && fd6 >= 0) {
        int only = 1;
        setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(static_cast<uint16_t>(port));
        // An address that is not available says nothing against the port, so it counts as a pass.
        ok = bind(fd6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 ||
             errno == EADDRNOTAVAIL;
    }
    if (fd6 >= 0) close(fd6);
    return ok;
}

// Returns the port in the file and writes the one after it, so the caller must hold the lock if
// other processes share the file.
static unsigned next_counted_port(int counter) {
    char text[16] = {};
    ssize_t got = pread(counter, text, sizeof text - 1, 0);
    unsigned port = got > 0 ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 0;
    // An empty file or a number out of range starts the count at a place taken from the process
    // id: 12345 gives 20000 + 345 = 20345.
    if (port < PORT_FIRST || port >= PORT_END)
        port = PORT_FIRST + static_cast<unsigned>(getpid()) % (PORT_END - PORT_FIRST);
    // Wraps at the end of the range: after 31999 comes 20000.
    unsigned next = port + 1 < PORT_END ? port + 1 : PORT_FIRST;
    std::string written = std::to_string(next) + "\n";
    if (ftruncate(counter, 0) == 0) (void)!pwrite(counter, written.data(), written.size(), 0);
    return port;
}

// Returns 0 when a full round of the range finds no port to bind. The port is not reserved: the
// shared counter, having moved on, is what keeps others from being handed it soon.
unsigned free_port() {
    int counter = open(PORT_COUNTER, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Held over the whole search, and released by closing the file.
    if (counter >= 0) flock(counter, LOCK_EX);
    unsigned port = 0;
    for (unsigned tries = 0; tries < PORT_END - PORT_FIRST && port == 0; ++tries) {
        // Without the counter file the ports are picked at random, so parallel tests are kept
        // apart by chance only.
        unsigned candidate =
            counter >= 0 ? next_counted_port(counter)
                         : PORT_FIRST + static_cast<unsigned>(rand()) % (PORT_END - PORT_FIRST);
        if (port_bindable(candidate)) port = candidate;
    }
    if (counter >= 0) close(counter);
    return port;
}

TempDir::TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char pattern[] = "/tmp/qel-test-XXXXXX";
    path = mkdtemp(pattern);
}

TempDir::~TempDir() {
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string target = file(name);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before its path is handed out.
    std::ofstream(target, std::ios::binary) << content;
    return target;
}

// A file that does not exist reads as empty, so callers can poll for text in a file that a child
// has yet to create.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Asks about the descriptor in this process; it says nothing about whether the other end is still
// there.
bool socket_is_open(int socket) { return fcntl(socket, F_GETFD) != -1; }

Peer::Peer(Peer&& other) noexcept
    : socket(other.socket), pending(std::move(other.pending)), closed(other.closed) {
    // Ownership moves: with -1 left behind, the old object's destructor does not close the
    // descriptor now in use here.
    other.socket = -1;
}

Peer& Peer::operator=(Peer&& other) noexcept {
    // Assigning a peer to itself must not reach close_now, which would close the very socket to be
    // kept.
    if (this != &other) {
        close_now();
        socket = other.socket;
        pending = std::move(other.pending);
        closed = other.closed;
        other.socket = -1;
    }
    return *this;
}

Peer::~Peer() { close_now(); }

// A refused connection gives a Peer whose socket is -1, so callers test for that. Success means
// the kernel completed the connection, not that the program behind the port has accepted it.
Peer Peer::connect_to(unsigned port, const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in remote = loopback(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) {
        close(fd);
        return Peer();
    }
    return Peer(fd);
}

// A literal address of either family and a port, as the socket calls take them.
static socklen_t socket_address(const char* text, unsigned port, sockaddr_storage* where) {
    *where = {};
    // A colon occurs in IPv6 addresses and not in dotted ones, so it decides the family.
    if (strchr(text, ':') == nullptr) {
        *reinterpret_cast<sockaddr_in*>(where) = loopback(text, port);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(where);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &v6->sin6_addr);
    return sizeof(sockaddr_in6);
}

// Local port 0 lets the kernel choose one. Both addresses must be of the same family, as the
// socket is made for the remote one and a single length serves both calls.
Peer Peer::connect_from(const char* local, unsigned port, const char* address) {
    sockaddr_storage here, there;
    socklen_t length = socket_address(local, 0, &here);
    socket_address(address, port, &there);
    int fd = ::socket(there.ss_family, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&here), length) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&there), length) != 0) {
        close(fd);
        return Peer();
    }
    return Peer(fd);
}

// Goes on after a partial send and returns false once the connection fails; MSG_NOSIGNAL turns a
// broken pipe into an error instead of a signal. The call blocks while buffers are full. An
// in-process proxy reads nothing meanwhile, so what is sent to one must fit in the buffers.
bool Peer::send_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Takes whatever has arrived without waiting, and returns whether the connection is still open.
// Bytes that came before the end are kept in pending, so a closed peer may still have lines to
// take. An orderly close and a reset both set closed.
bool Peer::poll_input() {
    if (socket < 0) return false;
    char chunk[65536];
    for (;;) {
        ssize_t got = recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            pending.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        return !closed;
    }
}

// The newline is part of the result, so "" can only mean that no complete line is there. An
// unfinished line stays in pending.
std::string Peer::take_line() {
    size_t end = pending.find('\n');
    if (end == std::string::npos) return "";
    std::string line = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    return line;
}

void Peer::close_now() {
    if (socket >= 0) close(socket);
    socket = -1;
}

// Lingering switched on with a time of zero makes close drop the connection with a reset instead
// of an orderly end.
void Peer::reset_now() {
    if (socket < 0) return;
    linger hard{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_now();
}

Listener::Listener(const char* address) {
    sockaddr_storage local;
    socklen_t length = socket_address(address, 0, &local);
    socket = ::socket(local.ss_family, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bind(socket, reinterpret_cast<sockaddr*>(&local), length);
    // The backlog lets the kernel complete connections before anyone accepts them, so a test can
    // connect and then accept in one thread.
    listen(socket, 64);
    port = net_local_port(socket);
}

Listener::~Listener() {
    if (socket >= 0) close(socket);
}

// Returns an empty Peer when nobody connects within the limit.
Peer Listener::accept_one(Millis limit) {
    pollfd entry{socket, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return Peer();
    return Peer(accept(socket, nullptr, nullptr));
}

// Connecting first works because the connection waits in the listener's backlog. The near end is
// returned as a bare descriptor that the caller now owns.
int tcp_pair(Listener& listener, Peer* test_end) {
    *test_end = Peer::connect_to(listener.port);
    Peer accepted = listener.accept_one();
    int socket = accepted.socket;
    // Without this the destructor of accepted would close the socket being returned.
    accepted.socket = -1;
    return socket;
}

// Moves on by one character, so overlapping finds count: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

std::string notice(const std::string& nick, const std::string& text) {
    return ":Qel!system@qel.proxy NOTICE " + nick + " :" + text + "\n";
}

// Stops at a complete line or at the end of the connection, and a line that came before the end is
// still returned. "" means a time-out or a close. The proxy is not turned, so with an in-process
// one the bytes must already be on their way.
std::string read_line_blocking(Peer& peer, Millis limit) {
    wait_until([&] { return !peer.poll_input() || peer.has_line(); }, limit);
    return peer.take_line();
}

bool wait_closed_blocking(Peer& peer, Millis limit) {
    return wait_until([&] { return !peer.poll_input(); }, limit);
}

static bool has_key(const std::vector<std::string>& lines, char key) {
    // The key must be a capital; adding 32 gives its small letter, as 'D' and 'd' count alike.
    for (const auto& line : lines)
        if (!line.empty() && (line[0] == key || line[0] == char(key + 32))) return true;
    return false;
}

// Tests write "D 0 ..." for a listener on any free port, which it gets below whatever
// the file says; the reader refuses port 0, so the file gets port 1 instead.
static std::string in_process_line(const std::string& line) {
    // "D 0 3" becomes "D 1 3"; the rest of the line is kept.
    if (line.rfind("D 0 ", 0) == 0 || line.rfind("d 0 ", 0) == 0) return "D 1 " + line.substr(4);
    return line;
}

// Goes through the proxy's own start in this process: defaults, configuration file, TLS and
// address, then the listeners. It works on global state such as proxy_config and listener_socket,
// so only one may exist at a time. A failed step is recorded as a test failure, but construction
// goes on.
InProcessProxy::InProcessProxy(const std::vector<std::string>& lines) {
    set_config_defaults(&config);
    std::vector<std::string> all = lines;
    if (!has_key(all, 'D')) all.push_back("D 0 0");
    if (!has_key(all, 'S')) all.push_back("S supersecret");
    std::string text = "L " + log_path() + "\n";
    for (const auto& line : all)
        text += in_process_line(line) + "\n";
    std::string path = dir.write("qel.cfg", text);
    if (read_config(path.c_str(), &config) != 0) ADD_FAILURE_AT(__FILE__, __LINE__);
    if (prepare_tls_and_address(&config) != 0) ADD_FAILURE_AT(__FILE__, __LINE__);
    // Replaces the port just read from the file, so the kernel chooses a free one, which is read
    // back below.
    config.daemon_port = 0;
    if (open_listener(&config) != LISTEN_OK) ADD_FAILURE_AT(__FILE__, __LINE__);
    port = net_local_port(listener_socket);
    if (tls_listener_socket >= 0) tls_port = net_local_port(tls_listener_socket);
    // As the proxy itself does: a peer that goes while a TLS record is written
    // must not end the process.
    signal(SIGPIPE, SIG_IGN);
    proxy_config = &config;
    use_protocol(&client_line_protocol);
    // Set anew for each proxy, so a name server chosen by an earlier test does not carry over.
    lookups_use_servers(SILENT_NAME_SERVER);
}

InProcessProxy::~InProcessProxy() {
    // The core is reset while the configuration and its log stream still exist; they are taken
    // away only afterwards.
    core_reset();
    proxy_config = nullptr;
    if (config.log_stream != nullptr) fclose(config.log_stream);
    // The first entry is part of config itself, so freeing starts with the one after it.
    for (VhostEntry* entry = config.vhosts.next; entry != nullptr;) {
        VhostEntry* next = entry->next;
        free(entry);
        entry = next;
    }
}

int InProcessProxy::turn(Millis limit) { return run_turn(static_cast<int>(limit.count())); }

// The proxy runs in the test's own thread and moves only when turned, so this passes the time with
// turns where wait_until sleeps.
bool InProcessProxy::pump_until(const std::function<bool()>& condition, Millis limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        turn(5ms);
    }
    return true;
}

std::string InProcessProxy::next_line(Peer& peer, Millis limit) {
    pump_until([&] { return !peer.poll_input() || peer.has_line(); }, limit);
    return peer.take_line();
}

bool InProcessProxy::wait_closed(Peer& peer, Millis limit) {
    return pump_until([&] { return !peer.poll_input(); }, limit);
}

// Runs for the whole quiet time even when lines come at once, since its purpose is to catch what
// should not come. An unfinished line stays in pending.
std::vector<std::string> InProcessProxy::lines_for(Peer& peer, Millis quiet) {
    auto deadline = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < deadline) {
        turn(5ms);
        peer.poll_input();
    }
    std::vector<std::string> lines;
    while (peer.has_line())
        lines.push_back(peer.take_line());
    return lines;
}

Peer InProcessProxy::connect_client() { return Peer::connect_to(port); }

// connect returns before the proxy has accepted, so the rise in users held is what shows that the
// client was let in. For a connection meant to be refused use connect_client, as this would wait
// out its limit.
Peer InProcessProxy::admit_client() {
    unsigned before = users_held();
    Peer peer = connect_client();
    pump_until([&] { return users_held() > before; });
    return peer;
}

std::string InProcessProxy::log_text() const { return read_file(log_path()); }

// In a child: a test program killed on a time-out takes its servers with it, and
// a program started gets the default SIGPIPE, whatever the test set for itself.
static void end_with_the_test() {
    // The signal comes when the thread that forked ends, not only when the process does, so a
    // child must be started from a thread that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_DFL);
}

// The pointers lead into the strings of items, so that vector must stay alive and unchanged until
// the exec.
static std::vector<char*> as_argv(std::vector<std::string>& items) {
    std::vector<char*> result;
    for (auto& item : items)
        result.push_back(item.data());
    result.push_back(nullptr);
    return result;
}

// The parent gets the child's pid, or -1 when the fork failed; the child does not return from
// here. Failure to change directory or to start the program shows later as exit status 127.
int spawn_program(std::vector<std::string> argv, const std::string& cwd,
                  const std::vector<std::string>& env, const std::string& output_path, bool append,
                  const std::string& error_path) {
    // Made before the fork: the test may run threads.
    auto args = as_argv(argv);
    pid_t pid = fork();
    if (pid != 0) return pid;
    end_with_the_test();
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    dup2(out, 1);
    // Both streams then share one open file and one position, so their output stays in the order
    // written.
    if (error_path.empty())
        dup2(out, 2);
    else
        dup2(open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    for (const auto& item : env) {
        size_t equals = item.find('=');
        // An item without "=" removes the variable; "NAME=" sets it to an empty value.
        if (equals == std::string::npos)
            unsetenv(item.c_str());
        else
            setenv(item.substr(0, equals).c_str(), item.substr(equals + 1).c_str(), 1);
    }
    // execv does not search PATH, so the first item must be a path, and a relative one is taken
    // from cwd.
    execv(args[0], args.data());
    // _exit skips the exit handlers and buffered output copied from the test program.
    _exit(127);
}

// Returns the exit status, or 128 plus the signal number: a child ended by SIGKILL, number 9,
// gives 137. On a time-out it returns -1 and the child is still running, so the caller has to kill
// and reap it.
int wait_child(int pid, Millis limit) {
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// After a time-out the child is killed and reaped, status stays -1, and the output written so far
// is still returned. The files are read before scratch goes out of scope and deletes them.
RunResult run_binary(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env, Millis limit, bool separate_errors) {
    TempDir scratch;
    std::string output = scratch.file("console.txt");
    std::string errors = separate_errors ? scratch.file("errors.txt") : "";
    std::vector<std::string> argv{QEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    int pid = spawn_program(argv, cwd, env, output, false, errors);
    RunResult result;
    result.status = wait_child(pid, limit);
    if (result.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    result.output = read_file(output);
    if (separate_errors) result.errors = read_file(errors);
    return result;
}

// forkpty gives the child a controlling terminal, but its three standard streams are then turned
// to /dev/null and files. What ends up in run.terminal is therefore what the program wrote by
// opening the terminal itself.
TerminalRun run_on_terminal(std::vector<std::string> argv, const std::string& cwd, Millis limit) {
    TempDir scratch;
    std::string output = scratch.file("out"), errors = scratch.file("err");
    auto args = as_argv(argv);
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    TerminalRun run;
    if (pid < 0) return run;
    if (pid == 0) {
        end_with_the_test();
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        execv(args[0], args.data());
        _exit(127);
    }
    // The terminal is read until the program has exited and nothing is left: closing it
    // earlier would hang up on the program. Between two opens of /dev/tty nobody holds
    // it, and it reads as hung up.
    auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    bool exited = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Not asked again once the child has been reaped, as a second waitpid would fail and lose
        // the result.
        if (!exited) exited = waitpid(pid, &status, WNOHANG) == pid;
        pollfd entry{terminal, POLLIN, 0};
        int ready = poll(&entry, 1, 20);
        if (ready > 0 && (entry.revents & POLLIN) != 0) {
            ssize_t got = read(terminal, chunk, sizeof chunk);
            if (got > 0) {
                run.terminal.append(chunk, static_cast<size_t>(got));
                continue;
            }
        }
        // Checked only after a poll that brought no data, so output left behind by an exited
        // program is read first.
        if (exited) break;
        // A hung-up terminal makes poll return at once, so without this pause the loop would spin
        // until the program opens it again.
        if (ready > 0) std::this_thread::sleep_for(5ms);
    }
    close(terminal);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.output = read_file(output);
    run.errors = read_file(errors);
    return run;
}

// A true result means only that the fork worked; wait_listening tells whether the proxy came up.
// Arguments given by the caller replace the configuration path, so they must name it themselves if
// they need it.
bool ProxyProcess::start(const std::string& config_text, const std::vector<std::string>& extra_env,
                         const std::vector<std::string>& args) {
    port = free_port();
    std::string text = config_text;
    // Repeats until none is left, so a placeholder may be used several times.
    for (size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(port));
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, dir.path);
    config_path = dir.write("qel.cfg", text);
    std::vector<std::string> argv{QEL_BINARY};
    if (args.empty())
        argv.push_back(config_path);
    else
        argv.insert(argv.end(), args.begin(), args.end());
    pid = spawn_program(argv, dir.path, extra_env, dir.file("console.txt"), false,
                        separate_errors ? dir.file("errors.txt") : "");
    return pid > 0;
}

// The console text is checked before the port, so another program's listener is not taken for this
// proxy. The probe is closed at once, and the proxy sees it as one short connection.
bool ProxyProcess::wait_listening(Millis limit) {
    return wait_until(
        [&] {
            if (console().find("--Configuration:") == std::string::npos) return false;
            Peer probe = Peer::connect_to(port);
            return probe.socket >= 0;
        },
        limit);
}

std::string ProxyProcess::console() const { return read_file(dir.file("console.txt")); }

std::string ProxyProcess::errors() const { return read_file(dir.file("errors.txt")); }

int ProxyProcess::wait_exit(Millis limit) {
    int status = wait_child(pid, limit);
    // A reaped pid may be given to another process, so it is forgotten here; otherwise stop would
    // signal a stranger. After a time-out it is kept, and stop still ends the child.
    if (status != -1) pid = -1;
    return status;
}

// Ends the proxy with SIGKILL, so it gets no chance to clean up; a test of an orderly end must
// signal it and use wait_exit. Calling this twice does no harm.
void ProxyProcess::stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

ProxyProcess::~ProxyProcess() { stop(); }

static const char NGIRCD_PATH[] = "/usr/sbin/ngircd";

bool IrcServer::available() { return access(NGIRCD_PATH, X_OK) == 0; }

bool IrcServer::start() {
    port = free_port();
    std::string config = "[Global]\n"
                         "Name = irc.test\n"
                         "Info = test server\n"
                         "Listen = " +
                         listen +
                         "\n"
                         "Ports = " +
                         std::to_string(port) +
                         "\n"
                         "MotdPhrase = test server\n"
                         "PidFile = " +
                         dir.file("ngircd.pid") +
                         "\n"
                         "[Limits]\n"
                         "MaxConnectionsIP = 0\n"
                         "PingTimeout = 300\n"
                         "PongTimeout = 300\n"
                         "[Options]\n"
                         "DNS = " +
                         std::string(dns_and_ident ? "yes" : "no") +
                         "\n"
                         "Ident = " +
                         std::string(dns_and_ident ? "yes" : "no") +
                         "\n"
                         "PAM = no\n"
                         "RequireAuthPing = no\n";
    // Put in front of [Limits], which makes it the last line of the [Global] section.
    if (!password.empty()) config.insert(config.find("[Limits]"), "Password = " + password + "\n");
    // Appended behind [Options], so lines without a section heading of their own belong to that
    // section.
    config += extra_config;
    std::string path = dir.write("ngircd.conf", config);
    // ngircd drops root for nobody, who must still write its pid file here.
    chmod(dir.path.c_str(), 0777);
    // The launcher's words come first and the server's command follows as their arguments. With an
    // empty launcher the server is started directly.
    std::vector<std::string> command = launcher;
    command.insert(command.end(), {NGIRCD_PATH, "--nodaemon", "--config", path});
    pid = spawn_program(command, dir.path, {}, dir.file("ngircd.out"));
    // True once a connection to the listening address succeeds; each trial connection is closed
    // again at once.
    return wait_until([&] { return Peer::connect_to(port, listen.c_str()).socket >= 0; }, 10000ms);
}

// Asks with SIGTERM first and kills only when the limit has passed. The pid is taken by reference
// and set to -1, so a second call does nothing.
void end_child(int& pid, Millis limit) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_child(pid, limit) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

void IrcServer::stop() { end_child(pid); }

IrcServer::~IrcServer() { stop(); }

// Runs a copy of the program from the proxy's own directory, so a test can replace that file and
// leave the built one alone.
bool start_upgradable_proxy(ProxyProcess& proxy, const std::string& config_text) {
    std::string binary = proxy.dir.write("qel", read_file(QEL_BINARY));
    // The copy was written as an ordinary file and needs the execute permission before it can be
    // started.
    if (chmod(binary.c_str(), 0755) != 0) return false;
    LaunchOptions options;
    options.command = {binary};
    return start_proxy_with(proxy, config_text, options) && proxy.wait_listening(10000ms);
}

// Reads act.log in the proxy's directory, so the configuration must send the log there, for
// instance by way of {dir}.
bool log_has(const ProxyProcess& proxy, const std::string& needle, Millis limit) {
    return wait_until(
        [&] { return read_file(proxy.dir.file("act.log")).find(needle) != std::string::npos; },
        limit);
}

// Unlike ProxyProcess::start, this can put another command in front of the configuration path,
// looks that command up in PATH, and can limit the child's descriptors. It does not wait for the
// proxy to listen.
bool start_proxy_with(ProxyProcess& proxy, const std::string& config_text,
                      const LaunchOptions& options) {
    proxy.port = free_port();
    std::string text = config_text;
    for (size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(proxy.port));
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, proxy.dir.path);
    proxy.config_path = proxy.dir.write("qel.cfg", text);
    std::vector<std::string> argv = options.command;
    if (argv.empty()) argv.push_back(QEL_BINARY);
    argv.push_back(proxy.config_path);
    std::string output = proxy.dir.file("console.txt");
    std::string errors = proxy.separate_errors ? proxy.dir.file("errors.txt") : output;
    // Everything the child needs is made before the fork: the test may run threads.
    auto args = as_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        end_with_the_test();
        if (chdir(proxy.dir.path.c_str()) != 0) _exit(127);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        // When the streams are not separate, out still refers to the console file, and standard
        // error joins it.
        if (proxy.separate_errors) out = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 2);
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        // Descriptors the test holds must not count against the child's limit.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        if (options.descriptor_limit > 0) {
            // Soft and hard limit are the same, so an ordinary process cannot raise it again.
            // Status 126 tells this failure from a failed start, which gives 127.
            rlimit limit{options.descriptor_limit, options.descriptor_limit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    proxy.pid = pid;
    return pid > 0;
}

// Returns -1 ms when the process is gone, as its stat file then reads as empty.
Millis process_cpu_time(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces; the fields after it are fixed.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return Millis(-1);
    // Skips the bracket and the space behind it, so the first field read is number 3, as the loop
    // counts.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            long ticks = sysconf(_SC_CLK_TCK);
            // Both times are in clock ticks: 7 and 5 ticks at 100 a second make 120 ms.
            return Millis((utime + stime) * 1000 / ticks);
        }
    }
    return Millis(-1);
}

// The limit holds for the whole search and not for each line. Lines passed over are gone from the
// peer, so a caller that needs them must give a transcript, which also receives the line found.
std::string read_line_containing(Peer& peer, const std::string& needle, Millis limit,
                                 std::string* transcript) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return "";
        std::string line = read_line_blocking(peer, left);
        if (line.empty()) return "";
        if (transcript != nullptr) *transcript += line;
        if (line.find(needle) != std::string::npos) return line;
    }
}

Peer irc_register_direct(unsigned port, const std::string& nick, Millis limit) {
    Peer peer = Peer::connect_to(port);
    if (peer.socket < 0) return peer;
    peer.send_all("NICK " + nick + "\r\nUSER " + nick + " 0 * :direct client\r\n");
    // On failure the peer is closed, so its socket is -1 for the caller to test. On success, lines
    // behind the 001 are still unread.
    if (read_line_containing(peer, " 001 " + nick, limit).empty()) peer.close_now();
    return peer;
}

// Relies on a proxy in another process: the blocking waits here would not turn one in this
// process.
bool link_through(unsigned proxy_port, Listener& upstream, ProxiedLink& link,
                  const std::string& nick, Millis limit) {
    link.client = Peer::connect_to(proxy_port);
    if (link.client.socket < 0) return false;
    std::string lines =
        "NICK " + nick + "\nUSER a b c d\nCONN 127.0.0.1 " + std::to_string(upstream.port) + "\n";
    if (!link.client.send_all(lines)) return false;
    link.server = upstream.accept_one(limit);
    if (link.server.socket < 0) return false;
    // The two lines the proxy sends on its own are checked and taken off here, so the next line a
    // test reads from the server is traffic of its own.
    if (read_line_blocking(link.server, limit) != "NICK " + nick + "\n") return false;
    if (read_line_blocking(link.server, limit) != "USER a b c :Relayed by QEL\n") return false;
    // Passes over earlier notices; an empty line means a time-out or a close, and ends the
    // attempt.
    for (;;) {
        std::string line = read_line_blocking(link.client, limit);
        if (line.empty()) return false;
        if (line.find(":Suceeded connection") != std::string::npos) return true;
    }
}

// Depends on nothing but seed and offset, so sender and receiver work out the same stream without
// sharing data. Neighbouring offsets give unrelated bytes, so a lost, doubled or displaced stretch
// shows up near where it happened. The + 1 keeps offset 0 with seed 0 from giving zero throughout.
unsigned char pattern_byte(uint64_t seed, uint64_t offset) {
    uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (seed * 0xC2B2AE3D27D4EB4Full);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<unsigned char>(x >> 56);
}

// Returns how many bytes the kernel took, which is less than total after a stop or a failed
// connection. A different thread may set stop.
uint64_t send_pattern(int socket, uint64_t seed, uint64_t total, const std::atomic<bool>& stop) {
    std::vector<unsigned char> chunk(65536);
    uint64_t sent = 0;
    while (sent < total && !stop) {
        size_t length = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent));
        for (size_t i = 0; i < length; ++i)
            chunk[i] = pattern_byte(seed, sent + i);
        size_t done = 0;
        while (done < length) {
            pollfd entry{socket, POLLOUT, 0};
            // A short time-out, so the stop flag is noticed even while the receiver reads nothing.
            if (poll(&entry, 1, 50) < 0) return sent + done;
            if (stop) return sent + done;
            // Errors and hang-ups go on to send as well, which then fails and ends the loop; a
            // plain time-out only tries again.
            if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
            ssize_t got =
                send(socket, chunk.data() + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) return sent + done;
            done += static_cast<size_t>(got);
        }
        sent += length;
    }
    return sent;
}

// With expect_end it reads until the other side closes, so bytes beyond total are noticed: they
// count as received, and the first of them is a mismatch at offset total. Without it, reading
// stops at exactly total.
PatternCheck receive_pattern(int socket, uint64_t seed, uint64_t total, Millis stall,
                             bool expect_end) {
    PatternCheck check;
    std::vector<unsigned char> chunk(65536);
    while (check.received < total || expect_end) {
        pollfd entry{socket, POLLIN, 0};
        // The stall time limits each wait, so a slow but steady stream may take far longer.
        // Running out of it leaves both closed and reset unset, which tells it from an end of the
        // connection.
        if (poll(&entry, 1, static_cast<int>(stall.count())) <= 0) return check;
        // Only what was asked for, so the rest stays queued for the caller's next step.
        size_t want =
            expect_end
                ? chunk.size()
                : static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - check.received));
        ssize_t got = recv(socket, chunk.data(), want, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got < 0) {
            check.reset = true;
            return check;
        }
        if (got == 0) {
            check.closed = true;
            return check;
        }
        for (ssize_t i = 0; i < got; ++i) {
            // Only the first wrong offset is kept; counting goes on so that received stays true.
            if (check.first_mismatch < 0 &&
                (check.received >= total || chunk[i] != pattern_byte(seed, check.received)))
                check.first_mismatch = static_cast<int64_t>(check.received);
            ++check.received;
        }
    }
    return check;
}

// The line must hold exactly one newline, at its end, because each side reads up to the first one
// and compares the whole.
bool echo_round_trip(ProxiedLink& link, const std::string& line, Millis limit) {
    if (!link.client.send_all(line)) return false;
    std::string upstream_got = read_line_blocking(link.server, limit);
    if (upstream_got != line || !link.server.send_all(upstream_got)) return false;
    return read_line_blocking(link.client, limit) == line;
}

// WNOWAIT leaves an exited child to be reaped by a later wait, so asking does not spoil
// wait_child. With WNOHANG the zeroed si_pid stays 0 while the child runs. A pid that is not a
// child of this process makes waitid fail and counts as not alive.
bool process_alive(int pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

// Returns -1 when the directory cannot be read, for instance because the process has ended, so
// that is not mistaken for a count of 0.
int process_descriptor_count(int pid) {
    std::error_code failed;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", failed), end;
         !failed && it != end; it.increment(failed))
        ++count;
    return failed ? -1 : count;
}

// The expected lines are waited for one by one, and the first that fails to come ends the waiting.
// The quiet time then follows in either case, so that surplus lines turn up in the result.
std::vector<std::string> collect_lines(InProcessProxy& proxy, Peer& peer, size_t count,
                                       Millis quiet) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        std::string line = proxy.next_line(peer);
        if (line.empty()) break;
        lines.push_back(line);
    }
    for (auto& extra : proxy.lines_for(peer, quiet))
        lines.push_back(extra);
    return lines;
}

std::vector<std::string> notice_text_list(InProcessProxy& proxy, Peer& peer,
                                          const std::string& nick, size_t count) {
    std::vector<std::string> texts;
    std::string prefix = ":Qel!system@qel.proxy NOTICE " + nick + " :";
    for (auto& line : collect_lines(proxy, peer, count)) {
        // The extra 1 takes off the newline. A line that is not a notice to this nick is kept,
        // marked with "?", so a comparison fails visibly instead of losing it.
        if (line.rfind(prefix, 0) == 0)
            texts.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
        else
            texts.push_back("?" + line);
    }
    return texts;
}

std::string notice_texts(InProcessProxy& proxy, Peer& peer, const std::string& nick, size_t count) {
    std::string all;
    for (const auto& text : notice_text_list(proxy, peer, nick, count))
        all += text + "\n";
    return all;
}

// Reads up to the last line of the greeting, so the next line a test sees answers its own command.
// It also returns when no line comes any more, without reporting a failure.
Peer register_client(InProcessProxy& proxy, const std::string& nick) {
    Peer peer = proxy.admit_client();
    peer.send_all("NICK " + nick + "\r\nUSER " + nick + " host server :real name\r\n");
    std::string last = notice(nick, "type /quote conn [server] <port> <pass> to connect");
    for (std::string line = proxy.next_line(peer); !line.empty() && line != last;)
        line = proxy.next_line(peer);
    return peer;
}

LinkedClient conn_through(InProcessProxy& proxy, Listener& upstream, const std::string& nick) {
    LinkedClient linked;
    linked.client = register_client(proxy, nick);
    linked.client.send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n");
    // Fetching the two notices also turns the proxy, which is what makes it connect to upstream
    // and write there; the blocking reads below do not turn it.
    proxy.next_line(linked.client); // Making reality through ...
    proxy.next_line(linked.client); // Suceeded connection
    linked.server = upstream.accept_one();
    read_line_blocking(linked.server); // NICK
    read_line_blocking(linked.server); // USER
    // New links are added at the end of the list, so the values left after the last round are
    // those of the link just made.
    for (RelayLink* link = LinkList.next; link != nullptr; link = link->next) {
        linked.client_socket = link_client_socket(link);
        linked.server_socket = link_server_socket(link);
    }
    return linked;
}

// With no random bytes given, the library draws the salt itself, so two calls with one password
// give different hashes. "" means that the prefix or the cost was refused, or that hashing failed.
std::string crypt_hash(const std::string& password, const char* prefix, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    crypt_data data{};
    const char* hashed = crypt_rn(password.c_str(), setting, &data, sizeof data);
    return hashed != nullptr ? hashed : "";
}
