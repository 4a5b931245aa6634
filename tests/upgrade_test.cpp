// SPDX-License-Identifier: MIT
// SIGUSR2 to the binary: the file it was started from (a copy in the test's own
// directory, which the test replaces) checks the config and the handover format,
// then takes over every plain connection in the same process. A refusal changes
// nothing; TLS connections are closed after the notice.
#include "support/fixtures.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string CONFIG = "D {port} 0\nS boss\nL {dir}/act.log\nP {dir}/qel.pid\n";
const std::string NOTICE_PREFIX = ":Qel!system@qel.proxy NOTICE ";

// The proxy started from its own copy of the binary, and what the test makes of
// that file before it signals.
struct Upgradable {
    ProxyProcess proxy;
    std::string binary;

    bool start(const std::string& config = CONFIG) {
        setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
        binary = proxy.dir.file("qel");
        if (!install(read_file(QEL_BINARY))) return false;
        LaunchOptions options;
        options.command = {binary};
        if (!start_proxy_with(proxy, config, options) || !proxy.wait_listening(10000ms))
            return false;
        // The probe of wait_listening is a client too.
        return wait_until([&] { return log_count("Connection from") >= 1; });
    }
    // Until the log has named this many more clients than the probe.
    bool admitted(size_t count) {
        return wait_until([&] { return log_count("Connection from") >= count + 1; });
    }
    // A file running as the proxy cannot be written: the new one is moved over it,
    // as a package upgrade does.
    bool install(const std::string& content) {
        std::string staged = proxy.dir.write("qel.new", content);
        return chmod(staged.c_str(), 0755) == 0 && rename(staged.c_str(), binary.c_str()) == 0;
    }
    // A shell script in place of the binary: it answers as given, else runs the real one.
    bool install_script(const std::string& body) {
        return install("#!/bin/sh\n" + body + "\nexec " + QEL_BINARY + " \"$@\"\n");
    }
    std::string log() const { return read_file(proxy.dir.file("act.log")); }
    size_t log_count(const std::string& needle) const {
        std::string text = log();
        size_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    }
    // Signals and waits until the log has one more line with the outcome's prefix.
    bool upgrade(const std::string& outcome = "QEL upgraded", Millis limit = 20000ms) {
        size_t before = log_count(outcome);
        if (proxy.pid <= 0 || kill(proxy.pid, SIGUSR2) != 0) return false;
        return wait_until([&] { return log_count(outcome) > before; }, limit);
    }
};

std::string numbered(const std::string& side, int link, int number) {
    return side + " " + std::to_string(link) + " " + std::to_string(number) + "\r\n";
}

// Each side of each link sends lines first to last; every one must arrive in order.
void send_lines(std::vector<ProxiedLink>& links, int first, int last) {
    for (int n = first; n < last; ++n)
        for (size_t i = 0; i < links.size(); ++i) {
            ASSERT_TRUE(links[i].client.send_all(numbered("up", static_cast<int>(i), n)));
            ASSERT_TRUE(links[i].server.send_all(numbered("down", static_cast<int>(i), n)));
        }
}

void expect_lines(std::vector<ProxiedLink>& links, int first, int last) {
    for (size_t i = 0; i < links.size(); ++i)
        for (int n = first; n < last; ++n) {
            ASSERT_EQ(read_line_blocking(links[i].server), numbered("up", static_cast<int>(i), n));
            ASSERT_EQ(read_line_blocking(links[i].client),
                      numbered("down", static_cast<int>(i), n));
        }
}

// A supervisor registered on the proxy.
Peer supervisor(unsigned port) {
    Peer boss = Peer::connect_to(port);
    boss.send_all("NICK boss\r\nUSER a b c d\r\nMAIN boss\r\n");
    read_line_containing(boss, "Welcome Supervisor!!");
    return boss;
}

