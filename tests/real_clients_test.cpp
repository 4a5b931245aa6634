// SPDX-License-Identifier: MIT
// Real terminal IRC clients, scripted, through the binary to a real IRC server.
// Each client gets its own home and config that name the proxy as its only server.
#include "support/ircv3_server.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs irssi, weechat-headless and irc-framework as child processes against the proxy binary, with
// a local IRC server behind it. A fixture starts the server and then the proxy; the test then
// starts a client, waits for the proxy's notices, has it link in one of the two LinkForm ways and
// waits for the server's welcome. Progress is followed by polling the client's screen, log or
// output, since nothing else tells when a step is done. Results are checked against what a second
// user on the server receives, the proxy's activity log, or the same client's run without the
// proxy.
const char CLIENT_PASSWORD[] = "letmein";
const char IRSSI[] = "/usr/bin/irssi";
const char TMUX[] = "/usr/bin/tmux";
const char WEECHAT[] = "/usr/bin/weechat-headless";

// FAIL and GTEST_SKIP return from the function they stand in, so this belongs directly in a test
// body or SetUp, not in a helper that returns a value. A missing program skips the test on a
// developer's machine but fails it where CI is set.
#define REQUIRE_PROGRAM(path)                                                                      \
    do {                                                                                           \
        if (access(path, X_OK) != 0) {                                                             \
            if (getenv("CI") != nullptr) FAIL() << path << " is required in CI";                   \
            GTEST_SKIP() << path << " not installed (make test installs it)";                      \
        }                                                                                          \
    } while (0)

// Polls without blocking and collects the child once it has ended. On false the child is still
// there, and the caller has to end it.
bool reap(int pid, Millis limit) {
    return wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

// Asks with SIGTERM first and kills after three seconds. Either way the child is waited for, so no
// zombie stays behind.
void end_process(int pid) {
    // A pid of -1 would make kill signal every process it may reach, and 0 the test's own group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!reap(pid, 3000ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Runs a short command to its end, bounded; its output, or "" when it failed.
std::string run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const TempDir& scratch) {
    std::string output = scratch.file("tool.out");
    // The file name is the same for each call, so an earlier command's output must be gone before
    // this one runs.
    unlink(output.c_str());
    int pid = spawn_program(argv, "", env, output);
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000ms);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return "";
    }
    // A failed command and one that prints nothing both give "", so callers can only judge
    // commands that are meant to print.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? read_file(output) : "";
}

// A detached tmux server of its own: one pane of fixed size running one program.
struct TmuxPane {
    // Holds the socket and the output file of each tmux command.
    TempDir dir;
    std::string socket;
    std::vector<std::string> env;
    // Stays -1 until start has read it, which tells the destructor that there is nothing to end.
    int server_pid = -1;
    int pane_pid = -1;

    // The socket of its own keeps these commands away from any tmux the user is running, and the
    // empty configuration keeps that user's settings out.
    std::string tmux(const std::vector<std::string>& words) {
        std::vector<std::string> argv{TMUX, "-S", socket, "-f", "/dev/null"};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_tool(argv, env, dir);
    }

    bool start(const std::vector<std::string>& command, const std::string& home) {
        socket = dir.file("tmux.sock");
        env = {"HOME=" + home, "TMUX", "TMUX_PANE", "TERM=xterm-256color", "LANG=C.UTF-8"};
        // Detached, so no terminal is needed. The width of 200 columns leaves room for long
        // notices.
        std::vector<std::string> words{"new-session", "-d", "-x", "200", "-y", "50"};
        words.insert(words.end(), command.begin(), command.end());
        tmux(words);
        // The first number is the tmux server's pid and the second that of the program in the
        // pane.
        std::string pids = tmux({"display-message", "-p", "#{pid} #{pane_pid}"});
        // If the session did not start, the answer is "" and no number is read, so start returns
        // false.
        if (sscanf(pids.c_str(), "%d %d", &server_pid, &pane_pid) != 2) return false;
        return true;
    }

    // Types the text literally, then Enter.
    void type_line(const std::string& text) {
        // With -l the words are typed as they stand, even if they spell the name of a key. For
        // that reason Enter needs a call of its own.
        tmux({"send-keys", "-t", "0", "-l", text});
        tmux({"send-keys", "-t", "0", "Enter"});
    }

    // The whole pane with its history, wrapped lines joined.
    std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "0"}); }

    // Searches the history as well, so text from an earlier step still matches. Wait for something
    // that only the step in question can show.
    bool wait_screen(const std::string& needle, Millis limit = 10000ms) {
        return wait_until([&] { return screen().find(needle) != std::string::npos; }, limit);
    }

    // The program in the pane is a child of the tmux server, not of this test, so it cannot be
    // waited for with waitpid. Signal 0 only asks whether a pid exists. Whatever is left after
    // three seconds is killed.
    ~TmuxPane() {
        if (server_pid <= 0) return;
        tmux({"kill-server"});
        // Both were started by this test; make sure nothing outlives it.
        if (wait_until([&] { return kill(pane_pid, 0) != 0 && kill(server_pid, 0) != 0; }, 3000ms))
            return;
        if (kill(pane_pid, 0) == 0) kill(pane_pid, SIGKILL);
        if (kill(server_pid, 0) == 0) kill(server_pid, SIGKILL);
    }
};

// How a client links: by typing CONN after registering, or by carrying the server in
// its server password.
enum class LinkForm { typed_conn, pass_carried };

