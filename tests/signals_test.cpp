// SPDX-License-Identifier: MIT
// Signals to the binary: SIGHUP reads the config file again without dropping anyone,
// keeping the running configuration when the file is broken and the listening
// sockets as they are; SIGTERM and SIGINT close every connection, log a stop line
// and exit 0. Nothing new appears on standard output.
#include "support/fixtures.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string START_CONFIG = "D {port} 5 pw1\nS boss\nL {dir}/act.log\nV 127.0.0.2\n";

std::string filled(std::string text, const ProxyProcess& proxy, unsigned other_port) {
    const std::pair<std::string, std::string> names[] = {
        {"{port}", std::to_string(proxy.port)},
        {"{other}", std::to_string(other_port)},
        {"{dir}", proxy.dir.path},
        {"{path}", proxy.config_path},
    };
    for (const auto& [name, value] : names)
        for (size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), value);
    return text;
}

// A client that registers with the password; "" when it was welcomed, else the
// first line it got instead.
std::string try_password(unsigned port, const std::string& password, Peer& client) {
    client = Peer::connect_to(port);
    client.send_all("NICK ann\r\nUSER ann 0 * :Ann\r\nPASS " + password + "\r\n");
    std::string first = read_line_blocking(client); // You need to say /quote PASS
    std::string line = read_line_blocking(client);
    if (line != notice("ann", "Wecome to QEL, the irc proxy")) return line;
    read_line_containing(client, "type /quote conn");
    return "";
}

// The vhosts VIP lists, one " (n) name" line each, as the notices give them.
std::string vhost_list(Peer& client) {
    client.send_all("VIP\r\n");
    std::string list;
    for (;;) {
        std::string line = read_line_blocking(client);
        if (line.empty() || line == notice("ann", "End of Vhost list")) return list;
        if (line.find(" :Listing Vhosts") != std::string::npos) continue;
        if (line.find(" :Default Vhost:") != std::string::npos) continue;
        list += line.substr(line.rfind(" :") + 2);
    }
}

// A user linked through the proxy to the test's upstream, with the client password.
bool link_with(unsigned port, const std::string& password, Listener& upstream, ProxiedLink& link) {
    link.client = Peer::connect_to(port);
    link.client.send_all("PASS " + password + "\r\nNICK joe\r\nUSER a b c d\r\nCONN 127.0.0.1 " +
                         std::to_string(upstream.port) + "\r\n");
    link.server = upstream.accept_one();
    if (link.server.socket < 0) return false;
    if (read_line_blocking(link.server) != "NICK joe\n") return false;
    if (read_line_blocking(link.server) != "USER a b c :Relayed by QEL\n") return false;
    return !read_line_containing(link.client, "Suceeded connection").empty();
}

// Only to the proxy's own pid: kill() with -1 or 0 would reach every process.
void signal_proxy(const ProxyProcess& proxy, int number) {
    ASSERT_GT(proxy.pid, 0);
    ASSERT_EQ(kill(proxy.pid, number), 0);
}

bool log_has(const ProxyProcess& proxy, const std::string& name, const std::string& needle) {
    return wait_until(
        [&] { return read_file(proxy.dir.file(name)).find(needle) != std::string::npos; });
}

struct ReloadCase {
    const char* name;
    std::string config; // the file as the signal finds it; "" for none
    bool applied;
    std::string errors;   // standard error after the signal
    const char* log_name; // where the reload's log line goes
};
void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }

const std::string KEPT = ": the running configuration is kept\n";

