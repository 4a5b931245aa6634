// SPDX-License-Identifier: MIT
// The installed tree: `cmake --install` of this build into a fresh prefix puts
// the program, its man page and its example config where a system expects them,
// and what it installed works together.
#include "support/fixtures.h"

#include "startup/exit_codes.h"
#include "util/bounded.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Installs the build into a temporary prefix and tests the result as a user would meet it: files
// in their places, the config writer, the example config and the man page. run_command starts the
// tools, captures their output and kills them at a time limit. The fixture repeats the install for
// each test, so no test sees files that another has changed. Tests that need a running proxy start
// the installed program, with the port in its config replaced by a placeholder. Page checks go
// through groff and compare its text with what the program really prints.
struct CommandResult {
    int status = -1; // exit status, or -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

// Runs a program to completion with its output and errors captured apart.
CommandResult run_command(std::vector<std::string> argv, Millis limit = 60000ms) {
    TempDir scratch;
    std::string out_path = scratch.file("out"), err_path = scratch.file("err");
    std::vector<char*> args;
    // execvp wants pointers to mutable characters. These point into argv's own strings, which is
    // why argv is taken by value and must not change before the fork.
    for (std::string& item : argv)
        args.push_back(item.data());
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    CommandResult result;
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise run or be written twice; 127 is the
        // shell's status for a command not found.
        _exit(127);
    }
    if (pid < 0) return result;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the condition holds only once the
    // child has been reaped and status filled in.
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) {
        // The second waitpid blocks, but only until the kill takes effect, and it leaves no zombie
        // behind. The result keeps status -1, as it does for a child ended by a signal, while the
        // output written so far is still read below.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    // The file type is checked too, because access grants X_OK for a directory that may be
    // searched.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // Goes on behind the inserted text, so a replacement that contains the searched text is not
    // replaced again. The searched text must not be empty: it would match at every position and
    // the loop would not end.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

std::string groff_path() {
    // An empty result means that neither path has groff, and callers test for that before they
    // render anything.
    for (const char* candidate : {"/usr/bin/groff", "/usr/local/bin/groff"})
        if (access(candidate, X_OK) == 0) return candidate;
    return "";
}

// The page as plain text, every paragraph on one line and runs of blanks folded,
// so that a phrase can be looked up whatever the line breaks.
std::string rendered_text(const std::string& page) {
    // The line length of 3000n keeps groff from breaking paragraphs. -P hands -cbou to the
    // terminal driver, which turns off escape sequences and overstriking, so bold words come out
    // as plain characters.
    CommandResult rendered =
        run_command({groff_path(), "-man", "-Tascii", "-P-cbou", "-rLL=3000n", page});
    std::string folded;
    for (char c : rendered.out) {
        // Only blanks are folded, so "a   b" becomes "a b" while line ends stay for block_from to
        // split at.
        if (c == ' ' && !folded.empty() && folded.back() == ' ') continue;
        folded.push_back(c);
    }
    return folded;
}

// The lines of text from the one holding `first` up to the first empty one.
std::vector<std::string> block_from(const std::string& text, const std::string& first) {
    std::vector<std::string> lines;
    size_t start = text.find(first);
    if (start == std::string::npos) return lines;
    // Goes back to the start of the line that holds the match; with no newline before it, the
    // block begins at the start of the text.
    start = text.rfind('\n', start);
    std::istringstream in(text.substr(start == std::string::npos ? 0 : start + 1));
    for (std::string line; std::getline(in, line);) {
        // Leading blanks are dropped, so the indented example in the page compares equal to the
        // console's lines. A line of blanks alone ends the block like an empty one.
        size_t begin = line.find_first_not_of(' ');
        if (begin == std::string::npos) break;
        lines.push_back(line.substr(begin));
    }
    return lines;
}

class InstallTest : public ::testing::Test {
  protected:
    TempDir prefix;
    std::string bin, page, example;

    void SetUp() override {
        CommandResult install =
            run_command({QEL_CMAKE_COMMAND, "--install", QEL_BUILD_DIR, "--prefix", prefix.path});
        // A fatal failure in SetUp keeps the test body from running, so every body that runs finds
        // the three paths set.
        ASSERT_EQ(install.status, 0) << install.out << install.err;
        bin = prefix.file("bin/qel");
        page = prefix.file("share/man/man1/qel.1");
        example = prefix.file("share/qel/qel.cfg.example");
    }
};

TEST_F(InstallTest, PutsProgramManPageAndExampleConfigInTheirPlaces) {
    EXPECT_TRUE(is_executable_file(bin));
    EXPECT_TRUE(is_regular_file(page));
    ASSERT_TRUE(is_regular_file(example));
    // The very files of this tree, not stale copies.
    EXPECT_EQ(read_file(example), read_file(std::string(QEL_SOURCE_DIR) + "/qel.cfg.example"));
    EXPECT_EQ(read_file(page), read_file(std::string(QEL_SOURCE_DIR) + "/man/qel.1"));
    // Compared byte for byte, so an install step that stripped or rewrote the program would fail
    // here.
    EXPECT_EQ(read_file(bin), read_file(QEL_BINARY));
    std::string make_config = prefix.file("bin/qel-make-config");
    EXPECT_TRUE(is_executable_file(make_config));
    EXPECT_EQ(read_file(make_config),
              read_file(std::string(QEL_SOURCE_DIR) + "/tools/make-config.sh"));
    EXPECT_EQ(read_file(prefix.file("share/man/man1/qel-make-config.1")),
              read_file(std::string(QEL_SOURCE_DIR) + "/man/qel-make-config.1"));
    EXPECT_EQ(read_file(prefix.file("etc/logrotate.d/qel")),
              read_file(std::string(QEL_SOURCE_DIR) + "/contrib/qel.logrotate"));
    EXPECT_FALSE(std::filesystem::exists(prefix.file("share/doc")))
        << "a file the tools need in doc/";
}

// The unit names the program where this install put it, and nothing else differs.
TEST_F(InstallTest, InstallsTheUnitWithThePathsOfThisPrefix) {
    std::string unit = read_file(prefix.file("lib/systemd/system/qel.service"));
    ASSERT_NE(unit, "");
    EXPECT_EQ(unit.find("@QEL_"), std::string::npos) << "a path left unfilled";
    std::string expected = read_file(std::string(QEL_SOURCE_DIR) + "/contrib/qel.service.in");
    // Fills in the template as the install should have done. Any other placeholder would stay in
    // the expected text, and the check above refuses it in the unit.
    replace_all(expected, "@QEL_BINARY@", bin);
    EXPECT_EQ(unit, expected);
    // The newlines at both ends pin the whole line, so nothing may stand before the key or after
    // the config path.
    EXPECT_NE(unit.find("\nExecStart=" + bin + " /etc/qel/qel.cfg\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecReload=" + bin + " --check /etc/qel/qel.cfg\n"), std::string::npos);
}

// Installed, the config writer finds the installed example, and the installed program
// runs with what it wrote and the passwords it showed.
TEST_F(InstallTest, InstalledConfigWriterMakesAConfigTheProgramRunsWith) {
    TempDir work;
    TerminalRun run = run_on_terminal({prefix.file("bin/qel-make-config"), "qel.cfg"}, work.path);
    ASSERT_EQ(run.status, 0) << run.errors;
    // The matches refer to characters inside run.terminal, so that string has to live unchanged
    // until client[1] and supervisor[1] have been used.
    std::smatch client, supervisor;
    ASSERT_TRUE(
        std::regex_search(run.terminal, client, std::regex("client password \\(PASS\\): +(\\S+)")));
    ASSERT_TRUE(std::regex_search(run.terminal, supervisor,
                                  std::regex("supervisor password \\(MAIN\\): +(\\S+)")));
    std::string config = read_file(work.file("qel.cfg"));
    // Shows that the file holds a hash and not the password shown on the terminal. It also guards
    // the replacement below, which would quietly do nothing if the line looked different.
    ASSERT_NE(config.find("\nD 6670 50 $y$"), std::string::npos) << config;
    // Swaps the fixed port for the placeholder, so the test does not need 6670 to be free.
    replace_all(config, "\nD 6670 ", "\nD {port} ");

    ProxyProcess proxy;
    ASSERT_TRUE(start_proxy_with(proxy, config, LaunchOptions{{bin}, 0}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Peer peer = Peer::connect_to(proxy.port);
    ASSERT_TRUE(peer.send_all("NICK ann\nUSER ann 0 * :Ann\nPASS " + client[1].str() + "\nMAIN " +
                              supervisor[1].str() + "\n"));
    EXPECT_NE(read_line_containing(peer, "Welcome Supervisor!!"), "");

    // Same directory, where qel.cfg now exists: the second run must stop with status 1 and say
    // why.
    TerminalRun again = run_on_terminal({prefix.file("bin/qel-make-config"), "qel.cfg"}, work.path);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.errors,
              "qel-make-config: qel.cfg exists, left as it is (--force replaces it)\n");
}

TEST_F(InstallTest, InstalledProgramRunsWithTheInstalledExampleConfig) {
    std::string config = read_file(example);
    // replace_all changes nothing when its text is missing, so both lines are required here in
    // exactly the form that is replaced further down.
    ASSERT_NE(config.find("\n#D 6670 50 CLIENT_PASSWORD\n"), std::string::npos) << config;
    ASSERT_NE(config.find("\n#S SUPERVISOR_PASSWORD\n"), std::string::npos) << config;
    {
        // Copied unedited, it must not run with the placeholder passwords.
        ProxyProcess unedited;
        // A successful start only means that the program was launched; its refusal of the config
        // shows in the exit status.
        ASSERT_TRUE(start_proxy_with(unedited, config, LaunchOptions{{bin}, 0}));
        EXPECT_EQ(unedited.wait_exit(), 2) << unedited.console();
    }
    replace_all(config, "\n#D 6670 50 CLIENT_PASSWORD\n", "\nD {port} 50 user-secret\n");
    replace_all(config, "\n#S SUPERVISOR_PASSWORD\n", "\nS boss-secret\n");

    ProxyProcess proxy;
    ASSERT_TRUE(start_proxy_with(proxy, config, LaunchOptions{{bin}, 0}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();

    // The report is the one the man page shows for the example configuration.
    std::vector<std::string> report = block_from(proxy.console(), "--Configuration:");
    // Checked before report[1] is read, as block_from returns an empty list when the heading is
    // missing.
    ASSERT_GE(report.size(), 8u) << proxy.console();
    EXPECT_EQ(report[1], "Daemon port......:" + std::to_string(proxy.port));
    if (!groff_path().empty()) {
        std::string text = rendered_text(page);
        std::vector<std::string> shown = block_from(text, "--Configuration:");
        // Equal lengths are required first, because the loop uses one index for both lists.
        ASSERT_EQ(shown.size(), report.size()) << text;
        for (size_t i = 0; i < report.size(); ++i) {
            std::string expected = shown[i];
            if (i == 1) expected = "Daemon port......:" + std::to_string(proxy.port);
            EXPECT_EQ(report[i], expected);
        }
    }

    // The pid file and the activity log land in the working directory.
    std::string pid_line = std::to_string(proxy.pid) + "\n";
    // Polled, since the pid file may appear a little after the port starts to listen.
    EXPECT_TRUE(wait_until([&] { return read_file(proxy.dir.file("pid.qel")) == pid_line; }));
    EXPECT_NE(read_file(proxy.dir.file("qel.log"))
                  .find(": QEL started. pid " + std::to_string(proxy.pid) + "\n"),
              std::string::npos);

    // Both replaced passwords are the ones in force.
    Peer client = Peer::connect_to(proxy.port);
    ASSERT_GE(client.socket, 0);
    ASSERT_TRUE(client.send_all("NICK ann\nUSER ann 0 * :Ann\nPASS user-secret\n"));
    EXPECT_NE(read_line_containing(client, "Level two"), "");
    ASSERT_TRUE(client.send_all("MAIN boss-secret\n"));
    EXPECT_EQ(read_line_containing(client, "Supervisor"),
              ":Qel!system@qel.proxy NOTICE ann :Welcome Supervisor!!\n");
}

TEST_F(InstallTest, ManPageRendersCleanlyAndNamesEveryExitMessage) {
    if (groff_path().empty()) {
        // A missing groff skips the test on a developer's machine but fails it where CI is set, so
        // the page cannot go unchecked there unnoticed.
        if (getenv("CI") != nullptr) FAIL() << "groff is required in CI";
        GTEST_SKIP() << "groff not installed (apt-get install groff-base)";
    }
    // -ww turns on all warnings and -z drops the formatted page, so whatever is left on the error
    // stream is a complaint about the page.
    CommandResult check = run_command({groff_path(), "-man", "-Tutf8", "-ww", "-z", page});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err, "") << "groff warnings for the installed page";

    std::string text = rendered_text(page);
    EXPECT_NE(text.find("QEL irc proxy version " QEL_VERSION "\n"), std::string::npos)
        << "the console example shows another version";
    // exit_message is called in the test's own process, where no config was loaded, so the global
    // path is given a fixed word first.
    copy_bounded(config_path, "path", sizeof config_path);
    // Each code is looked up as its number, a blank and its message on one line, which works
    // because rendered_text keeps a paragraph unbroken.
    for (int code : {EXIT_CONFIG_MISSING, EXIT_CONFIG_INCOMPLETE, EXIT_SOCKET, EXIT_BIND,
                     EXIT_LISTEN, EXIT_SELECT, EXIT_FATAL}) {
        char message[1024];
        exit_message(code, message, sizeof message);
        std::string entry = std::to_string(code) + " " + message;
        EXPECT_NE(text.find(entry), std::string::npos) << "not in the page: " << entry;
    }
}

} // namespace