struct Case {
    const char* name;
    LinkForm form;
};
// Test output names the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// TypedConn must stay first: WeechatWaiting is instantiated with CASES[0] alone.
const Case CASES[] = {
    {"TypedConn", LinkForm::typed_conn},
    {"ServerInPassword", LinkForm::pass_carried},
};

// Shared by several suites through aliases, each of which gives its tests their own suite name.
// Members are destroyed in reverse order, so the proxy goes before the server it links to.
class RealClient : public ::testing::TestWithParam<Case> {
  protected:
    IrcServer server;
    ProxyProcess proxy;
    // A user connected to the server directly, who shows what really came out on the far side of
    // the proxy.
    Peer observer;
    TempDir home;

    // An ASSERT that fails here keeps the test body from running, so tests can rely on both
    // processes being up.
    void SetUp() override {
        REQUIRE_IRC_SERVER();
        ASSERT_TRUE(server.start()) << read_file(server.dir.file("ngircd.out"));
        // The port and directory are left as placeholders for ProxyProcess to fill in.
        ASSERT_TRUE(proxy.start(std::string("D {port} 10 ") + CLIENT_PASSWORD +
                                "\nS overseer\nL {dir}/activity.log\nP {dir}/pid.qel\n"));
        ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    }

    std::string irc_port() const { return std::to_string(server.port); }

    // The password the client is configured with.
    std::string server_password() const {
        if (GetParam().form == LinkForm::typed_conn) return CLIENT_PASSWORD;
        return std::string(CLIENT_PASSWORD) + ":127.0.0.1:" + irc_port();
    }

    // Both irssi and WeeChat pass what follows /quote to the server as a raw line.
    std::string conn_command() const { return "/quote conn 127.0.0.1 " + irc_port(); }

    // What the client must show once registered with the proxy.
    std::string first_proxy_notice() const {
        // With the server in the password the proxy links without being asked, so its first notice
        // is about the connection, not an invitation to type one.
        if (GetParam().form == LinkForm::typed_conn)
            return "Level two, lets connect to something real now";
        return "Making reality through 127.0.0.1 port " + irc_port();
    }

    // Puts the watcher into the channel before the client under test is started. A failed ASSERT
    // leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void observe(const std::string& channel) {
        observer = irc_register_direct(server.port, "watcher");
        ASSERT_GE(observer.socket, 0);
        observer.send_all("JOIN " + channel + "\r\n");
        // Numeric 366 ends the list of names, so the watcher has joined by then and cannot miss
        // the client's arrival.
        ASSERT_NE(read_line_containing(observer, " 366 watcher " + channel), "");
    }

    // Reads the log once, without waiting, so call it only after the client has been seen on the
    // server.
    void expect_linked_in_log(const std::string& nick) {
        std::string log = read_file(proxy.dir.file("activity.log"));
        EXPECT_NE(log.find(": Connection from localhost\n"), std::string::npos) << log;
        EXPECT_NE(log.find(": Conn to 127.0.0.1 from " + nick + "@localhost\n"), std::string::npos)
            << log;
    }
};

using Irssi = RealClient;

// irssi in its default settings: it opens with "CAP LS 302" and waits for the answer.
TEST_P(Irssi, RegistersLinksJoinsAndSpeaks) {
    REQUIRE_PROGRAM(IRSSI);
    REQUIRE_PROGRAM(TMUX);
    ASSERT_NO_FATAL_FAILURE(observe("#irssi"));
    // With autoconnect on, irssi connects to the proxy as it starts and nothing has to be typed
    // for it.
    std::string config = "servers = (\n"
                         "  { address = \"127.0.0.1\"; chatnet = \"qel\"; port = \"" +
                         std::to_string(proxy.port) + "\"; password = \"" + server_password() +
                         "\"; autoconnect = \"yes\"; }\n"
                         ");\n"
                         "chatnets = { qel = { type = \"IRC\"; }; };\n"
                         "settings = {\n"
                         "  core = { real_name = \"Irssi User\"; user_name = \"irssi\"; "
                         "nick = \"irssiuser\"; };\n"
                         "};\n";
    std::string irssi_home = home.path + "/irssi";
    mkdir(irssi_home.c_str(), 0700);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // irssi starts.
    std::ofstream(irssi_home + "/config") << config;

    TmuxPane pane;
    ASSERT_TRUE(pane.start({IRSSI, "--home=" + irssi_home}, home.path));
    ASSERT_TRUE(pane.wait_screen(first_proxy_notice())) << pane.screen();
    EXPECT_NE(pane.screen().find("Qel(system@qel.proxy)"), std::string::npos) << pane.screen();
    if (GetParam().form == LinkForm::typed_conn) {
        // This line ends the proxy's greeting. Waiting for it keeps the CONN command from being
        // typed before registration is over.
        ASSERT_TRUE(pane.wait_screen("type /quote conn [server] <port> <pass> to connect"));
        pane.type_line(conn_command());
    }
    ASSERT_TRUE(pane.wait_screen("Suceeded connection")) << pane.screen();
    ASSERT_TRUE(pane.wait_screen("Welcome to the Internet Relay Network irssiuser"))
        << pane.screen();

    pane.type_line("/join #irssi");
    // The watcher sees the client join before anything is said, so the next line has a channel to
    // go to.
    ASSERT_NE(read_line_containing(observer, ":irssiuser!", 10000ms), "") << pane.screen();
    // Text without a slash goes to the active window, which is the channel just joined.
    pane.type_line("hello from irssi");
    std::string heard = read_line_containing(observer, "PRIVMSG #irssi", 10000ms);
    EXPECT_NE(heard.find(":hello from irssi\r\n"), std::string::npos) << heard << pane.screen();
    expect_linked_in_log("irssiuser");
}