std::vector<std::string> bwho(Peer& boss, size_t links) {
    boss.send_all("BWHO\r\n");
    std::vector<std::string> lines;
    while (lines.size() < links) {
        std::string line = read_line_blocking(boss);
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

TEST(Upgrade, ADozenLinksKeepEveryLineInOrderTheSamePidAndBwho) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    Listener upstream;
    std::vector<ProxiedLink> links(12);
    for (size_t i = 0; i < links.size(); ++i)
        ASSERT_TRUE(link_through(up.proxy.port, upstream, links[i], "u" + std::to_string(i)));
    Peer boss = supervisor(up.proxy.port);
    std::vector<std::string> before = bwho(boss, links.size());
    ASSERT_EQ(before.size(), links.size());
    int pid = up.proxy.pid;

    ASSERT_NO_FATAL_FAILURE(send_lines(links, 0, 50));
    ASSERT_TRUE(up.install(read_file(QEL_BINARY)));
    ASSERT_EQ(kill(pid, SIGUSR2), 0);
    // Lines sent while the checks run and across the exec.
    ASSERT_NO_FATAL_FAILURE(send_lines(links, 50, 100));
    ASSERT_TRUE(wait_until([&] { return up.log_count("QEL upgraded") == 1; }, 20000ms)) << up.log();
    ASSERT_NO_FATAL_FAILURE(send_lines(links, 100, 150));
    ASSERT_NO_FATAL_FAILURE(expect_lines(links, 0, 150));

    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(read_file(up.proxy.dir.file("qel.pid")), std::to_string(pid) + "\n");
    // The supervisor is one still, and BWHO lists the same links by the same sockets.
    EXPECT_EQ(bwho(boss, links.size()), before);
    EXPECT_NE(up.log().find("QEL upgraded from " QEL_VERSION " to " QEL_VERSION
                            ": 12 links and 1 clients kept, 0 TLS connections closed"),
              std::string::npos)
        << up.log();
    // A new client is served by the new image.
    ProxiedLink late;
    EXPECT_TRUE(link_through(up.proxy.port, upstream, late, "late"));
}

TEST(Upgrade, ClientsMidRegistrationAndMidLineCarryOn) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    Peer half = Peer::connect_to(up.proxy.port);
    ASSERT_TRUE(half.send_all("NICK half\r\n"));
    Peer partial = Peer::connect_to(up.proxy.port);
    ASSERT_TRUE(partial.send_all("NICK part\r\nUSER a b"));
    // Both are admitted before the signal: their bytes wait in the proxy or its sockets.
    ASSERT_TRUE(up.admitted(2)) << up.log();
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_NE(up.log().find("0 links and 2 clients kept"), std::string::npos) << up.log();

    ASSERT_TRUE(half.send_all("USER a b c d\r\n"));
    EXPECT_FALSE(read_line_containing(half, NOTICE_PREFIX + "half :Level two").empty());
    ASSERT_TRUE(partial.send_all(" c d\r\n"));
    EXPECT_FALSE(read_line_containing(partial, NOTICE_PREFIX + "part :Level two").empty());
    Listener upstream;
    ASSERT_TRUE(partial.send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n"));
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    EXPECT_EQ(read_line_blocking(server), "NICK part\n");
    EXPECT_EQ(read_line_blocking(server), "USER a b c :Relayed by QEL\n");
}

// With the deadline scaled down from 120 s to 6 s, a client 5 s in has about 1 s left
// after the upgrade; a fresh deadline would give it 6.
TEST(Upgrade, TheRegistrationDeadlineRunsOutItsTimeLeft) {
    setenv("QEL_TEST_REGISTRATION_DEADLINE_MS", "6000", 1);
    Upgradable up;
    bool started = up.start();
    unsetenv("QEL_TEST_REGISTRATION_DEADLINE_MS");
    ASSERT_TRUE(started) << up.proxy.console();
    auto admitted = std::chrono::steady_clock::now();
    Peer silent = Peer::connect_to(up.proxy.port);
    ASSERT_TRUE(up.admitted(1)) << up.log();
    ASSERT_FALSE(wait_until([&] { return !silent.poll_input(); }, 5000ms));
    ASSERT_TRUE(up.upgrade()) << up.log();
    ASSERT_TRUE(wait_closed_blocking(silent, 10000ms));
    auto closed_after = std::chrono::steady_clock::now() - admitted;
    EXPECT_GE(closed_after, 5500ms);
    EXPECT_LT(closed_after, 9000ms);
}

TEST(Upgrade, MegabytesHeldForASlowReaderArriveWhole) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    Listener upstream;
    ProxiedLink link;
    ASSERT_TRUE(link_through(up.proxy.port, upstream, link, "slow"));
    constexpr uint64_t total = 8u << 20;
    std::atomic<bool> stop{false};
    auto sent = std::async(std::launch::async,
                           [&] { return send_pattern(link.server.socket, 7, total, stop); });
    StopOnExit stop_sender{stop};
    // The client reads nothing until the proxy holds what the sockets cannot take.
    ASSERT_TRUE(up.upgrade()) << up.log();
    PatternCheck check = receive_pattern(link.client.socket, 7, total, 10000ms);
    EXPECT_EQ(sent.get(), total);
    EXPECT_EQ(check.received, total);
    EXPECT_EQ(check.first_mismatch, -1);
}

