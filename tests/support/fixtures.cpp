#include "support/fixtures.h"

#include "core/event_loop.h"
#include "core/lists.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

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

unsigned free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback("127.0.0.1", 0);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    unsigned port = net_local_port(fd);
    close(fd);
    return port;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/qel-test-XXXXXX";
    path = mkdtemp(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string target = file(name);
    std::ofstream(target, std::ios::binary) << content;
    return target;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool socket_is_open(int socket) { return fcntl(socket, F_GETFD) != -1; }

Peer::Peer(Peer&& other) noexcept
    : socket(other.socket), pending(std::move(other.pending)), closed(other.closed) {
    other.socket = -1;
}

Peer& Peer::operator=(Peer&& other) noexcept {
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

Peer Peer::connect_to(unsigned port, const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in remote = loopback(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) {
        close(fd);
        return Peer();
    }
    return Peer(fd);
}

bool Peer::send_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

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

void Peer::reset_now() {
    if (socket < 0) return;
    linger hard{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_now();
}

Listener::Listener(const char* address) {
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local = loopback(address, 0);
    bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    listen(socket, 64);
    port = net_local_port(socket);
}

Listener::~Listener() {
    if (socket >= 0) close(socket);
}

Peer Listener::accept_one(Millis limit) {
    pollfd entry{socket, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return Peer();
    return Peer(accept(socket, nullptr, nullptr));
}

std::string read_line_blocking(Peer& peer, Millis limit) {
    wait_until([&] { return !peer.poll_input() || peer.has_line(); }, limit);
    return peer.take_line();
}

bool wait_closed_blocking(Peer& peer, Millis limit) {
    return wait_until([&] { return !peer.poll_input(); }, limit);
}

static bool has_key(const std::vector<std::string>& lines, char key) {
    for (const auto& line : lines)
        if (!line.empty() && (line[0] == key || line[0] == char(key + 32))) return true;
    return false;
}

InProcessProxy::InProcessProxy(const std::vector<std::string>& lines) {
    set_config_defaults(&config);
    std::vector<std::string> all = lines;
    if (!has_key(all, 'D')) all.push_back("D 0 0");
    if (!has_key(all, 'S')) all.push_back("S supersecret");
    std::string text = "L " + log_path() + "\n";
    for (const auto& line : all) text += line + "\n";
    std::string path = dir.write("qel.cfg", text);
    if (read_config(path.c_str(), &config) != 0) ADD_FAILURE_AT(__FILE__, __LINE__);
    config.daemon_port = 0;
    if (open_listener(&config) != 0) ADD_FAILURE_AT(__FILE__, __LINE__);
    port = net_local_port(listener_socket);
    proxy_config = &config;
}

InProcessProxy::~InProcessProxy() {
    free_all_connections();
    net_close(listener_socket);
    listener_socket = NO_SOCKET;
    proxy_config = nullptr;
    if (config.log_stream != nullptr) fclose(config.log_stream);
    for (VhostEntry* entry = config.vhosts.next; entry != nullptr;) {
        VhostEntry* next = entry->next;
        free(entry);
        entry = next;
    }
}

int InProcessProxy::turn(Millis limit) { return run_turn(static_cast<int>(limit.count())); }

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

std::vector<std::string> InProcessProxy::lines_for(Peer& peer, Millis quiet) {
    auto deadline = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < deadline) {
        turn(5ms);
        peer.poll_input();
    }
    std::vector<std::string> lines;
    while (peer.has_line()) lines.push_back(peer.take_line());
    return lines;
}

Peer InProcessProxy::connect_client() { return Peer::connect_to(port); }

Peer InProcessProxy::admit_client() {
    unsigned before = count_users(ClientList.next, LinkList.next);
    Peer peer = connect_client();
    pump_until([&] { return count_users(ClientList.next, LinkList.next) > before; });
    return peer;
}

std::string InProcessProxy::log_text() const { return read_file(log_path()); }

std::string InProcessProxy::notice(const std::string& nick, const std::string& text) const {
    return ":Qel!system@qel.proxy NOTICE " + nick + " :" + text + "\n";
}

static std::vector<char*> as_argv(std::vector<std::string>& items) {
    std::vector<char*> result;
    for (auto& item : items) result.push_back(item.data());
    result.push_back(nullptr);
    return result;
}

static int spawn(std::vector<std::string> argv, const std::string& cwd,
                 const std::vector<std::string>& env, const std::string& output_path) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    for (const auto& item : env) {
        size_t equals = item.find('=');
        if (equals == std::string::npos)
            unsetenv(item.c_str());
        else
            setenv(item.substr(0, equals).c_str(), item.substr(equals + 1).c_str(), 1);
    }
    auto args = as_argv(argv);
    execv(args[0], args.data());
    _exit(127);
}

static int wait_child(int pid, Millis limit) {
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run_binary(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env, Millis limit) {
    TempDir scratch;
    std::string output = scratch.file("console.txt");
    std::vector<std::string> argv{QEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    int pid = spawn(argv, cwd, env, output);
    RunResult result;
    result.status = wait_child(pid, limit);
    if (result.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    result.output = read_file(output);
    return result;
}

bool ProxyProcess::start(const std::string& config_text, const std::vector<std::string>& extra_env,
                         const std::vector<std::string>& args) {
    port = free_port();
    std::string text = config_text;
    for (size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(port));
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path);
    config_path = dir.write("qel.cfg", text);
    std::vector<std::string> argv{QEL_BINARY};
    if (args.empty())
        argv.push_back(config_path);
    else
        argv.insert(argv.end(), args.begin(), args.end());
    pid = spawn(argv, dir.path, extra_env, dir.file("console.txt"));
    return pid > 0;
}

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

int ProxyProcess::wait_exit(Millis limit) {
    int status = wait_child(pid, limit);
    if (status != -1) pid = -1;
    return status;
}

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
                         "Listen = 127.0.0.1\n"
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
                         "DNS = no\n"
                         "Ident = no\n"
                         "PAM = no\n"
                         "RequireAuthPing = no\n";
    std::string path = dir.write("ngircd.conf", config);
    // ngircd drops root for nobody, who must still write its pid file here.
    chmod(dir.path.c_str(), 0777);
    pid = spawn({NGIRCD_PATH, "--nodaemon", "--config", path}, dir.path, {},
                dir.file("ngircd.out"));
    return wait_until([&] { return Peer::connect_to(port).socket >= 0; }, 10000ms);
}

void IrcServer::stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_child(pid, 3000ms) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

IrcServer::~IrcServer() { stop(); }