INSTANTIATE_TEST_SUITE_P(Forms, Irssi, ::testing::ValuesIn(CASES), case_name);

// TLS both ways: irssi to the proxy's T port and the proxy to ngircd's TLS port, each
// checking the other's certificate against the test CA.
class IrssiOverTls : public ::testing::Test {
  protected:
    // Issues both certificates below, so its one CA file lets each side check the other.
    TestPki pki;
    TlsIrcServer server;
    ProxyProcess proxy;
    unsigned proxy_tls_port = 0;
    Peer observer;
    TempDir home;

    void SetUp() override {
        REQUIRE_IRC_SERVER();
        REQUIRE_PROGRAM(IRSSI);
        REQUIRE_PROGRAM(TMUX);
        ASSERT_TRUE(pki.create()) << pki.error;
        // The first certificate is for the IRC server and the second for the proxy's own TLS
        // listener.
        CertFiles irc_cert = pki.server_cert("irc", {"IP:127.0.0.1"});
        // irssi 1.4.3 matches the host it was given against DNS names and the common
        // name only, never an IP address entry: the address is the common name too.
        CertFiles own = pki.server_cert("127.0.0.1", {"IP:127.0.0.1"});
        ASSERT_FALSE(irc_cert.cert.empty() || own.cert.empty()) << pki.error;
        ASSERT_TRUE(server.start(irc_cert)) << server.error;
        // The {port} placeholder covers the plain listener only, so the TLS port is chosen here,
        // where the test can also tell irssi about it.
        proxy_tls_port = free_port();
        ASSERT_TRUE(proxy.start(std::string("D {port} 10 ") + CLIENT_PASSWORD +
                                "\nS overseer\nL {dir}/activity.log\nP {dir}/pid.qel\nT " +
                                std::to_string(proxy_tls_port) + " " + own.cert + " " + own.key +
                                "\nA " + pki.ca_file + "\n"));
        // The pid file is written once both listeners are open.
        ASSERT_TRUE(wait_until([&] { return !read_file(proxy.dir.file("pid.qel")).empty(); }))
            << proxy.console();
    }
};