const ReloadCase RELOAD_CASES[] = {
    {"new V lines and client password",
     "D {port} 5 pw2\nS boss\nL {dir}/act.log\nV 127.0.0.3\nV 127.0.0.4\n", true, "", "act.log"},
    {"a new log file", "D {port} 5 pw2\nS boss\nL {dir}/new.log\nV 127.0.0.3\nV 127.0.0.4\n", true,
     "", "new.log"},
    {"a changed D port is named and kept",
     "D {other} 5 pw2\nS boss\nL {dir}/act.log\nV 127.0.0.3\nV 127.0.0.4\n", true,
     "Reload: the D port stays {port} until a restart (the file says {other})\n", "act.log"},
    {"a changed B address is named and kept",
     "D {port} 5 pw2\nS boss\nL {dir}/act.log\nV 127.0.0.3\nV 127.0.0.4\nB 127.0.0.1\n", true,
     "Reload: the B address stays none until a restart (the file says 127.0.0.1)\n", "act.log"},
    {"no S line", "D {port} 5 pw2\nL {dir}/act.log\nV 127.0.0.3\n", false,
     "Reload of {path} failed (no S line)" + KEPT, "act.log"},
    {"a faulty D line", "D 70000 5 pw2\nS boss\nL {dir}/act.log\nV 127.0.0.3\n", false,
     "Skipping D line 1: port not within 1..65535\nReload of {path} failed (no valid D line, "
     "line 1 skipped)" +
         KEPT,
     "act.log"},
    {"neither line", "L {dir}/act.log\nD 70000 5\nS\n", false,
     "Skipping D line 2: port not within 1..65535\n--Option line in error:(1)\n    0:S\nReload of "
     "{path} failed (no valid D line, line 2 skipped; no S line, line 3 skipped)" +
         KEPT,
     "act.log"},
    {"a faulty line is reported on standard error",
     "D {port} 5 pw2\nS boss\nL {dir}/act.log\nV 127.0.0.3\nV 127.0.0.4\nV\n", true,
     "--Option line in error:(1)\n    0:V\n", "act.log"},
    {"a B line that is no address", "D {port} 5 pw2\nS boss\nL {dir}/act.log\nB nowhere\n", false,
     "Reload of {path} failed (line B: not an IPv4 or IPv6 address)" + KEPT, "act.log"},
    {"the file is gone", "", false, "Reload of {path} failed (not found)" + KEPT, "act.log"},
};

class Reload : public testing::TestWithParam<ReloadCase> {};

TEST_P(Reload, AppliesToNewClientsWhileLinksGoOn) {
    const ReloadCase& c = GetParam();
    Listener upstream;
    ProxyProcess proxy;
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start(START_CONFIG));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    ProxiedLink link;
    ASSERT_TRUE(link_with(proxy.port, "pw1", upstream, link));
    Peer waiting;
    ASSERT_EQ(try_password(proxy.port, "pw1", waiting), "");
    std::string console = proxy.console();

    unsigned other_port = free_port();
    if (c.config.empty())
        std::remove(proxy.config_path.c_str());
    else
        proxy.dir.write("qel.cfg", filled(c.config, proxy, other_port));
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGHUP));
    std::string logged = c.applied ? ": Config file " + proxy.config_path + " reloaded\n"
                                   : ": Reload of " + proxy.config_path + " failed (";
    ASSERT_TRUE(log_has(proxy, c.log_name, logged)) << proxy.errors();

    EXPECT_EQ(proxy.errors(), filled(c.errors, proxy, other_port));
    Peer fresh, refused;
    EXPECT_EQ(try_password(proxy.port, c.applied ? "pw2" : "pw1", fresh), "");
    EXPECT_EQ(vhost_list(fresh),
              c.applied ? " (0) 127.0.0.3\n (1) 127.0.0.4\n" : " (0) 127.0.0.2\n");
    EXPECT_EQ(try_password(proxy.port, c.applied ? "pw1" : "pw2", refused),
              notice("ann", "Failed Pass!!"));
    // Nobody was dropped: the link relays, the unlinked client is answered.
    EXPECT_TRUE(echo_round_trip(link, "PRIVMSG #c :after the reload\r\n"));
    EXPECT_EQ(vhost_list(waiting), vhost_list(fresh));
    if (c.config.find("{other}") != std::string::npos) {
        EXPECT_LT(Peer::connect_to(other_port).socket, 0);
    }
    // New events go to the log file of the config in force.
    EXPECT_TRUE(log_has(proxy, c.log_name, "Connection from localhost"));
    EXPECT_EQ(proxy.console(), console);
}

INSTANTIATE_TEST_SUITE_P(Files, Reload, testing::ValuesIn(RELOAD_CASES), case_name);