struct RefusalCase {
    const char* name;
    std::string script; // "" : the file is removed
    std::string reason;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const RefusalCase REFUSALS[] = {
    {"fails its check", "[ \"$1\" = --check ] && exit 2",
     "--check of the new binary failed (exit 2)"},
    {"missing file", "", "No such file or directory"},
    {"cannot read the handover", "[ \"$1\" = --handover-format ] && exit 1",
     "--handover-format of the new binary failed (exit 1)"},
    {"ends by a signal", "[ \"$1\" = --check ] && kill -SEGV $$",
     "--check of the new binary did not end normally (SIGSEGV)"},
    // Its --check and --handover-format pass; its reader would take nothing over.
    {"its take-over would fail", "QEL_TEST_HANDOVER_FAULT=1; export QEL_TEST_HANDOVER_FAULT",
     "--check-handover of the new binary failed (exit 1): "},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsLoggedAndEveryLinkGoesOn) {
    const RefusalCase& c = GetParam();
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    Listener upstream;
    ProxiedLink link;
    ASSERT_TRUE(link_through(up.proxy.port, upstream, link, "kept"));
    if (c.script.empty())
        ASSERT_EQ(unlink(up.binary.c_str()), 0);
    else
        ASSERT_TRUE(up.install_script(c.script));
    ASSERT_TRUE(up.upgrade("Upgrade refused")) << up.log();
    EXPECT_NE(up.log().find("Upgrade refused: "), std::string::npos);
    EXPECT_NE(up.log().find(c.reason), std::string::npos) << up.log();
    EXPECT_NE(read_file(up.proxy.dir.file("console.txt")).find("Upgrade refused: "),
              std::string::npos);
    EXPECT_EQ(up.log_count("QEL upgraded"), 0u);
    EXPECT_TRUE(echo_round_trip(link, "PING :still here\n"));
    // Once the file is right again, the upgrade goes through.
    ASSERT_TRUE(up.install(read_file(QEL_BINARY)));
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_TRUE(echo_round_trip(link, "PING :after\n"));
}

INSTANTIATE_TEST_SUITE_P(Upgrade, Refusal, testing::ValuesIn(REFUSALS), case_name);

// A process is gone once it has exited; a zombie waiting for init to reap it counts.
bool process_gone(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end + 1, 3, " Z ") == 0);
}

struct LeftoverCase {
    const char* name;
    std::string check;      // the check whose wrapper starts a child
    std::string check_ends; // how the wrapper goes on after starting its child
    bool stop_proxy;        // SIGTERM to the proxy while the check runs
    std::string outcome;    // in the log
};
void PrintTo(const LeftoverCase& c, std::ostream* out) { *out << c.name; }

const LeftoverCase LEFTOVERS[] = {
    {"past its deadline", "--check", "wait", false,
     "Upgrade refused: --check of the new binary did not finish within 1 s"},
    {"refused", "--check", "exit 2", false,
     "Upgrade refused: --check of the new binary failed (exit 2)"},
    {"passed", "--check", "", false, "QEL upgraded"},
    {"SIGTERM to the proxy", "--check", "wait", true, "QEL stopped by SIGTERM"},
    {"the dry run past its deadline", "--check-handover", "wait", false,
     "Upgrade refused: --check-handover of the new binary did not finish within 1 s"},
};

class Leftover : public testing::TestWithParam<LeftoverCase> {};

