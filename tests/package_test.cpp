// SPDX-License-Identifier: MIT
// The Debian package, as an admin meets it: make deb builds it, lintian finds
// nothing, and installed it puts every file in place, waits for its config, runs
// as the user qel with the config qel-make-config --system writes, has its log
// rotated, upgrades in place to a package of another version without dropping a
// link, and leaves nothing behind when purged. It installs into this machine, so
// it runs as root only (CI runs as root on a fresh machine).
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The version of the package the test upgrades to.
#define NEXT_VERSION "99.0.1"

// Takes one package through its whole life on the real machine, each step building on the state
// the one before left, so the steps cannot be reordered. Programs go through run, which waits for
// them and returns status and output together; the proxy is the exception, as it has to stay up
// while clients talk to it. File checks compare two texts in one format, from describe for what is
// there and from expected for what should be. The Cleanup object undoes the installation however
// the test ends.
struct Command {
    int status = -1;
    std::string output; // standard output and error together
};

// The outer make's job server is not this one's.
const std::vector<std::string> PLAIN_ENV = {"MAKEFLAGS", "MFLAGS",  "MAKELEVEL", "CXXFLAGS",
                                            "CPPFLAGS",  "LDFLAGS", "CFLAGS"};

Command run(const std::vector<std::string>& argv, Millis limit = 60000ms,
            const std::string& cwd = "/") {
    // Holds the output only during the call; it is read into the result before the directory goes
    // away.
    TempDir scratch;
    std::string output = scratch.file("output");
    // env looks the program up on PATH.
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), argv.begin(), argv.end());
    int pid = spawn_program(command, cwd, PLAIN_ENV, output);
    Command result;
    result.status = wait_child(pid, limit);
    // A status of -1 means the program did not end in time. It is killed and collected, the status
    // stays -1 so that a check for 0 fails, and the output written so far is still returned to
    // explain the hang.
    if (result.status == -1) {
        kill(pid, SIGKILL);
        wait_child(pid, 5000ms);
    }
    result.output = read_file(output);
    return result;
}

// lstat does not follow links, so a dangling symbolic link left after the purge still counts as
// existing.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

struct Entry {
    std::string path;
    unsigned mode;
    std::string owner;
    std::string group;
};

// Turns owner, group and mode into one line, so a failed comparison shows all of them at once. A
// missing file gives a text that expected never produces.
std::string describe(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return path + ": missing";
    passwd* user = getpwuid(info.st_uid);
    group* grp = getgrgid(info.st_gid);
    char mode[8];
    // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so an
    // unwanted one shows up: 0755 prints as "0755", with setuid as "4755".
    snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
    return path + ": " + mode + " " + (user ? user->pw_name : "?") + ":" +
           (grp ? grp->gr_name : "?");
}

// Must keep the same format as describe. The log directory, for example, gives "/var/log/qel: 0750
// qel:qel".
std::string expected(const Entry& entry) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", entry.mode);
    return entry.path + ": " + mode + " " + entry.owner + ":" + entry.group;
}

// The value of the first line of the config that starts with the key and a space.
std::string config_value(const std::string& config, const std::string& key, int index) {
    // The key counts only at the start of the text or right after a newline, and with a space
    // behind it.
    std::smatch match;
    std::regex line("(^|\n)" + key + " ([^\n]*)");
    if (!std::regex_search(config, match, line)) return "";
    // The key is put back in front so that it is word 0 again: for the L line, index 1 is the log
    // path.
    std::istringstream words(key + " " + match[2].str());
    std::string word;
    for (int i = 0; i <= index && words >> word; ++i) {
    }
    return word;
}