TEST_F(IrssiOverTls, ConnectsWithTlsRegistersLinksOverTlsJoinsAndSpeaks) {
    // The watcher uses the server's plain port, so it depends on neither TLS link.
    observer = irc_register_direct(server.plain.port, "watcher");
    ASSERT_GE(observer.socket, 0);
    observer.send_all("JOIN #irssitls\r\n");
    ASSERT_NE(read_line_containing(observer, " 366 watcher #irssitls"), "");
    std::string irssi_home = home.path + "/irssi";
    mkdir(irssi_home.c_str(), 0700);
    // No server is listed: the connection is typed below, because it needs TLS options and a CA
    // file.
    std::ofstream(irssi_home + "/config")
        << "settings = {\n"
           "  core = { real_name = \"Irssi User\"; user_name = \"irssi\"; "
           "nick = \"irssiuser\"; };\n"
           "};\n";

    TmuxPane pane;
    ASSERT_TRUE(pane.start({IRSSI, "--home=" + irssi_home}, home.path));
    // The banner shows that irssi is running and can take the command typed next.
    ASSERT_TRUE(pane.wait_screen("Irssi v1.4")) << pane.screen();
    pane.type_line("/connect -tls -tls_verify -tls_cafile " + pki.ca_file + " 127.0.0.1 " +
                   std::to_string(proxy_tls_port) + " " + CLIENT_PASSWORD);
    ASSERT_TRUE(pane.wait_screen("type /quote conn [server] <port> <pass> to connect"))
        << pane.screen();
    EXPECT_NE(pane.screen().find("Qel(system@qel.proxy)"), std::string::npos) << pane.screen();
    // The plus sign before the port asks the proxy for TLS towards the server.
    pane.type_line("/quote conn 127.0.0.1 +" + std::to_string(server.tls_port));
    ASSERT_TRUE(pane.wait_screen("Suceeded connection")) << pane.screen();
    ASSERT_TRUE(pane.wait_screen("Welcome to the Internet Relay Network irssiuser"))
        << pane.screen();

    pane.type_line("/join #irssitls");
    ASSERT_NE(read_line_containing(observer, ":irssiuser!", 10000ms), "") << pane.screen();
    pane.type_line("hello over tls both ways");
    std::string heard = read_line_containing(observer, "PRIVMSG #irssitls", 10000ms);
    EXPECT_NE(heard.find(":hello over tls both ways\r\n"), std::string::npos)
        << heard << pane.screen();
    // ngircd took the proxy's link as a TLS connection.
    observer.send_all("WHOIS irssiuser\r\n");
    // The server itself says how the client's link arrived, which the proxy's own notices could
    // not prove.
    EXPECT_NE(read_line_containing(observer, " 275 watcher irssiuser :is connected via SSL"), "");

    std::string log = read_file(proxy.dir.file("activity.log"));
    EXPECT_NE(log.find(": Conn to 127.0.0.1 from irssiuser@localhost\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("TLS handshake failed"), std::string::npos) << log;
}

// weechat-headless with only the plugins it needs: irc, a log to read its buffers, and
// the command pipe to type into it.
struct Weechat {
    // A value that end_process ignores, so an object that was never started is destroyed without
    // signalling anyone.
    int pid = -1;
    std::string dir;

    // True means only that the process was created. Whether WeeChat got anywhere has to be seen
    // through wait_log.
    bool start(const std::string& weechat_dir, const std::string& home,
               const std::string& commands) {
        dir = weechat_dir;
        mkdir(dir.c_str(), 0700);
        // The commands given with -r run at start-up, so adding the server and connecting need no
        // typing.
        pid = spawn_program({WEECHAT, "--dir", dir, "-P", "irc,logger,fifo", "-r", commands}, "",
                            {"HOME=" + home, "LANG=C.UTF-8"}, dir + "/console.txt");
        return pid > 0;
    }

    // The file is named after the buffer, so the server has to be added as "qel" in the commands.
    std::string server_log() const { return read_file(dir + "/logs/irc.server.qel.weechatlog"); }

    // Looks through the whole log, so an earlier line with the same text also satisfies it.
    bool wait_log(const std::string& needle, Millis limit = 10000ms) const {
        return wait_until([&] { return server_log().find(needle) != std::string::npos; }, limit);
    }

    // One command as if typed into the server buffer.
    bool type_command(const std::string& command) {
        // WeeChat puts its process id in the pipe's name, so the path is known only after start.
        std::string fifo = dir + "/weechat_fifo_" + std::to_string(pid);
        std::string line = "irc.server.qel *" + command + "\n";
        // Retried because the pipe may not exist yet when the first command is sent.
        return wait_until(
            [&] {
                // Without O_NONBLOCK this would hang while no one has the pipe open for reading;
                // with it, open fails and is tried again.
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) return false;
                // A line this short is written to a pipe whole or not at all, so a retry does not
                // send part of a command twice.
                bool whole = write(fd, line.data(), line.size()) == ssize_t(line.size());
                close(fd);
                return whole;
            },
            5000ms);
    }

    // Also runs when an ASSERT leaves the test early, so a failed run leaves no WeeChat behind.
    ~Weechat() { end_process(pid); }
};

using WeechatClient = RealClient;

TEST_P(WeechatClient, RegistersLinksJoinsAndSpeaks) {
    REQUIRE_PROGRAM(WEECHAT);
    ASSERT_NO_FATAL_FAILURE(observe("#wee"));
    // A flush delay of 0 writes each line to the log at once; otherwise wait_log would be looking
    // at a file that lags behind the buffer. The real name has an underscore because a space would
    // end the option.
    std::string commands = "/set logger.file.flush_delay 0;"
                           "/server add qel 127.0.0.1/" +
                           std::to_string(proxy.port) + " -password=" + server_password() +
                           " -nicks=weeuser -username=wee -realname=Weechat_User;"
                           "/connect qel";
    Weechat client;
    ASSERT_TRUE(client.start(home.path + "/weechat", home.path, commands));
    // The name and host before the text show that the notice is displayed as coming from the
    // proxy, not merely that the words are there.
    ASSERT_TRUE(client.wait_log("Qel (system@qel.proxy): " + first_proxy_notice()))
        << client.server_log() << read_file(client.dir + "/console.txt");
    if (GetParam().form == LinkForm::typed_conn) {
        ASSERT_TRUE(client.wait_log("type /quote conn [server] <port> <pass> to connect"));
        ASSERT_TRUE(client.type_command(conn_command()));
    }
    ASSERT_TRUE(client.wait_log("Qel (system@qel.proxy): Suceeded connection"))
        << client.server_log();
    ASSERT_TRUE(client.wait_log("Welcome to the Internet Relay Network weeuser"))
        << client.server_log();

    ASSERT_TRUE(client.type_command("/join #wee"));
    // The join is confirmed by the watcher first, so the message that follows cannot reach the
    // channel before the client does.
    ASSERT_NE(read_line_containing(observer, ":weeuser!", 10000ms), "") << client.server_log();
    ASSERT_TRUE(client.type_command("/msg #wee hello from weechat"));
    std::string heard = read_line_containing(observer, "PRIVMSG #wee", 10000ms);
    EXPECT_NE(heard.find(":hello from weechat\r\n"), std::string::npos)
        << heard << client.server_log();
    expect_linked_in_log("weeuser");
}

INSTANTIATE_TEST_SUITE_P(Forms, WeechatClient, ::testing::ValuesIn(CASES), case_name);

} // namespace