// A check is a wrapper script that starts a child of its own: however the check ends,
// the child ends with it.
TEST_P(Leftover, NoProcessOfACheckOutlivesIt) {
    const LeftoverCase& c = GetParam();
    setenv("QEL_TEST_UPGRADE_CHECK_MS", "1000", 1);
    Upgradable up;
    bool started = up.start();
    unsetenv("QEL_TEST_UPGRADE_CHECK_MS");
    ASSERT_TRUE(started) << up.proxy.console();
    Listener upstream;
    ProxiedLink link;
    ASSERT_TRUE(link_through(up.proxy.port, upstream, link, "kept"));
    ASSERT_TRUE(up.install_script("if [ \"$1\" = " + c.check +
                                  " ]; then sleep 300 & echo $! >child.pid; " + c.check_ends +
                                  "\nfi"));
    ASSERT_EQ(kill(up.proxy.pid, SIGUSR2), 0);
    const std::string child_file = up.proxy.dir.file("child.pid");
    ASSERT_TRUE(wait_until([&] { return read_file(child_file).find('\n') != std::string::npos; }));
    int child = std::stoi(read_file(child_file));
    if (c.stop_proxy) {
        ASSERT_EQ(kill(up.proxy.pid, SIGTERM), 0);
        EXPECT_EQ(up.proxy.wait_exit(), 0);
    }
    ASSERT_TRUE(wait_until([&] { return up.log_count(c.outcome) == 1; }, 10000ms)) << up.log();
    EXPECT_TRUE(wait_until([&] { return process_gone(child); })) << "the check's child lives on";
    if (!c.stop_proxy) {
        EXPECT_TRUE(echo_round_trip(link, "PING :still here\n"));
    }
    if (!process_gone(child)) kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Upgrade, Leftover, testing::ValuesIn(LEFTOVERS), case_name);

TEST(Upgrade, ASecondSignalWhileTheChecksRunIsIgnored) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    // A check that takes its time, so that the second signal finds it running.
    ASSERT_TRUE(up.install_script("[ \"$1\" = --check ] && sleep 1"));
    ASSERT_EQ(kill(up.proxy.pid, SIGUSR2), 0);
    ASSERT_TRUE(wait_until([&] { return up.log_count("Upgrade to") == 1; }));
    ASSERT_EQ(kill(up.proxy.pid, SIGUSR2), 0);
    ASSERT_TRUE(wait_until([&] { return up.log_count("QEL upgraded") == 1; }, 20000ms)) << up.log();
    EXPECT_EQ(up.log_count("SIGUSR2 ignored"), 1u) << up.log();
    EXPECT_EQ(up.log_count("requested"), 1u) << up.log();
}

// An upgrade does not wait for hashed password checks: one in flight goes over as
// its PASS line not yet read, and the new image checks it again. Every client gets
// one answer, right or wrong, and then the replies to the lines it sent after.
TEST(Upgrade, PasswordChecksInFlightAreAnsweredOnceByTheNewImage) {
    Upgradable up;
    ASSERT_TRUE(up.start("D {port} 0 " + crypt_hash("right", "$y$") +
                         "\nS boss\nL {dir}/act.log\nP {dir}/qel.pid\n"))
        << up.proxy.console();
    constexpr int CLIENTS = 200;
    std::vector<Peer> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(Peer::connect_to(up.proxy.port));
        ASSERT_GE(clients.back().socket, 0);
    }
    ASSERT_TRUE(up.admitted(CLIENTS)) << up.log();
    auto nick = [](int i) { return "c" + std::to_string(i); };
    auto right = [](int i) { return i % 2 == 0; };
    // A right password completes the registration with the USER after it; a wrong
    // one's tarpit ends with the NICK after it answered.
    for (int i = 0; i < CLIENTS; ++i)
        ASSERT_TRUE(clients[static_cast<size_t>(i)].send_all(
            "NICK " + nick(i) + "\r\n" +
            (right(i) ? "PASS right\r\nUSER u 0 * :U\r\n"
                      : "PASS wrong\r\nNICK " + nick(i) + "\r\n")));
    ASSERT_TRUE(wait_until([&] { return up.log_count("Failed pass from") >= 1; }, 20000ms))
        << up.log();
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_EQ(up.log_count("Upgrade refused"), 0u) << up.log();

    for (int i = 0; i < CLIENTS; ++i) {
        SCOPED_TRACE(nick(i));
        Peer& client = clients[static_cast<size_t>(i)];
        std::vector<std::string> expected = {"You need to say /quote PASS <password>"};
        if (right(i))
            expected.insert(expected.end(), {"Wecome to QEL, the irc proxy",
                                             "Level two, lets connect to something real now",
                                             "type /quote conn [server] <port> <pass> to connect"});
        else
            expected.insert(expected.end(),
                            {"Failed Pass!!", "You need to say /quote PASS <password>"});
        for (const std::string& text : expected)
            ASSERT_EQ(read_line_blocking(client, 30000ms),
                      NOTICE_PREFIX + nick(i) + " :" + text + "\n");
    }
    // Nothing more: no second answer to any PASS.
    ASSERT_TRUE(clients[0].send_all("VN\r\n"));
    ASSERT_NE(read_line_containing(clients[0], "Nulling out Vhost"), "");
    for (Peer& client : clients) {
        client.poll_input();
        EXPECT_EQ(client.pending, "");
    }
    // The new image answered some: they were in flight at the exec.
    std::string log = up.log();
    size_t upgraded = log.find("QEL upgraded");
    EXPECT_NE(log.find("Failed pass from", upgraded), std::string::npos) << log;
    EXPECT_EQ(up.log_count("Failed pass from"), static_cast<size_t>(CLIENTS / 2)) << log;
}