// The T line's certificate applies to new TLS clients; one connected before keeps its
// session. A certificate that cannot be read keeps the old one.
TEST(Reload, TheTlsCertificateOfNewClients) {
    TestPki pki;
    ASSERT_TRUE(pki.create()) << pki.error;
    CertFiles first = pki.server_cert("first", {"IP:127.0.0.1"});
    CertFiles second = pki.server_cert("second", {"IP:127.0.0.1"});
    unsigned tls_port = free_port();
    std::string t_line = "T " + std::to_string(tls_port) + " ";
    ProxyProcess proxy;
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start("D {port} 5\nS boss\nL {dir}/act.log\n" + t_line + first.cert + " " +
                            first.key + "\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    TlsPeer before = TlsPeer::connect_to(tls_port);
    ASSERT_TRUE(before.ready()) << before.error;
    EXPECT_EQ(before.peer_fingerprint(), pki.fingerprint(first.cert));

    std::string base = "D " + std::to_string(proxy.port) + " 5\nS boss\nL " +
                       proxy.dir.file("act.log") + "\n" + t_line;
    proxy.dir.write("qel.cfg", base + second.cert + " " + second.key + "\n");
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGHUP));
    ASSERT_TRUE(log_has(proxy, "act.log", "reloaded"));
    TlsPeer after = TlsPeer::connect_to(tls_port);
    ASSERT_TRUE(after.ready()) << after.error;
    EXPECT_EQ(after.peer_fingerprint(), pki.fingerprint(second.cert));
    EXPECT_TRUE(before.send_all("NICK old\r\nUSER a b c d\r\n"));
    EXPECT_NE(before.read_line_containing("Level two"), "");

    proxy.dir.write("qel.cfg", base + proxy.dir.file("none.pem") + " " + second.key + "\n");
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGHUP));
    ASSERT_TRUE(log_has(proxy, "act.log", "failed (line T: "));
    TlsPeer later = TlsPeer::connect_to(tls_port);
    ASSERT_TRUE(later.ready()) << later.error;
    EXPECT_EQ(later.peer_fingerprint(), pki.fingerprint(second.cert));
}

// The other settings a reload applies: the supervisor password, the default vhost,
// the default CONN port and the user limit.
TEST(Reload, SupervisorPasswordDefaultVhostConnPortAndUserLimit) {
    ProxyProcess proxy;
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start("D {port} 5\nS boss\nC 6000\nL {dir}/act.log\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    proxy.dir.write(
        "qel.cfg",
        filled("D {port} 2\nS boss2\nC 7000\nX 127.0.0.9\nV 127.0.0.2\nL {dir}/act.log\n", proxy,
               0));
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGHUP));
    ASSERT_TRUE(log_has(proxy, "act.log", "reloaded"));

    Peer first = Peer::connect_to(proxy.port);
    first.send_all("NICK ann\r\nUSER ann 0 * :Ann\r\nVIP\r\nMAIN boss\r\nMAIN boss2\r\n");
    EXPECT_NE(read_line_containing(first, "Default Vhost: 127.0.0.9"), "");
    EXPECT_EQ(read_line_containing(first, "Main!!"), notice("ann", "Failed Main!!"));
    EXPECT_EQ(read_line_blocking(first), notice("ann", "Welcome Supervisor!!"));
    // CONN from an address no listener has: the default port shows in its notice.
    first.send_all("VN\r\nCONN 127.0.0.1\r\n");
    EXPECT_EQ(read_line_containing(first, "Making reality"),
              notice("ann", "Making reality through 127.0.0.1 port 7000"));
    Peer second = Peer::connect_to(proxy.port);
    second.send_all("VN\r\n");
    EXPECT_NE(read_line_blocking(second), "");
    Peer over = Peer::connect_to(proxy.port);
    EXPECT_TRUE(wait_closed_blocking(over));
    EXPECT_EQ(over.pending, "");
    EXPECT_EQ(proxy.errors(), "");
}

// The A line's certificates are trusted for the connects that follow.
TEST(Reload, TheTrustedCaFileOfNewConnects) {
    TestPki pki;
    ASSERT_TRUE(pki.create()) << pki.error;
    TlsListener upstream(pki.server_cert("upstream", {"IP:127.0.0.1"}));
    ASSERT_TRUE(upstream.ok()) << upstream.error;
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 5\nS boss\nL {dir}/act.log\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    auto conn = [&](const std::string& nick) {
        Peer client = Peer::connect_to(proxy.port);
        client.send_all("NICK " + nick + "\r\nUSER a b c d\r\nCONN 127.0.0.1 +" +
                        std::to_string(upstream.port) + "\r\n");
        TlsPeer server = upstream.accept_one();
        std::string reply = read_line_containing(client, "onnection");
        return reply.substr(reply.rfind(" :") + 2);
    };
    EXPECT_EQ(conn("ann").rfind("Failed Connection (TLS: ", 0), 0u);
    proxy.dir.write(
        "qel.cfg",
        filled("D {port} 5\nS boss\nL {dir}/act.log\nA " + pki.ca_file + "\n", proxy, 0));
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGHUP));
    ASSERT_TRUE(log_has(proxy, "act.log", "reloaded"));
    EXPECT_EQ(conn("joe"), "Suceeded connection\n");
}