namespace {

using WeechatWaiting = RealClient;

// WeeChat drops a server that sends no 001 within irc.server.NAME.connection_timeout
// (60 s by default). Raised, it waits at the proxy past that default on its first
// connection, then links.
TEST_P(WeechatWaiting, StaysUnlinkedPastItsDefaultTimeoutWithTheSettingRaisedThenLinks) {
    REQUIRE_PROGRAM(WEECHAT);
    std::string commands = "/set logger.file.flush_delay 0;"
                           "/server add qel 127.0.0.1/" +
                           std::to_string(proxy.port) + " -password=" + server_password() +
                           " -nicks=weeuser -username=wee -realname=Weechat_User;"
                           "/set irc.server.qel.connection_timeout 3600;"
                           "/connect qel";
    Weechat client;
    ASSERT_TRUE(client.start(home.path + "/weechat", home.path, commands));
    ASSERT_TRUE(client.wait_log("type /quote conn [server] <port> <pass> to connect"))
        << client.server_log() << read_file(client.dir + "/console.txt");

    // The proxy logs every connection, its start-up probe's included: a reconnection
    // would add one.
    std::string log_path = proxy.dir.file("activity.log");
    // Counted only once the client has been greeted, so its own first connection is already
    // included.
    size_t connections = count_of(read_file(log_path), ": Connection from ");
    // Either sign counts as a drop: the client saying so, or one more connection in the proxy's
    // log from a client that came back.
    auto dropped = [&] {
        return client.server_log().find("connection timeout") != std::string::npos ||
               count_of(read_file(log_path), ": Connection from ") > connections;
    };
    // Passing means waiting out the full 65 seconds, five more than the default timeout of 60.
    EXPECT_FALSE(wait_until(dropped, 65000ms)) << client.server_log();

    ASSERT_TRUE(client.type_command(conn_command()));
    ASSERT_TRUE(client.wait_log("Welcome to the Internet Relay Network weeuser"))
        << client.server_log();
    // Counted again after linking, so the welcome is known to have come over the first connection.
    EXPECT_EQ(count_of(read_file(log_path), ": Connection from "), connections)
        << read_file(log_path);
    expect_linked_in_log("weeuser");
}

// Only the typed form waits at the proxy. With the server in the password the link is made at once
// and there is nothing to outlast.
INSTANTIATE_TEST_SUITE_P(Forms, WeechatWaiting, ::testing::Values(CASES[0]), case_name);

} // namespace

namespace {

// Differs from the proxy's password, so finding it in a log can only mean that the account's
// secret got there.
const char ACCOUNT_PASSWORD[] = "sesame-secret";

// The same clients set up for SASL PLAIN, through the proxy to inspircd with atheme.
class SaslClient : public ::testing::TestWithParam<Case> {
  protected:
    Ircv3Server server;
    ProxyProcess proxy;
    TempDir home;

    void SetUp() override {
        REQUIRE_IRCV3_SERVER();
        // The helper contains assertions of its own, which would otherwise end the helper but not
        // SetUp.
        ASSERT_NO_FATAL_FAILURE(
            start_before_ircv3(server, proxy, CLIENT_PASSWORD, "alice", ACCOUNT_PASSWORD));
    }

    bool typed() const { return GetParam().form == LinkForm::typed_conn; }
    std::string irc_port() const { return std::to_string(server.port); }
    std::string server_password() const {
        if (typed()) return CLIENT_PASSWORD;
        return std::string(CLIENT_PASSWORD) + ":127.0.0.1:" + irc_port();
    }

    // Checks both places where the proxy writes text, the activity log and its console. Call it
    // last, when the login is over.
    void expect_no_secret() {
        std::string log = read_file(proxy.dir.file("activity.log"));
        EXPECT_EQ(log.find(ACCOUNT_PASSWORD), std::string::npos) << log;
        EXPECT_EQ(proxy.console().find(ACCOUNT_PASSWORD), std::string::npos);
    }
};

using IrssiSasl = SaslClient;

TEST_P(IrssiSasl, LogsInAndGetsTheServersCapabilities) {
    REQUIRE_PROGRAM(IRSSI);
    REQUIRE_PROGRAM(TMUX);
    std::string irssi_home = home.path + "/irssi";
    mkdir(irssi_home.c_str(), 0700);
    // Here the SASL settings belong to the network and not to the server entry, so the entry must
    // name that network for them to apply.
    std::ofstream(irssi_home + "/config")
        << "servers = (\n  { address = \"127.0.0.1\"; chatnet = \"qel\"; port = \"" << proxy.port
        << "\"; password = \"" << server_password()
        << "\"; autoconnect = \"yes\"; }\n);\n"
           "chatnets = { qel = { type = \"IRC\"; sasl_mechanism = \"PLAIN\"; "
           "sasl_username = \"alice\"; sasl_password = \""
        << ACCOUNT_PASSWORD
        << "\"; }; };\n"
           "settings = {\n  core = { real_name = \"Irssi User\"; user_name = \"irssi\"; "
           "nick = \"alice\"; };\n};\n";
    TmuxPane pane;
    ASSERT_TRUE(pane.start({IRSSI, "--home=" + irssi_home}, home.path));
    if (typed()) {
        ASSERT_TRUE(pane.wait_screen("type /quote conn [server] <port> <pass> to connect"))
            << pane.screen();
        pane.type_line("/quote conn 127.0.0.1 " + irc_port());
    }
    // The login must be seen, not just the welcome, since a client whose SASL attempt failed may
    // still register.
    ASSERT_TRUE(pane.wait_screen("You are now logged in as alice", 20000ms)) << pane.screen();
    ASSERT_TRUE(pane.wait_screen("Welcome to the", 20000ms)) << pane.screen();
    // Asks the server for the capabilities in force, so the names found below are not just those
    // that were offered.
    pane.type_line("/cap list");
    ASSERT_TRUE(pane.wait_screen("server-time")) << pane.screen();
    EXPECT_NE(pane.screen().find("message-tags"), std::string::npos) << pane.screen();
    expect_no_secret();
}

INSTANTIATE_TEST_SUITE_P(Forms, IrssiSasl, ::testing::ValuesIn(CASES), case_name);

using WeechatSasl = SaslClient;

TEST_P(WeechatSasl, LogsInAndGetsTheServersCapabilities) {
    REQUIRE_PROGRAM(WEECHAT);
    std::string commands = "/set logger.file.flush_delay 0;"
                           "/server add qel 127.0.0.1/" +
                           std::to_string(proxy.port) + " -password=" + server_password() +
                           " -nicks=alice -username=wee -realname=Weechat_User"
                           " -sasl_mechanism=plain -sasl_username=alice -sasl_password=" +
                           ACCOUNT_PASSWORD + ";/connect qel";
    Weechat client;
    ASSERT_TRUE(client.start(home.path + "/weechat", home.path, commands));
    if (typed()) {
        ASSERT_TRUE(client.wait_log("type /quote conn [server] <port> <pass> to connect"))
            << client.server_log() << read_file(client.dir + "/console.txt");
        ASSERT_TRUE(client.type_command("/quote conn 127.0.0.1 " + irc_port()));
    }
    ASSERT_TRUE(client.wait_log("You are now logged in as alice", 20000ms)) << client.server_log();
    ASSERT_TRUE(client.wait_log("Welcome to the", 20000ms)) << client.server_log();
    // Makes WeeChat print the capabilities into its server buffer, where the log picks them up.
    ASSERT_TRUE(client.type_command("/cap"));
    ASSERT_TRUE(client.wait_log("server-time")) << client.server_log();
    EXPECT_NE(client.server_log().find("message-tags"), std::string::npos) << client.server_log();
    expect_no_secret();
}

INSTANTIATE_TEST_SUITE_P(Forms, WeechatSasl, ::testing::ValuesIn(CASES), case_name);

} // namespace

