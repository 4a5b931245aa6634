// SPDX-License-Identifier: MIT
// The package's in-place upgrade (debian/upgrade-in-place, run by the postinst) from
// the source tree: which way it signals the service, with systemd as PID 1 or
// without, and what it says of the outcome. Each run has a /run of its own (a mount
// namespace with a tmpfs), where a test puts /run/systemd/system or not, and a
// systemctl of the test's on PATH. The package test upgrades a real service.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string SCRIPT = std::string(QEL_SOURCE_DIR) + "/debian/upgrade-in-place";

struct InPlaceCase {
    const char* name;
    bool systemd;       // /run/systemd/system exists
    int active;         // what systemctl is-active answers
    std::string answer; // the line systemctl kill makes the service log
    bool pid_file;      // the P line names a process of the test's (not qel's)
    std::string calls;  // systemctl's command lines, one a line
    std::string output; // every line of the script's output
};
void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.name; }

const std::string UPGRADED = "QEL upgraded from 1.0.0 to 1.0.1: 3 links and 1 clients kept, 0 "
                             "TLS connections closed";
const std::string REFUSED = "Upgrade refused: --check of the new binary failed (exit 2)";
const std::string RESTART =
    "qel: to restart it deliberately (every connection is dropped): systemctl restart qel\n";
const std::string SYSTEMD_CALLS = "is-active --quiet qel.service\n--system daemon-reload\nkill -s "
                                  "USR2 --kill-whom=main qel.service\n";

const InPlaceCase CASES[] = {
    {"systemd, the service upgraded", true, 0, UPGRADED, true, SYSTEMD_CALLS,
     "qel: upgrading the running service in place (SIGUSR2)\nqel: " + UPGRADED + "\n"},
    {"systemd, the upgrade refused", true, 0, REFUSED, true, SYSTEMD_CALLS,
     "qel: upgrading the running service in place (SIGUSR2)\nqel: " + REFUSED +
         "\nqel: the old binary keeps running, with every connection\n" + RESTART},
    // Not active under systemd, or no systemd at all: the pid file's process, which
    // is signalled only when it is qel's. The test's own process is not.
    {"systemd, the service not active", true, 3, UPGRADED, true, "is-active --quiet qel.service\n",
     "qel: process {pid} of {dir}/qel.pid is not /usr/bin/qel run by qel: not signalled\n"},
    {"no systemd", false, 0, UPGRADED, true, "",
     "qel: process {pid} of {dir}/qel.pid is not /usr/bin/qel run by qel: not signalled\n"},
    {"no systemd, no pid file", false, 0, UPGRADED, false, "",
     "qel: no running service found (no pid in {dir}/qel.pid): nothing to upgrade\n"},
};

std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
}

} // namespace

class InPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlace, SignalsTheServiceTheWayThisMachineRunsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a mount namespace of its own: root only";
    const InPlaceCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.file("qel.log");
    dir.write("qel.log", "Sun Jan 03 09:00:00 2027: QEL started. pid 7\n");
    dir.write("qel.cfg", "D 6670 5\nS adm\nL " + log + "\nP " + dir.file("qel.pid") + "\n");
    // What stands in for the service: a process of the test's, which SIGUSR2 would end.
    int bystander = spawn_program({"/bin/sleep", "30"}, "", {}, dir.file("sleep.out"));
    ASSERT_GT(bystander, 0);
    if (c.pid_file) dir.write("qel.pid", std::to_string(bystander) + "\n");
    std::string bin = dir.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string systemctl = dir.write(
        "bin/systemctl", "#!/bin/sh\necho \"$*\" >>" + dir.file("calls") + "\ncase $1 in\n" +
                             "is-active) exit " + std::to_string(c.active) + " ;;\n" +
                             "kill) echo \"Sun Jan 03 09:00:01 2027: " + c.answer + "\" >>" + log +
                             " ;;\nesac\nexit 0\n");
    ASSERT_EQ(chmod(systemctl.c_str(), 0755), 0);
    std::string setup = "mount -t tmpfs tmpfs /run && ";
    if (c.systemd) setup += "mkdir -p /run/systemd/system && ";
    int pid = spawn_program(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         setup + "PATH=" + bin + ":$PATH exec sh " + SCRIPT + " " + dir.file("qel.cfg")},
        "", {}, dir.file("output"));
    EXPECT_EQ(wait_child(pid, 20000ms), 0);
    std::string expected =
        replaced(replaced(c.output, "{pid}", std::to_string(bystander)), "{dir}", dir.path);
    EXPECT_EQ(read_file(dir.file("output")), expected);
    EXPECT_EQ(read_file(dir.file("calls")), c.calls);
    // Never the test's process: SIGUSR2 would have ended it.
    EXPECT_TRUE(process_alive(bystander));
    kill(bystander, SIGKILL);
    wait_child(bystander, 5000ms);
}

INSTANTIATE_TEST_SUITE_P(Postinst, InPlace, testing::ValuesIn(CASES), case_name);