struct StopCase {
    const char* name;
    int signal;
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class Stop : public testing::TestWithParam<StopCase> {};

TEST_P(Stop, ClosesEverythingLogsAndExitsZero) {
    const StopCase& c = GetParam();
    Listener upstream;
    ProxyProcess proxy;
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start("D {port} 5\nS boss\nL {dir}/act.log\nP {dir}/qel.pid\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    ProxiedLink first, second;
    ASSERT_TRUE(link_through(proxy.port, upstream, first, "joe"));
    ASSERT_TRUE(link_through(proxy.port, upstream, second, "ann"));
    Peer unlinked = Peer::connect_to(proxy.port);
    unlinked.send_all("VN\r\n");
    ASSERT_NE(read_line_blocking(unlinked), "");
    std::string console = proxy.console();
    std::string pid_file = read_file(proxy.dir.file("qel.pid"));
    ASSERT_EQ(pid_file, std::to_string(proxy.pid) + "\n");

    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, c.signal));
    EXPECT_EQ(proxy.wait_exit(), 0);
    for (Peer* end : {&first.client, &first.server, &second.client, &second.server, &unlinked}) {
        EXPECT_TRUE(wait_closed_blocking(*end));
        EXPECT_EQ(end->pending, "");
    }
    std::string log = read_file(proxy.dir.file("act.log"));
    std::string stop_line = std::string(": QEL stopped by ") + c.name + "\n";
    ASSERT_GE(log.size(), stop_line.size());
    EXPECT_EQ(log.substr(log.size() - stop_line.size()), stop_line) << log;
    EXPECT_EQ(proxy.console(), console);
    EXPECT_EQ(proxy.errors(), "");
    EXPECT_EQ(read_file(proxy.dir.file("qel.pid")), pid_file);
}

const StopCase STOP_CASES[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

INSTANTIATE_TEST_SUITE_P(Signals, Stop, testing::ValuesIn(STOP_CASES), case_name);

// Reloads that replace the vhosts, the log file and the TLS contexts, and one that
// fails, leave nothing behind: the sanitized binary's leak check at exit would fail
// the exit status.
TEST(Stop, AfterReloadsNothingIsLeft) {
    TestPki pki;
    ASSERT_TRUE(pki.create()) << pki.error;
    CertFiles cert = pki.server_cert("proxy", {"IP:127.0.0.1"});
    std::string t_line = "T " + std::to_string(free_port()) + " " + cert.cert + " " + cert.key;
    ProxyProcess proxy;
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start("D {port} 5\nS boss\nL {dir}/one.log\nV 127.0.0.2\nV 127.0.0.3\n" +
                            t_line + "\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    std::string head = "D " + std::to_string(proxy.port) + " 5\nS boss\n";
    const std::pair<std::string, std::string> reloads[] = {
        {head + "L {dir}/two.log\nV 127.0.0.4\nV 127.0.0.5\nV 127.0.0.6\nA " + pki.ca_file + "\n" +
             t_line + "\n",
         "two.log"},
        {head + "L {dir}/two.log\nV 127.0.0.7\nB nowhere\n", "two.log"},
        {head + "L {dir}/three.log\n" + t_line + "\n", "three.log"},
    };
    for (const auto& [config, log_name] : reloads) {
        std::string before = read_file(proxy.dir.file(log_name));
        proxy.dir.write("qel.cfg", filled(config, proxy, 0));
        ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGHUP));
        ASSERT_TRUE(
            wait_until([&] { return read_file(proxy.dir.file(log_name)).size() > before.size(); }));
    }
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGTERM));
    EXPECT_EQ(proxy.wait_exit(), 0) << proxy.errors();
    EXPECT_EQ(proxy.errors().find("LeakSanitizer"), std::string::npos) << proxy.errors();
}