namespace {

// The capabilities a client ends with, in order, from a line that lists them
// ("... LIST :a b c", or irc-framework's "caps: a b c"); empty when none is found.
std::string cap_words_after(const std::string& text, const std::string& marker) {
    // Takes the last match, so that a later list replaces an earlier one in the same output.
    size_t at = text.rfind(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    // If no line end follows, the count becomes larger than what is left and substr stops at the
    // end of the text.
    std::string list = text.substr(at, text.find_first_of("\r\n", at) - at);
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise never be stored. Double spaces
    // give no empty words: " b  a" becomes "a b".
    for (char c : list + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    // Sorted because two runs may list the same capabilities in a different order and are compared
    // as strings.
    std::sort(words.begin(), words.end());
    std::string sorted;
    for (const std::string& each : words)
        sorted += (sorted.empty() ? "" : " ") + each;
    return sorted;
}

// irssi with SASL set on its network, directly to the server or through the proxy;
// its capability list read with CAP LIST once linked, from its raw log.
struct IrssiSaslRun {
    // Declared before the pane so that it is destroyed after it: irssi has ended by the time its
    // home goes away.
    TempDir home;
    TmuxPane pane;

    // The list, or "" with the screen in `why` when it did not get that far.
    std::string capabilities(unsigned port, const std::string& password, const std::string& conn,
                             std::string* why) {
        std::string irssi_home = home.path + "/irssi";
        mkdir(irssi_home.c_str(), 0700);
        std::ofstream(irssi_home + "/config")
            << "servers = (\n  { address = \"127.0.0.1\"; chatnet = \"qel\"; port = \"" << port
            << "\"; password = \"" << password
            << "\"; autoconnect = \"yes\"; }\n);\n"
               "chatnets = { qel = { type = \"IRC\"; sasl_mechanism = \"PLAIN\"; "
               "sasl_username = \"alice\"; sasl_password = \"sesame-secret\"; }; };\n"
               "settings = {\n  core = { real_name = \"Irssi User\"; user_name = \"irssi\"; "
               "nick = \"alice\"; };\n};\n";
        if (!pane.start({IRSSI, "--home=" + irssi_home}, home.path)) return "";
        // An empty conn means that nothing has to be typed: either the client is on the server
        // directly or its password names the server.
        if (!conn.empty()) {
            if (!pane.wait_screen("type /quote conn [server] <port> <pass> to connect")) {
                *why = pane.screen();
                return "";
            }
            pane.type_line(conn);
        }
        // Both the direct and the proxied run end up at this text from the IRC server, so one
        // check serves for both.
        if (!pane.wait_screen("Welcome to the", 20000ms)) {
            *why = pane.screen();
            return "";
        }
        std::string raw = home.file("raw.log");
        // The raw log has to be open before the question is sent, or the answer would not be in
        // it. It holds the line as received, free of the screen's layout.
        pane.type_line("/rawlog open " + raw);
        pane.type_line("/quote CAP LIST");
        // The marker contains the nick, so it matches only the reply addressed to this client and
        // not the command that was typed.
        if (!wait_until(
                [&] { return read_file(raw).find(" CAP alice LIST :") != std::string::npos; },
                10000ms)) {
            *why = pane.screen() + read_file(raw);
            return "";
        }
        return cap_words_after(read_file(raw), " CAP alice LIST :");
    }
};

using IrssiCapabilities = SaslClient;

// irssi asks for capabilities only from the LS it gets before registering: through
// the proxy it must end with what it has directly, to the same server.
TEST_P(IrssiCapabilities, EndsWithTheListItHasDirectly) {
    REQUIRE_PROGRAM(IRSSI);
    REQUIRE_PROGRAM(TMUX);
    std::string why;
    std::string directly;
    {
        // The inner block ends this irssi before the proxied one starts, so that the nick alice is
        // free again.
        IrssiSaslRun direct;
        directly = direct.capabilities(server.port, "", "", &why);
    }
    // Without this check two runs that both failed would compare equal as empty strings.
    ASSERT_NE(directly, "") << why;
    EXPECT_NE(directly.find("away-notify"), std::string::npos) << directly;
    IrssiSaslRun proxied;
    // The same steps with the proxy's port and password; the CONN line is given only in the typed
    // form.
    std::string through = proxied.capabilities(
        proxy.port, server_password(), typed() ? "/quote conn 127.0.0.1 " + irc_port() : "", &why);
    EXPECT_EQ(through, directly) << why;
    expect_no_secret();
}

INSTANTIATE_TEST_SUITE_P(Forms, IrssiCapabilities, ::testing::ValuesIn(CASES), case_name);

// irc-framework 4.14 (the library behind Kiwi IRC and The Lounge), installed from
// the npm registry by make test into tests/irc-framework, run by node.
const char NODE[] = "/usr/bin/node";
#ifndef QEL_IRC_FRAMEWORK_DIR
// Used only when the build has not named another directory.
#define QEL_IRC_FRAMEWORK_DIR QEL_SOURCE_DIR "/tests/irc-framework"
#endif
const std::string IRC_FRAMEWORK = QEL_IRC_FRAMEWORK_DIR;

// Needs both node and the installed package. Like REQUIRE_PROGRAM it returns from the function it
// is used in.
#define REQUIRE_IRC_FRAMEWORK()                                                                    \
    do {                                                                                           \
        REQUIRE_PROGRAM(NODE);                                                                     \
        if (access((IRC_FRAMEWORK + "/node_modules/irc-framework").c_str(), F_OK) != 0) {          \
            if (getenv("CI") != nullptr) FAIL() << "irc-framework is required in CI";              \
            GTEST_SKIP() << "irc-framework not installed (make test installs it)";                 \
        }                                                                                          \
    } while (0)

// One run of the client to its end: what it printed, raw lines and events.
std::string run_irc_framework(const TempDir& dir, const std::vector<std::string>& settings) {
    std::string output = dir.file("irc-framework.out");
    std::vector<std::string> env = settings;
    // The limit given to the script is shorter than the 40 seconds waited below.
    env.push_back("IRC_LIMIT_MS=30000");
    int pid = spawn_program({NODE, IRC_FRAMEWORK + "/client.js"}, "", env, output);
    if (pid <= 0) return "";
    // A client that has not ended is killed, but its output is still returned, so a failure
    // message shows how far it got.
    if (wait_child(pid, 40000ms) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return read_file(output);
}

// A relay between the proxy and the server that keeps what the proxy sends, so that
// a test can say what the server was given.
struct RecordingTap {
    // Already has its port when the object exists, so a test can hand out the address after start
    // without waiting for the thread.
    Listener listener;
    unsigned target = 0;
    // Set by the destructor's thread and read by the relay, hence atomic.
    std::atomic<bool> stop{false};
    // Guards to_server, which the relay appends to while a test may be reading it.
    std::mutex lock;
    std::string to_server;
    std::thread relay;

    void start(unsigned server_port) {
        // Written before the thread exists, so the relay sees it without taking the lock.
        target = server_port;
        relay = std::thread([this] { run(); });
    }

    // Serves a single connection and ends when either side closes. If nobody connects within 30
    // seconds it gives up.
    void run() {
        Peer upstream_side = listener.accept_one(30000ms);
        if (upstream_side.socket < 0) return;
        Peer server = Peer::connect_to(target);
        if (server.socket < 0) return;
        while (!stop) {
            // Only noted here and acted on at the end of the pass, so that bytes received just
            // before a close are still passed on.
            bool open = upstream_side.poll_input() && server.poll_input();
            if (!upstream_side.pending.empty()) {
                std::lock_guard<std::mutex> hold(lock);
                // Recorded before being forwarded, so whatever the server has received from the
                // relay is also in the record.
                to_server += upstream_side.pending;
                server.send_all(upstream_side.pending);
                upstream_side.pending.clear();
            }
            if (!server.pending.empty()) {
                upstream_side.send_all(server.pending);
                server.pending.clear();
            }
            if (!open) return;
            std::this_thread::sleep_for(2ms);
        }
    }

    std::string sent() {
        // Returns a copy made under the lock, which stays valid while the relay goes on.
        std::lock_guard<std::mutex> hold(lock);
        return to_server;
    }

    // The thread must be joined before the members it uses are destroyed, and destroying a running
    // std::thread would end the program. The join can last as long as the accept if no one ever
    // connected.
    ~RecordingTap() {
        stop = true;
        if (relay.joinable()) relay.join();
    }
};

using IrcFrameworkSasl = SaslClient;

TEST_P(IrcFrameworkSasl, LogsInAndEndsWithTheCapabilitiesItHasDirectly) {
    REQUIRE_IRC_FRAMEWORK();
    // A directory for each run, because both write an output file of the same name.
    TempDir direct_dir, proxied_dir;
    // The direct run gets no server password and no CONN line; the account settings are the same
    // as through the proxy.
    std::string direct = run_irc_framework(
        direct_dir, {"IRC_PORT=" + irc_port(), "IRC_NICK=alice", "IRC_ACCOUNT=alice",
                     std::string("IRC_ACCOUNT_PASSWORD=") + ACCOUNT_PASSWORD});
    std::string directly = cap_words_after(direct, "caps: ");
    ASSERT_NE(directly, "") << direct;
    EXPECT_NE(directly.find("account-tag"), std::string::npos) << directly;
    std::vector<std::string> settings = {"IRC_PORT=" + std::to_string(proxy.port), "IRC_NICK=alice",
                                         "IRC_PASSWORD=" + server_password(), "IRC_ACCOUNT=alice",
                                         std::string("IRC_ACCOUNT_PASSWORD=") + ACCOUNT_PASSWORD};
    // Only the typed form needs a line to send after registering with the proxy.
    if (typed()) settings.push_back("IRC_CONN=CONN 127.0.0.1 " + irc_port());
    std::string proxied = run_irc_framework(proxied_dir, settings);
    EXPECT_NE(proxied.find("event: loggedin alice"), std::string::npos) << proxied;
    EXPECT_EQ(cap_words_after(proxied, "caps: "), directly) << proxied;
    expect_no_secret();
}

INSTANTIATE_TEST_SUITE_P(Forms, IrcFrameworkSasl, ::testing::ValuesIn(CASES), case_name);

using IrcFrameworkFallback = SaslClient;

// Without an account, irc-framework tries SASL PLAIN with its nick and its server
// password, which through the proxy is the PASS: the proxy refuses it at once, the
// client registers without SASL and links, and the server never sees the password.
TEST_P(IrcFrameworkFallback, LinksAndThePassNeverReachesTheServer) {
    REQUIRE_IRC_FRAMEWORK();
    RecordingTap tap;
    tap.start(server.port);
    std::string tap_port = std::to_string(tap.listener.port);
    // Built here and not taken from server_password(), because the link has to go to the tap's
    // port and not straight to the server's.
    std::string password = typed() ? std::string(CLIENT_PASSWORD)
                                   : std::string(CLIENT_PASSWORD) + ":127.0.0.1:" + tap_port;
    // No account is given, which is what makes the library fall back to the nick and the server
    // password.
    std::vector<std::string> settings = {"IRC_PORT=" + std::to_string(proxy.port),
                                         "IRC_NICK=kiwiuser", "IRC_PASSWORD=" + password};
    if (typed()) settings.push_back("IRC_CONN=CONN 127.0.0.1 " + tap_port);
    TempDir dir;
    std::string run = run_irc_framework(dir, settings);
    EXPECT_NE(run.find("< :qel.proxy 904 kiwiuser :SASL authentication failed"), std::string::npos)
        << run;
    EXPECT_NE(run.find("event: registered"), std::string::npos) << run;
    EXPECT_NE(run.find(" 001 kiwiuser "), std::string::npos) << run;
    std::string sent = tap.sent();
    // Shows that the tap saw the registration. Without it, the two absences checked next would
    // also hold for an empty record.
    EXPECT_NE(sent.find("NICK kiwiuser"), std::string::npos) << sent;
    EXPECT_EQ(sent.find(CLIENT_PASSWORD), std::string::npos) << sent;
    EXPECT_EQ(sent.find("AUTHENTICATE"), std::string::npos) << sent;
}

INSTANTIATE_TEST_SUITE_P(Forms, IrcFrameworkFallback, ::testing::ValuesIn(CASES), case_name);

} // namespace

namespace {

// WeeChat set up for SASL, directly or through the proxy; its list read with CAP
// LIST once linked, as its server buffer shows it.
std::string weechat_capabilities(const TempDir& home, unsigned port, const std::string& password,
                                 const std::string& conn, std::string* why) {
    // The password option is left out altogether when there is none, as in the direct run.
    std::string commands = "/set logger.file.flush_delay 0;/server add qel 127.0.0.1/" +
                           std::to_string(port) +
                           (password.empty() ? "" : " -password=" + password) +
                           " -nicks=alice -username=wee -realname=Weechat_User"
                           " -sasl_mechanism=plain -sasl_username=alice -sasl_password=" +
                           ACCOUNT_PASSWORD + ";/connect qel";
    Weechat client;
    if (!client.start(home.path + "/weechat", home.path, commands)) return "";
    if (!conn.empty()) {
        if (!client.wait_log("type /quote conn [server] <port> <pass> to connect")) {
            *why = client.server_log();
            return "";
        }
        client.type_command(conn);
    }
    if (!client.wait_log("Welcome to the", 20000ms)) {
        *why = client.server_log();
        return "";
    }
    // Capabilities taken after the welcome are acknowledged by then.
    client.type_command("/quote PING :settled");
    // The reply carries the word back, so everything the server sent before it is in the log by
    // then. The result is not checked: if the word never shows, the wait runs out and the list is
    // asked for anyway.
    client.wait_log("settled");
    client.type_command("/quote CAP LIST");
    // WeeChat's own wording for the answer to CAP LIST, so the raw reply is never parsed here.
    const std::string marker = "client capability, currently enabled: ";
    if (!client.wait_log(marker)) {
        *why = client.server_log();
        return "";
    }
    return cap_words_after(client.server_log(), marker);
}

using WeechatCapabilities = SaslClient;

TEST_P(WeechatCapabilities, EndsWithTheListItHasDirectly) {
    REQUIRE_PROGRAM(WEECHAT);
    std::string why;
    std::string directly;
    {
        // The client inside the helper is ended when the helper returns, which frees the nick for
        // the second run.
        TempDir direct_home;
        directly = weechat_capabilities(direct_home, server.port, "", "", &why);
    }
    ASSERT_NE(directly, "") << why;
    EXPECT_NE(directly.find("message-tags"), std::string::npos) << directly;
    TempDir proxied_home;
    // A home of its own again, so this run cannot find its marker in the log that the direct one
    // left.
    std::string through =
        weechat_capabilities(proxied_home, proxy.port, server_password(),
                             typed() ? "/quote conn 127.0.0.1 " + irc_port() : "", &why);
    EXPECT_EQ(through, directly) << why;
    expect_no_secret();
}

INSTANTIATE_TEST_SUITE_P(Forms, WeechatCapabilities, ::testing::ValuesIn(CASES), case_name);

} // namespace