// The new image reads the file as a reload does: its faulty lines, and the line of the
// upgrade, go to standard error; standard output has nothing after the report.
TEST(Upgrade, TheNewImageSpeaksOnStandardErrorAsAReloadDoes) {
    Upgradable up;
    up.proxy.separate_errors = true;
    ASSERT_TRUE(up.start(CONFIG + "Q\nV\n")) << up.proxy.console();
    const std::string faulty = "Skipping unknown Field in conf file: (Q)\n"
                               "--Option line in error:(1)\n    0:V\n";
    std::string console = up.proxy.console();
    EXPECT_NE(console.find(faulty), std::string::npos) << console;
    EXPECT_EQ(up.proxy.errors(), "");
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_EQ(up.proxy.console(), console);
    std::string errors = up.proxy.errors();
    EXPECT_EQ(errors.substr(0, faulty.size()), faulty) << errors;
    EXPECT_NE(errors.find("\nQEL upgraded from " QEL_VERSION " to " QEL_VERSION ": 0 links"),
              std::string::npos)
        << errors;
}

// Two upgrades, the second to a binary that reports another version: the process
// holds as many descriptors as before, and the log names both versions.
TEST(Upgrade, TwoUpgradesLeaveTheDescriptorCountAsItWas) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    Listener upstream;
    std::vector<ProxiedLink> links(3);
    for (size_t i = 0; i < links.size(); ++i)
        ASSERT_TRUE(link_through(up.proxy.port, upstream, links[i], "d" + std::to_string(i)));
    Peer waiting = Peer::connect_to(up.proxy.port);
    ASSERT_TRUE(up.admitted(4)) << up.log();
    int before = process_descriptor_count(up.proxy.pid);
    ASSERT_TRUE(up.upgrade()) << up.log();
    ASSERT_TRUE(up.install_script("QEL_TEST_VERSION=9.9.9-test; export QEL_TEST_VERSION"));
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_NE(up.log().find("QEL upgraded from " QEL_VERSION " to 9.9.9-test: 3 links and 1 "
                            "clients kept"),
              std::string::npos)
        << up.log();
    EXPECT_EQ(process_descriptor_count(up.proxy.pid), before);
    for (ProxiedLink& link : links)
        EXPECT_TRUE(echo_round_trip(link, "PING :twice\n"));
}