// Whatever a failed step leaves, the next run and the machine start clean.
struct Cleanup {
    // -1 means no proxy to stop. The test sets it back once it has collected the proxy, since the
    // system may give the old number to another process.
    int proxy_pid = -1;
    // Runs on an early return from a failed ASSERT too. The proxy is stopped first, so that the
    // purge does not pull files and user away from under it.
    ~Cleanup() {
        if (proxy_pid > 0) {
            kill(proxy_pid, SIGKILL);
            wait_child(proxy_pid, 5000ms);
        }
        run({"dpkg", "--purge", "qel"});
    }
};

} // namespace

TEST(Package, BuildsInstallsRunsRotatesAndPurges) {
    if (geteuid() != 0) GTEST_SKIP() << "installs a package into this machine: root only";
    Cleanup cleanup;
    run({"dpkg", "--purge", "qel"});

    const std::string deb_dir = std::string(QEL_BUILD_DIR) + "/deb";
    Command built = run({"make", "-C", QEL_SOURCE_DIR, "deb", "DEB_DIR=" + deb_dir}, 540000ms);
    ASSERT_EQ(built.status, 0) << built.output;
    const std::string deb = deb_dir + "/qel_" QEL_VERSION "_amd64.deb";
    ASSERT_TRUE(exists(deb)) << built.output;

    // The .changes names every file it lists, the -dbgsym package among them.
    const std::string changes = deb_dir + "/qel_" QEL_VERSION "_amd64.changes";
    EXPECT_TRUE(exists(deb_dir + "/qel-dbgsym_" QEL_VERSION "_amd64.deb")) << built.output;
    Command lint = run({"lintian", "--fail-on", "error,warning", changes}, 300000ms);
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(lint.output.find("\nE: "), std::string::npos) << lint.output;
    EXPECT_EQ(lint.output.find("W: "), std::string::npos) << lint.output;
    // The program's own spellings are overridden, with the reason; nothing else is.
    EXPECT_EQ(lint.output.find("spelling-error-in-binary"), std::string::npos) << lint.output;
    EXPECT_EQ(lint.output.find("typo-in-manual-page"), std::string::npos) << lint.output;
    EXPECT_EQ(lint.output.find("bash-term-in-posix-shell"), std::string::npos) << lint.output;

    Command installed = run({"dpkg", "-i", deb});
    ASSERT_EQ(installed.status, 0) << installed.output;
    const Entry entries[] = {
        {"/usr/bin/qel", 0755, "root", "root"},
        {"/usr/bin/qel-make-config", 0755, "root", "root"},
        {"/usr/share/man/man1/qel.1.gz", 0644, "root", "root"},
        {"/usr/share/man/man1/qel-make-config.1.gz", 0644, "root", "root"},
        {"/usr/share/qel/qel.cfg.example", 0644, "root", "root"},
        {"/lib/systemd/system/qel.service", 0644, "root", "root"},
        {"/etc/logrotate.d/qel", 0644, "root", "root"},
        {"/usr/share/doc/qel/README.Debian", 0644, "root", "root"},
        {"/usr/share/doc/qel/copyright", 0644, "root", "root"},
        {"/var/log/qel", 0750, "qel", "qel"},
    };
    for (const Entry& entry : entries)
        EXPECT_EQ(describe(entry.path), expected(entry));
    EXPECT_NE(getpwnam("qel"), nullptr) << "no user qel";
    EXPECT_FALSE(exists("/etc/qel/qel.cfg")) << "the package shipped a config";

    // Debian 12's dpkg-buildflags has no branch protection (hardening=+all still
    // gives no -fcf-protection); every other protection must be there.
    Command hardening = run({"hardening-check", "--nocfprotection", "/usr/bin/qel"});
    EXPECT_EQ(hardening.status, 0) << hardening.output;

    // No systemctl: the unit is checked offline, and its condition holds it back.
    Command verify = run({"systemd-analyze", "verify", "/lib/systemd/system/qel.service"});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
    std::string unit = read_file("/lib/systemd/system/qel.service");
    EXPECT_NE(unit.find("\nConditionPathExists=/etc/qel/qel.cfg\n"), std::string::npos);
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/qel /etc/qel/qel.cfg\n"), std::string::npos);
    if (exists("/run/systemd/system")) {
        Command active = run({"systemctl", "is-active", "qel"});
        EXPECT_EQ(active.output, "inactive\n");
    }
    Command security =
        run({"systemd-analyze", "security", "--offline=true", "/lib/systemd/system/qel.service"});
    std::smatch exposure;
    ASSERT_TRUE(std::regex_search(security.output, exposure,
                                  std::regex("Overall exposure level for qel.service: ([0-9.]+)")))
        << security.output;
    // 1.1 before the ident port's capability, which also needs the host's user
    // namespace: 1.4 with it.
    EXPECT_LE(std::stod(exposure[1]), 1.4);
    EXPECT_NE(unit.find("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
    EXPECT_NE(unit.find("\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"), std::string::npos);

    TempDir work;
    TerminalRun made = run_on_terminal({"/usr/bin/qel-make-config", "--system"}, work.path);
    ASSERT_EQ(made.status, 0) << made.errors;
    std::smatch client, supervisor;
    ASSERT_TRUE(std::regex_search(made.terminal, client,
                                  std::regex("client password \\(PASS\\): +(\\S+)")));
    ASSERT_TRUE(std::regex_search(made.terminal, supervisor,
                                  std::regex("supervisor password \\(MAIN\\): +(\\S+)")));
    EXPECT_EQ(describe("/etc/qel/qel.cfg"), expected({"/etc/qel/qel.cfg", 0640, "root", "qel"}));
    std::string config = read_file("/etc/qel/qel.cfg");
    EXPECT_EQ(config.find(client[1].str()), std::string::npos) << "a plain password in the file";
    EXPECT_EQ(config.find(supervisor[1].str()), std::string::npos);
    EXPECT_EQ(config_value(config, "D", 3).rfind("$y$", 0), 0u) << config;
    EXPECT_EQ(config_value(config, "S", 1).rfind("$y$", 0), 0u) << config;
    EXPECT_EQ(config_value(config, "L", 1), "/var/log/qel/qel.log");
    EXPECT_EQ(config_value(config, "P", 1), "/run/qel/qel.pid");

    // Before the first start /run/qel is not there yet: a note, not a fault.
    Command check = run({"/usr/bin/qel", "--check", "/etc/qel/qel.cfg"});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("Note: pid file /run/qel/qel.pid: the folder /run/qel will be "
                                "created by the service\n"),
              std::string::npos)
        << check.output;
    EXPECT_EQ(check.output.find("Skipping"), std::string::npos) << check.output;

    // As the admin would: a port of one's own. /run/qel and /var/lib/qel are what
    // the unit's RuntimeDirectory= and StateDirectory= make.
    unsigned port = free_port();
    ASSERT_EQ(run({"sed", "-i", "s/^D 6670 /D " + std::to_string(port) + " /", "/etc/qel/qel.cfg"})
                  .status,
              0);
    ASSERT_EQ(run({"install", "-d", "-o", "qel", "-g", "qel", "/run/qel"}).status, 0);
    ASSERT_EQ(run({"install", "-d", "-m", "0700", "-o", "qel", "-g", "qel", "/var/lib/qel"}).status,
              0);
    std::string console = work.file("console");
    cleanup.proxy_pid =
        spawn_program({"/usr/bin/setpriv", "--reuid=qel", "--regid=qel", "--clear-groups",
                       "/usr/bin/qel", "/etc/qel/qel.cfg"},
                      "/", {std::string("QEL_TEST_NAME_SERVERS=") + SILENT_NAME_SERVER}, console);
    ASSERT_TRUE(wait_until(
        [&] { return read_file("/run/qel/qel.pid") == std::to_string(cleanup.proxy_pid) + "\n"; },
        5000ms))
        << read_file(console);
    Listener upstream;
    Peer user = Peer::connect_to(port);
    ASSERT_TRUE(user.send_all("NICK ann\r\nUSER ann 0 * :Ann\r\nPASS " + client[1].str() +
                              "\r\nCONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n"));
    Peer server = upstream.accept_one(5000ms);
    ASSERT_GE(server.socket, 0) << read_file(console);
    EXPECT_EQ(read_line_blocking(server), "NICK ann\n");
    EXPECT_NE(read_line_containing(user, "Suceeded connection"), "");

    // Rotated, the log starts afresh and takes the next line.
    const std::string log = "/var/log/qel/qel.log";
    ASSERT_NE(read_file(log).find("QEL started. pid"), std::string::npos) << read_file(log);
    Command rotated = run({"logrotate", "-f", "-s", work.file("state"), "/etc/logrotate.d/qel"});
    ASSERT_EQ(rotated.status, 0) << rotated.output;
    EXPECT_NE(read_file(log + ".1").find("QEL started. pid"), std::string::npos);
    Peer next = Peer::connect_to(port);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(log).find("Connection from") != std::string::npos; }, 5000ms))
        << "the new log got: " << read_file(log);
    EXPECT_EQ(read_file(log).find("QEL started"), std::string::npos);

    // A package of another version, installed over this one while it runs: without
    // systemd the postinst signals the pid of the pid file, and the link stays.
    const std::string next_dir = std::string(QEL_BUILD_DIR) + "/deb-next";
    Command rebuilt =
        run({"sh", std::string(QEL_SOURCE_DIR) + "/tools/make-deb.sh", next_dir, NEXT_VERSION},
            540000ms);
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.output;
    Command upgraded = run({"dpkg", "-i", next_dir + "/qel_" NEXT_VERSION "_amd64.deb"});
    ASSERT_EQ(upgraded.status, 0) << upgraded.output;
    EXPECT_NE(upgraded.output.find("qel: upgrading process " + std::to_string(cleanup.proxy_pid) +
                                   " in place (SIGUSR2)\n"),
              std::string::npos)
        << upgraded.output;
    EXPECT_NE(upgraded.output.find("qel: QEL upgraded from " QEL_VERSION " to " NEXT_VERSION
                                   ": 1 links and "),
              std::string::npos)
        << upgraded.output;
    EXPECT_NE(read_file(log).find("QEL upgraded from " QEL_VERSION " to " NEXT_VERSION),
              std::string::npos)
        << read_file(log);
    EXPECT_TRUE(process_alive(cleanup.proxy_pid));
    ASSERT_TRUE(user.send_all("PRIVMSG #c :after the upgrade\r\n"));
    EXPECT_EQ(read_line_containing(server, "after the upgrade"),
              "PRIVMSG #c :after the upgrade\r\n");
    ASSERT_TRUE(server.send_all(":s PRIVMSG ann :still linked\r\n"));
    EXPECT_EQ(read_line_containing(user, "still linked"), ":s PRIVMSG ann :still linked\r\n");
    Command version = run({"/usr/bin/qel", "--version"});
    EXPECT_EQ(version.output, "QEL irc proxy version " NEXT_VERSION "\n");

    kill(cleanup.proxy_pid, SIGTERM);
    EXPECT_EQ(wait_child(cleanup.proxy_pid, 5000ms), 0);
    cleanup.proxy_pid = -1;
    Command purged = run({"dpkg", "--purge", "qel"});
    ASSERT_EQ(purged.status, 0) << purged.output;
    for (const char* path :
         {"/usr/bin/qel", "/usr/bin/qel-make-config", "/usr/share/qel", "/usr/share/doc/qel",
          "/usr/share/man/man1/qel.1.gz", "/usr/share/man/man1/qel-make-config.1.gz",
          "/lib/systemd/system/qel.service", "/etc/logrotate.d/qel", "/etc/qel", "/var/log/qel",
          "/run/qel", "/var/lib/qel", "/usr/share/lintian/overrides/qel"})
        EXPECT_FALSE(exists(path)) << path << " is left after the purge";
}