// A signal the proxy was started with ignored stays ignored: a shell starts its
// background jobs with SIGINT ignored, so that Ctrl+C reaches only the foreground.
TEST(Stop, AnIgnoredSigintStaysIgnored) {
    ProxyProcess proxy;
    LaunchOptions options;
    options.command = {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", QEL_BINARY};
    ASSERT_TRUE(start_proxy_with(proxy, "D {port} 5\nS boss\nL {dir}/act.log\n", options));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGINT));
    // Had it ended, its pid would be gone: nothing more may be sent to it.
    ASSERT_EQ(proxy.wait_exit(300ms), -1);
    Peer client = Peer::connect_to(proxy.port);
    client.send_all("VN\r\n");
    EXPECT_NE(read_line_blocking(client), "");
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGTERM));
    EXPECT_EQ(proxy.wait_exit(), 0);
    EXPECT_TRUE(log_has(proxy, "act.log", ": QEL stopped by SIGTERM\n"));
}

} // namespace

namespace {

struct ReopenCase {
    const char* name;
    int signal;
    bool broken;         // the config file no longer starts when the signal comes
    std::string new_log; // what the reopened log holds before the next event
};
void PrintTo(const ReopenCase& c, std::ostream* out) { *out << c.name; }

const ReopenCase REOPEN_CASES[] = {
    {"SIGUSR1", SIGUSR1, false, ""},
    {"SIGUSR1 with a broken config", SIGUSR1, true, ""},
    {"SIGHUP with a broken config", SIGHUP, true,
     "Reload of {path} failed (no S line): the running configuration is kept\n"},
};

// A time-stamped log's lines without their stamps.
std::string messages(const std::string& log) {
    std::string text;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        text += line.substr(line.find(": ") + 2) + "\n";
    return text;
}

} // namespace

class Reopen : public testing::TestWithParam<ReopenCase> {};

// As logrotate does it: the log is renamed, then the proxy told. Whatever the config
// file holds by then, the next lines go to a new file of the old name.
TEST_P(Reopen, TheLogAfterARotationWhateverTheConfig) {
    const ReopenCase& c = GetParam();
    ProxyProcess proxy;
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start(START_CONFIG));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    // The probe of wait_listening is logged once its name is known: before the rotation.
    ASSERT_TRUE(log_has(proxy, "act.log", "Connection from localhost"));
    ASSERT_EQ(rename(proxy.dir.file("act.log").c_str(), proxy.dir.file("act.log.1").c_str()), 0);
    const std::string rotated = read_file(proxy.dir.file("act.log.1"));
    if (c.broken) proxy.dir.write("qel.cfg", filled("D {port} 5 pw2\nL {dir}/act.log\n", proxy, 0));
    ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, c.signal));

    if (!c.new_log.empty()) {
        EXPECT_TRUE(log_has(proxy, "act.log", "Reload of"));
    } else {
        EXPECT_TRUE(
            wait_until([&] { return access(proxy.dir.file("act.log").c_str(), F_OK) == 0; }));
    }
    EXPECT_EQ(messages(read_file(proxy.dir.file("act.log"))), filled(c.new_log, proxy, 0));
    // The running configuration is kept, and its events go to the new file.
    Peer client;
    EXPECT_EQ(try_password(proxy.port, "pw1", client), "");
    EXPECT_TRUE(log_has(proxy, "act.log", "Connection from localhost"));
    EXPECT_EQ(read_file(proxy.dir.file("act.log.1")), rotated) << "a line went to the old file";
}