// TLS cannot move: a TLS client gets the notice and a close_notify, a link to a
// TLS server is closed, the plain link stays, and the T port serves again.
TEST(Upgrade, TlsConnectionsAreClosedCleanlyAndTheTlsPortServesAgain) {
    TestPki pki;
    ASSERT_TRUE(pki.create()) << pki.error;
    CertFiles own = pki.server_cert("proxy", {"IP:127.0.0.1"});
    CertFiles far = pki.server_cert("far", {"IP:127.0.0.1"});
    unsigned tls_port = free_port();
    Upgradable up;
    ASSERT_TRUE(up.start(CONFIG + "T " + std::to_string(tls_port) + " " + own.cert + " " + own.key +
                         "\nA " + pki.ca_file + "\n"))
        << up.proxy.console();
    Listener upstream;
    ProxiedLink plain;
    ASSERT_TRUE(link_through(up.proxy.port, upstream, plain, "plain"));
    TlsPeer secure = TlsPeer::connect_to(tls_port, {pki.ca_file, "127.0.0.1"});
    ASSERT_TRUE(secure.ready()) << secure.error;
    ASSERT_TRUE(secure.send_all("NICK sec\r\nUSER a b c d\r\n"));
    ASSERT_FALSE(secure.read_line_containing("Level two").empty());
    TlsListener far_server(far);
    ASSERT_TRUE(far_server.ok()) << far_server.error;
    Peer to_tls = Peer::connect_to(up.proxy.port);
    ASSERT_TRUE(to_tls.send_all("NICK far\r\nUSER a b c d\r\nCONN 127.0.0.1 +" +
                                std::to_string(far_server.port) + "\r\n"));
    TlsPeer far_side = far_server.accept_one(5000ms);
    ASSERT_TRUE(far_side.ready()) << far_side.error;
    ASSERT_FALSE(read_line_containing(to_tls, "Suceeded connection").empty());

    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_EQ(secure.read_line_containing("upgraded"),
              NOTICE_PREFIX + "sec :QEL is being upgraded: please reconnect\n");
    EXPECT_TRUE(secure.wait_closed());
    EXPECT_TRUE(secure.close_notify);
    EXPECT_TRUE(far_side.wait_closed());
    EXPECT_TRUE(far_side.close_notify);
    EXPECT_TRUE(wait_closed_blocking(to_tls));
    EXPECT_NE(up.log().find("1 links and 0 clients kept, 2 TLS connections closed"),
              std::string::npos)
        << up.log();
    EXPECT_TRUE(echo_round_trip(plain, "PING :plain\n"));
    TlsPeer again = TlsPeer::connect_to(tls_port, {pki.ca_file, "127.0.0.1"});
    ASSERT_TRUE(again.ready()) << again.error;
    ASSERT_TRUE(again.send_all("NICK new\r\nUSER a b c d\r\n"));
    EXPECT_FALSE(again.read_line_containing("Level two").empty());
}

// base64 of "\0alice\0sesame-upgrade": a SASL PLAIN payload, a secret.
const std::string PLAIN = "AGFsaWNlAHNlc2FtZS11cGdyYWRl";
const std::string WELCOME = ":irc.test 001 joe :Welcome to TestNet\r\n";

// A client that negotiated with the proxy: CAP LS 302, sasl acknowledged, its
// payload kept; CAP END sent or not. What it was told goes into the transcript.
Peer negotiated_client(unsigned port, bool cap_end, std::string* transcript) {
    Peer client = Peer::connect_to(port);
    client.send_all(
        "CAP LS 302\r\nNICK joe\r\nUSER a b c d\r\nCAP REQ :sasl multi-prefix away-notify\r\n"
        "AUTHENTICATE PLAIN\r\nAUTHENTICATE " +
        PLAIN + "\r\n" + (cap_end ? "CAP END\r\n" : ""));
    EXPECT_FALSE(read_line_containing(client, " 903 joe ", 5000ms, transcript).empty());
    return client;
}

// The server's side of a login at linking, up to the payload; `early` is what the
// server says before it asks for the payload, which the proxy then holds.
void login_until_payload(Peer& server, const std::string& early) {
    EXPECT_EQ(read_line_blocking(server), "CAP LS 302\n");
    EXPECT_EQ(read_line_blocking(server), "NICK joe\n");
    EXPECT_EQ(read_line_blocking(server), "USER a b c :Relayed by QEL\n");
    ASSERT_TRUE(server.send_all(":irc.test CAP * LS :server-time=2 sasl=PLAIN multi-prefix\r\n"));
    EXPECT_EQ(read_line_blocking(server), "CAP REQ :multi-prefix\n");
    EXPECT_EQ(read_line_blocking(server), "CAP REQ :sasl\n");
    ASSERT_TRUE(
        server.send_all(":irc.test CAP joe ACK :multi-prefix\r\n:irc.test CAP joe ACK :sasl\r\n"));
    EXPECT_EQ(read_line_blocking(server), "AUTHENTICATE PLAIN\n");
    ASSERT_TRUE(server.send_all(early + "AUTHENTICATE +\r\n"));
    EXPECT_EQ(read_line_blocking(server), "AUTHENTICATE " + PLAIN + "\n");
}

std::string conn_line(unsigned port, bool tls = false) {
    return "CONN 127.0.0.1 " + std::string(tls ? "+" : "") + std::to_string(port) + "\r\n";
}

// A negotiated client that CONNs to the upstream: the server's end of it.
Peer conn_negotiated(const Upgradable& up, Listener& upstream, Peer* client) {
    *client = negotiated_client(up.proxy.port, true, nullptr);
    client->send_all(conn_line(upstream.port));
    return upstream.accept_one();
}