INSTANTIATE_TEST_SUITE_P(Signals, Reopen, testing::ValuesIn(REOPEN_CASES),
                         [](const testing::TestParamInfo<ReopenCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

namespace {

struct ComebackCase {
    const char* name;
    bool upgrade_first; // the log's path is already unusable when the new image reads it
    int signal;         // what follows once the path is usable again; 0 for nothing
};
void PrintTo(const ComebackCase& c, std::ostream* out) { *out << c.name; }

const ComebackCase COMEBACK_CASES[] = {
    {"SIGUSR1", false, SIGUSR1},
    {"the next line", false, 0},
    {"the next line after an upgrade", true, 0},
};

} // namespace

class LogComeback : public testing::TestWithParam<ComebackCase> {};

// A folder standing where the log file goes keeps the log off; once it is gone the log
// comes back by itself, without a reload.
TEST_P(LogComeback, OnceItsPathIsUsableAgain) {
    const ComebackCase& c = GetParam();
    ProxyProcess proxy;
    proxy.separate_errors = true;
    const std::string log = proxy.dir.file("act.log");
    ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
    proxy.dir.write("act.log/old", "a file inside\n");
    ASSERT_TRUE(proxy.start(START_CONFIG));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    EXPECT_EQ(proxy.errors(), "Skipping log file " + log + ": not a regular file\n");
    if (c.upgrade_first) {
        ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, SIGUSR2));
        ASSERT_TRUE(wait_until(
            [&] { return proxy.errors().find("QEL upgraded from") != std::string::npos; }, 15000ms))
            << proxy.errors();
    }
    Peer before;
    EXPECT_EQ(try_password(proxy.port, "pw1", before), "");
    ASSERT_EQ(std::filesystem::remove_all(log), 2u);

    if (c.signal != 0) {
        ASSERT_NO_FATAL_FAILURE(signal_proxy(proxy, c.signal));
        EXPECT_TRUE(wait_until([&] { return access(log.c_str(), F_OK) == 0; })) << "not reopened";
    }
    // A line at least a second after the last try reaches the file.
    EXPECT_TRUE(wait_until(
        [&] {
            Peer client = Peer::connect_to(proxy.port);
            return wait_until(
                [&] { return read_file(log).find("Connection from") != std::string::npos; }, 200ms);
        },
        5000ms))
        << proxy.errors();
    EXPECT_EQ(read_file(log).find("QEL started"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, LogComeback, testing::ValuesIn(COMEBACK_CASES), case_name);

namespace {

// The unit's ExecReload= commands for this proxy, run one after the other as systemd
// runs them: the first that fails ends the reload with its status.
int run_exec_reload(const ProxyProcess& proxy, std::string* output = nullptr) {
    std::string unit = read_file(std::string(QEL_SOURCE_DIR) + "/contrib/qel.service.in");
    std::istringstream lines(unit);
    int commands = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ExecReload=", 0) != 0) continue;
        std::vector<std::string> argv;
        std::istringstream words(line.substr(11));
        for (std::string word; words >> word;) {
            if (word == "@QEL_BINARY@") word = QEL_BINARY;
            if (word == "/etc/qel/qel.cfg") word = proxy.config_path;
            if (word == "$MAINPID") word = std::to_string(proxy.pid);
            argv.push_back(word);
        }
        ++commands;
        TempDir scratch;
        int status =
            wait_child(spawn_program(argv, proxy.dir.path, {}, scratch.file("out")), 5000ms);
        if (output != nullptr) *output += read_file(scratch.file("out"));
        if (status != 0) return status;
    }
    return commands == 2 ? 0 : -2;
}

} // namespace

// systemctl reload checks the file before it signals: a broken one fails the reload,
// and the proxy is never told.
TEST(Reload, TheUnitsReloadFailsForABrokenFileAndLeavesTheProxyAlone) {
    ProxyProcess proxy;
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start(START_CONFIG));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    ASSERT_TRUE(log_has(proxy, "act.log", "QEL started"));

    proxy.dir.write("qel.cfg", filled("D {port} 5 pw2\nL {dir}/act.log\n", proxy, 0));
    std::string journal;
    EXPECT_NE(run_exec_reload(proxy, &journal), 0);
    // What the journal shows of the refusal names what is wrong, not only its code.
    EXPECT_NE(journal.find(proxy.config_path + " would not start: no S line\n"), std::string::npos)
        << journal;
    Peer client;
    EXPECT_EQ(try_password(proxy.port, "pw1", client), "");
    EXPECT_EQ(read_file(proxy.dir.file("act.log")).find("Reload"), std::string::npos)
        << "the proxy was signalled";

    proxy.dir.write("qel.cfg", filled("D {port} 5 pw2\nS boss\nL {dir}/act.log\n", proxy, 0));
    EXPECT_EQ(run_exec_reload(proxy), 0);
    EXPECT_TRUE(log_has(proxy, "act.log", "Config file " + proxy.config_path + " reloaded"));
    Peer fresh;
    EXPECT_EQ(try_password(proxy.port, "pw2", fresh), "");
}