// After the welcome: the server's other capability, then the one it lacked withdrawn.
void expect_announced(Peer& client) {
    EXPECT_EQ(read_line_blocking(client), ":irc.test CAP joe NEW :server-time=2\n");
    EXPECT_EQ(read_line_blocking(client), ":irc.test CAP joe DEL :away-notify\n");
}

void expect_no_secret(const Upgradable& up) {
    std::string console = read_file(up.proxy.dir.file("console.txt"));
    for (const std::string& secret : {PLAIN, std::string("sesame")}) {
        EXPECT_EQ(up.log().find(secret), std::string::npos) << secret;
        EXPECT_EQ(console.find(secret), std::string::npos) << secret;
    }
}

// Its acknowledged capabilities, the registration held for CAP END and the kept
// credentials survive: CAP END registers it, and the server gets the login at CONN.
TEST(Upgrade, AClientWaitingForItsCapEndKeepsItsCapabilitiesAndCredentials) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    std::string transcript;
    Peer client = negotiated_client(up.proxy.port, false, &transcript);
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_NE(up.log().find("0 links and 1 clients kept"), std::string::npos) << up.log();

    ASSERT_TRUE(client.send_all("CAP LIST\r\n"));
    EXPECT_EQ(read_line_containing(client, " LIST ", 5000ms, &transcript),
              ":qel.proxy CAP joe LIST :away-notify multi-prefix sasl\n");
    EXPECT_EQ(transcript.find("Level two"), std::string::npos) << transcript;
    ASSERT_TRUE(client.send_all("CAP END\r\n"));
    EXPECT_FALSE(read_line_containing(client, NOTICE_PREFIX + "joe :Level two").empty());

    Listener upstream;
    ASSERT_TRUE(client.send_all(conn_line(upstream.port)));
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    ASSERT_NO_FATAL_FAILURE(login_until_payload(server, ""));
    ASSERT_TRUE(server.send_all(":irc.test 903 joe :SASL authentication successful\r\n"));
    EXPECT_EQ(read_line_blocking(server), "CAP END\n");
    EXPECT_EQ(read_line_containing(client, "Suceeded"),
              NOTICE_PREFIX + "joe :Suceeded connection\n");
    ASSERT_TRUE(server.send_all(WELCOME));
    EXPECT_EQ(read_line_blocking(client), WELCOME);
    expect_announced(client);
    expect_no_secret(up);
}

// A plain negotiation at linking moves whole: its phase, the lines held for the 903
// in order, a server line cut by the upgrade, and the capabilities for CAP NEW.
TEST(Upgrade, ANegotiationAtLinkingFinishesAfterTheUpgrade) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    Peer client;
    Listener upstream;
    Peer server = conn_negotiated(up, upstream, &client);
    ASSERT_GE(server.socket, 0);
    ASSERT_NO_FATAL_FAILURE(login_until_payload(server, ":irc.test NOTICE joe :*** held\r\n"));
    ASSERT_TRUE(server.send_all("PING :coo"));
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_NE(up.log().find("0 links and 1 clients kept"), std::string::npos) << up.log();

    ASSERT_TRUE(server.send_all("kie\r\n:irc.test 903 joe :SASL authentication successful\r\n"));
    EXPECT_EQ(read_line_blocking(server), "CAP END\n");
    EXPECT_EQ(read_line_containing(client, "Suceeded"),
              NOTICE_PREFIX + "joe :Suceeded connection\n");
    EXPECT_EQ(read_line_blocking(client), ":irc.test NOTICE joe :*** held\r\n");
    EXPECT_EQ(read_line_blocking(client), "PING :cookie\r\n");
    ASSERT_TRUE(server.send_all(WELCOME));
    EXPECT_EQ(read_line_blocking(client), WELCOME);
    expect_announced(client);
    // From the 001 on, the relay is raw both ways.
    ASSERT_TRUE(client.send_all("PRIVMSG #c :up\r\n"));
    EXPECT_EQ(read_line_blocking(server), "PRIVMSG #c :up\r\n");
    ASSERT_TRUE(server.send_all(":s PRIVMSG #c :down\r\n"));
    EXPECT_EQ(read_line_blocking(client), ":s PRIVMSG #c :down\r\n");
    expect_no_secret(up);
}

// A link whose client negotiated goes over with its filter of the server's lines:
// a capability line cut by the upgrade still loses its sts.
TEST(Upgrade, ALinkCutWithinACapabilityLineKeepsItsFilter) {
    Upgradable up;
    ASSERT_TRUE(up.start()) << up.proxy.console();
    Peer client;
    Listener upstream;
    Peer server = conn_negotiated(up, upstream, &client);
    ASSERT_GE(server.socket, 0);
    ASSERT_NO_FATAL_FAILURE(login_until_payload(server, ""));
    ASSERT_TRUE(server.send_all(":irc.test 903 joe :SASL authentication successful\r\n"));
    EXPECT_EQ(read_line_blocking(server), "CAP END\n");
    ASSERT_TRUE(server.send_all(WELCOME));
    EXPECT_EQ(read_line_containing(client, " 001 "), WELCOME);
    expect_announced(client);
    ASSERT_TRUE(server.send_all(":irc.test CAP joe NEW :away-notify st"));
    // Nothing of a list line goes out before its end is known.
    EXPECT_EQ(read_line_blocking(client, 300ms), "");
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_NE(up.log().find("1 links and 0 clients kept"), std::string::npos) << up.log();
    ASSERT_TRUE(
        server.send_all("s=port=6697 batch\r\n:irc.test CAP joe NEW :sts=port=1\r\nPING :x\r\n"));
    EXPECT_EQ(read_line_blocking(client), ":irc.test CAP joe NEW :away-notify batch\r\n");
    EXPECT_EQ(read_line_blocking(client), "PING :x\r\n");
}

// With the connect deadline scaled down to 6 s, a login 5 s into it fails about
// 1 s after the upgrade; a fresh deadline would give it 6.
TEST(Upgrade, ALoginAtLinkingRunsOutItsDeadlinesTimeLeft) {
    setenv("QEL_TEST_CONNECT_DEADLINE_MS", "6000", 1);
    Upgradable up;
    bool started = up.start();
    unsetenv("QEL_TEST_CONNECT_DEADLINE_MS");
    ASSERT_TRUE(started) << up.proxy.console();
    Peer client;
    Listener upstream;
    Peer server = conn_negotiated(up, upstream, &client);
    ASSERT_GE(server.socket, 0);
    auto linked = std::chrono::steady_clock::now();
    EXPECT_EQ(read_line_blocking(server), "CAP LS 302\n");
    ASSERT_FALSE(wait_until([&] { return !server.poll_input(); }, 5000ms));
    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_EQ(read_line_containing(client, "Failed", 10000ms),
              NOTICE_PREFIX + "joe :Failed Connection (SASL: no answer from the server)\n");
    auto failed_after = std::chrono::steady_clock::now() - linked;
    EXPECT_GE(failed_after, 5500ms);
    EXPECT_LT(failed_after, 9000ms);
    EXPECT_TRUE(wait_closed_blocking(server));
}

// A TLS server half cannot move: the server gets its goodbye, the client the notice
// of a failed CONN, and it stays, free to CONN again with its credentials.
TEST(Upgrade, ANegotiationWithATlsServerFailsAsAConnAndTheClientStays) {
    TestPki pki;
    ASSERT_TRUE(pki.create()) << pki.error;
    CertFiles far = pki.server_cert("far", {"IP:127.0.0.1"});
    Upgradable up;
    ASSERT_TRUE(up.start(CONFIG + "A " + pki.ca_file + "\n")) << up.proxy.console();
    Peer client = negotiated_client(up.proxy.port, true, nullptr);
    TlsListener far_server(far);
    ASSERT_TRUE(far_server.ok()) << far_server.error;
    ASSERT_TRUE(client.send_all(conn_line(far_server.port, true)));
    TlsPeer far_side = far_server.accept_one(5000ms);
    ASSERT_TRUE(far_side.ready()) << far_side.error;
    ASSERT_FALSE(far_side.read_line_containing("USER").empty());

    ASSERT_TRUE(up.upgrade()) << up.log();
    EXPECT_EQ(read_line_containing(client, "Failed"),
              NOTICE_PREFIX + "joe :Failed Connection (TLS: the proxy is being upgraded)\n");
    EXPECT_TRUE(far_side.wait_closed());
    EXPECT_TRUE(far_side.close_notify);
    EXPECT_NE(up.log().find("0 links and 1 clients kept, 1 TLS connections closed"),
              std::string::npos)
        << up.log();
    Listener upstream;
    ASSERT_TRUE(client.send_all(conn_line(upstream.port)));
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    ASSERT_NO_FATAL_FAILURE(login_until_payload(server, ""));
    expect_no_secret(up);
}

} // namespace
