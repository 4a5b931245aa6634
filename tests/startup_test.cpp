// SPDX-License-Identifier: MIT
#include "startup/exit_codes.h"
#include "support/fixtures.h"
#include "util/bounded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The expected exit lines and option errors embed this string, so it must equal the name the
// binary is started under, character for character.
const std::string BINARY = QEL_BINARY;

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again. With "P {dir}/x" and "/t", the match is at 2 and the search goes on
// from 4. The searched text must not be empty: it would match at every position and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Callers pass the message without its closing full stop, which is added here along with the
// newline.
std::string exit_line(int code, const std::string& message) {
    return "Exit " + BINARY + "{" + std::to_string(code) + "} :" + message + ".\n";
}

// These two lines stand between the banner and the report of a normal start. A --check run prints
// the second line without the first, so the tests of --check build that line themselves.
std::string opening(const std::string& config_path) {
    return "Use CTRL+C to end the program.\n--Using conf file " + config_path + "\n";
}

// The console without its first line, the banner, which must name the program and version.
std::string after_banner(const std::string& console) {
    size_t end = console.find('\n');
    if (end == std::string::npos) {
        // A missing banner is recorded as a failure but does not stop the test: the console comes
        // back whole, so the caller's comparison still shows what was printed.
        ADD_FAILURE() << "no banner in: " << console;
        return console;
    }
    std::string banner = console.substr(0, end);
    // EXPECT rather than ASSERT, because the fatal assertions of GoogleTest return without a value
    // and so compile only in functions that return void.
    EXPECT_NE(banner.find("QEL"), std::string::npos) << banner;
    EXPECT_NE(banner.find(QEL_VERSION), std::string::npos) << banner;
    return console.substr(end + 1);
}

// Both prefixes serve report_text, which builds the expected lines, and with_masks_named, which
// finds the printed ones. Their dots and spaces must match the program's report exactly, or the
// masks are left in place and the comparison fails.
const char ADMIN_LINE[] = "    Admin password...:";
const char CLIENT_LINE[] = "    Client password..:";

// Replaces the masks on the two password lines with "<mask>", after checking that a
// mask is there: not empty, and never the "-NONE-" that means no client password.
std::string with_masks_named(const std::string& console) {
    // Reading by line drops each newline and the loop puts one back, so a last line without a
    // newline gains one. A comparison made through this function therefore can't notice a missing
    // final newline. Empty input stays empty.
    std::istringstream in(console);
    std::string line, result;
    while (std::getline(in, line)) {
        for (const char* prefix : {ADMIN_LINE, CLIENT_LINE}) {
            // Searching backwards from position 0 can match only at the start of the line, which
            // makes this a starts-with test.
            if (line.rfind(prefix, 0) != 0) continue;
            std::string value = line.substr(strlen(prefix));
            // The pointers are compared, not the text, which works because the loop runs over
            // these very arrays. "-NONE-" stays as it is for the client line, where report_text
            // expects it, while on the admin line it goes on to the check below and fails.
            if (prefix == CLIENT_LINE && value == "-NONE-") continue;
            EXPECT_FALSE(value.empty()) << line;
            EXPECT_NE(value, "-NONE-") << line;
            // The value is lost here, so a password printed in clear would look like a mask to the
            // comparison. That is why tests with passwords also search the raw console for them.
            line = prefix + std::string("<mask>");
        }
        result += line + "\n";
    }
    return result;
}

// The values a configuration report should show. The defaults are those of a config with nothing
// but a D line without a client password and an S line, so a test sets only what its config
// changes. The port has no default because it differs from run to run.
struct Report {
    explicit Report(unsigned daemon_port) : port(daemon_port) {}
    unsigned port;
    unsigned users = 0;
    bool client_password = false;
    unsigned conn_port = 6667;
    std::string pid_path = "pid.qel";
    // Empty stands for no default vhost, which report_text writes as "-SYSTEM DEFAULT-".
    std::string vhost_default = "";
    std::vector<std::string> vhosts = {};
};

std::string report_text(const Report& r) {
    std::string text = "--Configuration:\n";
    text += "    Daemon port......:" + std::to_string(r.port) + "\n";
    text += std::string(ADMIN_LINE) + "<mask>\n";
    text += std::string(CLIENT_LINE) + (r.client_password ? "<mask>" : "-NONE-") + "\n";
    text += "    Maxusers.........:" + std::to_string(r.users) + "\n";
    text += "    Default conn port:" + std::to_string(r.conn_port) + "\n";
    text += "    Pid File.........:" + r.pid_path + "\n";
    text += "    Vhost Default....:" +
            (r.vhost_default.empty() ? "-SYSTEM DEFAULT-" : r.vhost_default) + "\n";
    // One line for each entry, in the order of the config file. Without entries the Vhost Default
    // line is the last of the report, which one test relies on when it waits for the console.
    for (const auto& vhost : r.vhosts)
        text += "    Vhost entry......:" + vhost + "\n";
    return text;
}

// A client that registers on the real binary and gets its first notice: the proxy
// has finished start-up and runs its loop.
bool loop_answers(unsigned port) {
    Peer client = Peer::connect_to(port);
    // A negative socket means that the connection failed, which counts as no answer instead of
    // failing the test here, so that the caller decides.
    if (client.socket < 0) return false;
    if (!client.send_all("NICK probe\r\nUSER probe host server :Probe\r\n")) return false;
    // The notice must be addressed to the nickname sent above, so a line meant for anyone else is
    // not taken as the answer. An empty result counts as none within the three seconds.
    return !read_line_containing(client, " NOTICE probe :", 3000ms).empty();
}

// A name without "=" stands for a variable that is absent, unlike "IRC_HOST=", which sets it to
// nothing. Tests pass it so that a value in the developer's own environment can't change the Vhost
// Default line.
const std::vector<std::string> NO_IRC_HOST = {"IRC_HOST"};

} // namespace

namespace {

// One run of the binary in a directory of its own. The table is built before that directory
// exists, so arguments and output hold "{dir}" until the loop fills it in.
struct ExitCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // written into the run's directory
    std::vector<std::string> args;                          // "{dir}" is that directory
    int status;
    std::string output; // after the banner; "{dir}" as above
};

} // namespace

TEST(Startup, ExitsWithTheNumberedCodeAndItsMessage) {
    // The incomplete file has an S line but no D line, so it ends with 2 after its unknown Q and
    // its P without a value are reported. In the fourth case the message about Z proves that
    // qel.cfg was found without an argument. In the last a qel.cfg with D and S lines is present,
    // yet an empty argument must not fall back to it.
    const ExitCase cases[] = {
        {"missing file",
         {},
         {"{dir}/missing.cfg"},
         1,
         opening("{dir}/missing.cfg") +
             exit_line(1, "The config file ({dir}/missing.cfg) was not found")},
        {"incomplete file, after the reader's messages",
         {{"qel.cfg", "S adm\nQ\nP\n"}},
         {"{dir}/qel.cfg"},
         2,
         opening("{dir}/qel.cfg") + "Skipping unknown Field in conf file: (Q)\n" +
             "--Option line in error:(1)\n    0:P\n" +
             exit_line(2, "Configuration file did not satisfy all requirments")},
        {"no argument, no default file",
         {},
         {},
         1,
         opening("qel.cfg") + exit_line(1, "The config file (qel.cfg) was not found")},
        {"no argument reads qel.cfg in the working directory",
         {{"qel.cfg", "D 1 2\nZ\n"}},
         {},
         2,
         opening("qel.cfg") + "Skipping unknown Field in conf file: (Z)\n" +
             exit_line(2, "Configuration file did not satisfy all requirments")},
        {"empty argument",
         {{"qel.cfg", "D 1 2\nS adm\n"}},
         {""},
         1,
         opening("") + exit_line(1, "The config file () was not found")},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new directory, so the cases that expect a missing qel.cfg can't find
        // one left by an earlier case.
        TempDir dir;
        for (const auto& [name, text] : c.files)
            dir.write(name, text);
        std::vector<std::string> args;
        for (const auto& arg : c.args)
            args.push_back(replace_all(arg, "{dir}", dir.path));
        // The directory is also the working directory, on which the cases without an argument
        // depend: the program looks for plain "qel.cfg" there.
        RunResult run = run_binary(args, dir.path, NO_IRC_HOST);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(after_banner(run.output), replace_all(c.output, "{dir}", dir.path));
    }
}

TEST(Startup, APathArgumentIsCutTo255Characters) {
    TempDir dir;
    std::string cut_path = dir.path + "/";
    // Fills the path up to exactly 255 characters: a directory of 20 makes 21 with the slash, and
    // 234 more are added. The directory and slash together must not exceed 255, as the unsigned
    // subtraction would wrap to a huge count.
    cut_path += std::string(255 - cut_path.size(), 'c');
    ASSERT_EQ(cut_path.size(), 255u);
    // The file gets the name that remains after the cut, without the directory and slash, since
    // write takes a name inside the directory.
    dir.write(cut_path.substr(dir.path.size() + 1), "D 1 2\n");
    // 45 characters more make an argument of 300, and no file of that full name is written.
    std::string argument = cut_path + std::string(45, 'c');

    RunResult run = run_binary({argument}, dir.path, NO_IRC_HOST);
    // The cut path names an incomplete config: reading it, not the full argument, gives 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(after_banner(run.output),
              opening(cut_path) +
                  exit_line(2, "Configuration file did not satisfy all requirments"));

    // Again 300 characters, namely the directory, a slash and the rest in m, but now no file has
    // the cut name. Both the opening and the exit message must show the 255 characters that were
    // used, not the argument as given.
    RunResult missing = run_binary({dir.path + "/" + std::string(299 - dir.path.size(), 'm')},
                                   dir.path, NO_IRC_HOST);
    std::string shown = (dir.path + "/" + std::string(299 - dir.path.size(), 'm')).substr(0, 255);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(after_banner(missing.output),
              opening(shown) + exit_line(1, "The config file (" + shown + ") was not found"));
}

TEST(Startup, APortInUseGivesTheFullReportThenCode4AndNoPidFile) {
    // Holds its port for the whole test, so the proxy's own bind must fail.
    Listener holder;
    TempDir dir;
    std::string config = "D " + std::to_string(holder.port) + " 3 Cl1entSecret\nS Adm1nSecret\n" +
                         "P " + dir.file("proxy.pid") + "\nV 127.0.0.2\n";
    dir.write("qel.cfg", config);
    RunResult run = run_binary({dir.file("qel.cfg")}, dir.path, NO_IRC_HOST, 5000ms, true);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.errors, "Cannot bind to port " + std::to_string(holder.port) +
                              " on every address: Address already in use\n");
    Report report{holder.port};
    report.users = 3;
    report.client_password = true;
    report.pid_path = dir.file("proxy.pid");
    report.vhosts = {"127.0.0.2"};
    // The report comes before the exit line, so the operator sees the settings that led to the
    // failed bind.
    EXPECT_EQ(with_masks_named(after_banner(run.output)),
              opening(dir.file("qel.cfg")) + report_text(report) +
                  exit_line(4, "Unable to bind to socket"));
    // Both passwords contain "Secret", so one search covers them. It reads the raw output because
    // with_masks_named would have replaced a password in clear as well.
    EXPECT_EQ(run.output.find("Secret"), std::string::npos) << "a password reached the console";
    // The pid path lies in an existing directory, so the absence of the file shows that a failed
    // bind leaves none, not that it could not be written.
    EXPECT_NE(access(dir.file("proxy.pid").c_str(), F_OK), 0) << "pid file written";
}

TEST(Startup, RunningProxyHasFlushedItsReportAndWrittenItsPidFile) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 7 Cl1entSecret\nS Adm1nSecret\nC 7000\nP my.pid\n"
                            "X 127.0.0.3\nV 127.0.0.2\nV 127.0.0.3\nv 127.0.0.4\n",
                            NO_IRC_HOST));
    Report report{proxy.port};
    report.users = 7;
    report.client_password = true;
    report.conn_port = 7000;
    report.pid_path = "my.pid";
    report.vhost_default = "127.0.0.3";
    report.vhosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::string expected = opening(proxy.config_path) + report_text(report);

    // Console is a file here, so only an explicit flush puts the report there in time.
    EXPECT_TRUE(wait_until([&] {
        std::string console = proxy.console();
        // This is the last line of the report, so once it is in the file the whole report is, and
        // the exact comparison below does not race with the proxy's output.
        return console.find("    Vhost entry......:127.0.0.4\n") != std::string::npos;
    })) << proxy.console();
    EXPECT_TRUE(process_alive(proxy.pid));
    EXPECT_EQ(with_masks_named(after_banner(proxy.console())), expected);
    EXPECT_EQ(proxy.console().find("Secret"), std::string::npos)
        << "a password reached the console";

    std::string pid_file = proxy.dir.file("my.pid");
    // The pid file is polled on its own, because the report being complete does not say that this
    // file is written yet. It must hold the decimal process id and a newline, nothing else.
    EXPECT_TRUE(wait_until([&] { return read_file(pid_file) == std::to_string(proxy.pid) + "\n"; }))
        << "pid file holds \"" << read_file(pid_file) << "\"";
    EXPECT_TRUE(loop_answers(proxy.port));
}

TEST(Startup, TheVhostDefaultComesFromIrcHostUnlessAnXLineGivesOne) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* x_line;
        std::string shown; // empty: the system default
    };
    // The environment counts only without an X line, and an IRC_HOST that is set but empty gives
    // the system default, just as an absent one does. The last case also shows that a lower-case x
    // is read like X.
    const Case cases[] = {
        {"IRC_HOST and no X line", {"IRC_HOST=127.0.0.7"}, "", "127.0.0.7"},
        {"an X line wins", {"IRC_HOST=127.0.0.7"}, "X 127.0.0.9\n", "127.0.0.9"},
        {"IRC_HOST set empty", {"IRC_HOST="}, "", ""},
        {"neither", NO_IRC_HOST, "", ""},
        {"X line alone", NO_IRC_HOST, "x 127.0.0.9\n", "127.0.0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProcess proxy;
        ASSERT_TRUE(proxy.start(std::string("D {port} 0\nS adm\n") + c.x_line, c.env));
        Report report{proxy.port};
        report.vhost_default = c.shown;
        std::string expected = opening(proxy.config_path) + report_text(report);
        EXPECT_TRUE(wait_until([&] {
            std::string console = proxy.console();
            // None of these configs has a V line, so this is the last line of the report and a
            // sign that the rest is there.
            return console.find("    Vhost Default") != std::string::npos;
        })) << proxy.console();
        EXPECT_EQ(with_masks_named(after_banner(proxy.console())), expected);
    }
}

TEST(Startup, APidPathInAMissingDirectoryIsNamedOnStandardErrorAndSkipped) {
    ProxyProcess proxy;
    // Set before the start, so that the message about the pid file can be compared apart from the
    // console.
    proxy.separate_errors = true;
    ASSERT_TRUE(proxy.start("D {port} 0\nS adm\nP {dir}/none/q.pid\n", NO_IRC_HOST));
    ASSERT_TRUE(proxy.wait_listening());
    // An answering loop means that start-up is over, so the console and the errors can be compared
    // below without polling.
    EXPECT_TRUE(loop_answers(proxy.port));
    Report report{proxy.port};
    // The report shows the configured path even though nothing can be written there.
    report.pid_path = proxy.dir.file("none/q.pid");
    EXPECT_EQ(with_masks_named(after_banner(proxy.console())),
              opening(proxy.config_path) + report_text(report));
    EXPECT_EQ(proxy.errors(), "Skipping pid file " + proxy.dir.file("none/q.pid") +
                                  ": No such file or directory\n");
    EXPECT_TRUE(process_alive(proxy.pid));
    // The proxy must go on without a pid file instead of falling back to the default name.
    EXPECT_NE(access(proxy.dir.file("pid.qel").c_str(), F_OK), 0);
}

TEST(Startup, TheStartLineGoesToTheLogOnlyWhenLoggingIsOn) {
    ProxyProcess logged;
    ASSERT_TRUE(logged.start("L {dir}/activity.log\nD {port} 0\nS adm\n", NO_IRC_HOST));
    std::string log_path = logged.dir.file("activity.log");
    std::string tail = ": QEL started. pid " + std::to_string(logged.pid) + "\n";
    // The expected size counts 24 leading characters, which are checked by number alone, and the
    // known tail. Waiting for the exact size means that a second line in the log fails the test
    // too.
    EXPECT_TRUE(wait_until([&] { return read_file(log_path).size() == 24 + tail.size(); }))
        << read_file(log_path);
    EXPECT_EQ(read_file(log_path).substr(24), tail);

    ProxyProcess quiet;
    ASSERT_TRUE(quiet.start("I {dir}/ident.log\nD {port} 0\nS adm\n", NO_IRC_HOST));
    ASSERT_TRUE(quiet.wait_listening());
    ASSERT_TRUE(loop_answers(quiet.port)) << "start-up is past its log step";
    EXPECT_EQ(access(quiet.dir.file("ident.log").c_str(), F_OK), 0);
    // Still empty after loop_answers has registered a client, so neither the start nor that client
    // wrote to it.
    EXPECT_EQ(read_file(quiet.dir.file("ident.log")), "");
    EXPECT_NE(access(quiet.dir.file("activity.log").c_str(), F_OK), 0);
}

namespace {

// The message is a regular expression, so its brackets and dots have to be escaped.
struct FatalCase {
    int code;
    const char* message_pattern;
};
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// FatalCase. Without it, a failure would show the case as raw bytes.
void PrintTo(const FatalCase& c, std::ostream* out) { *out << "code " << c.code; }

class FatalExit : public testing::TestWithParam<FatalCase> {};

} // namespace

// EXPECT_EXIT runs its block in a child process, so the redirected output and the two globals set
// there do not reach the other tests. The config path is set for every code, though among these
// messages only that of code 1 contains it.
TEST_P(FatalExit, PrintsOneLineOnStandardOutputAndEndsWithTheCode) {
    const FatalCase& c = GetParam();
    // The anchors at both ends make any additional output a failure. The full stop directly after
    // the message keeps the codes apart: the pattern for 3, "Unable to open socket", does not
    // match the longer text of 5.
    std::string pattern = std::string("^Exit qel-test\\{") + std::to_string(c.code) +
                          "\\} :" + c.message_pattern + "\\.\n$";
    // The message goes to standard output; the death test watches standard error.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            invocation_name = "qel-test";
            copy_bounded(config_path, "dir/x.cfg", sizeof config_path);
            fatal_exit(c.code);
        },
        testing::ExitedWithCode(c.code), pattern);
}

// 0, 6 and 10 stand for numbers without a message of their own, 6 being a gap between numbered
// codes. The lambda names the tests Code0, Code6 and so on. GoogleTest needs these names to be
// unique, so a code can be listed once only.
INSTANTIATE_TEST_SUITE_P(
    Codes, FatalExit,
    testing::Values(FatalCase{0, "Unknown error"}, FatalCase{6, "Unknown error"},
                    FatalCase{1, "The config file \\(dir/x\\.cfg\\) was not found"},
                    FatalCase{2, "Configuration file did not satisfy all requirments"},
                    FatalCase{3, "Unable to open socket"}, FatalCase{4, "Unable to bind to socket"},
                    FatalCase{5, "Unable to open socket for listen"},
                    FatalCase{7, "Successfully went into the background"},
                    FatalCase{8, "Select call returned in error"},
                    FatalCase{9, "Shut down by Supervisor"},
                    FatalCase{255, "Fatal error such as lack of ram occured"},
                    FatalCase{10, "Unknown error"}),
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST(FatalExitMessage, ACodeOneMessageHoldsThe255CharacterPathWhole) {
    // Of the 300 characters 255 are kept, followed by the terminator.
    copy_bounded(config_path, std::string(300, 'p').c_str(), sizeof config_path);
    // The whole message takes 17 + 255 + 15 = 287 characters, so this buffer is large enough and
    // any shortening would come from the message code itself.
    char text[1024];
    exit_message(EXIT_CONFIG_MISSING, text, sizeof text);
    EXPECT_EQ(std::string(text), "The config file (" + std::string(255, 'p') + ") was not found");
    // The path is a global of this test process, so it is emptied again for the tests that follow.
    // The check above is an EXPECT, so this line is reached even when it fails.
    config_path[0] = '\0';
}

namespace {

// A directory is iterated in no particular order, so the names are sorted and callers must write
// their expected lists in sorted order. Subdirectories are listed but not entered.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

namespace {

// "{report}" is filled from a single Report in the loop, so a case that uses it needs the held
// port, five users and a client password in its config. An empty config means that no file is
// written at all.
struct CheckCase {
    const char* name;
    std::string config;            // written as qel.cfg; "{dir}" is the run's directory
    std::vector<std::string> args; // after --check
    int status;
    std::string console; // after the banner; "{report}" is the full report
    std::string errors;
};

} // namespace

// --check reads and reports as a start would, then exits: the port it names is held by
// the test, so binding it would fail, and the directory must hold the config alone after.
TEST(CommandLine, CheckReportsTheConfigWithoutOpeningASocketOrWritingAFile) {
    Listener holder;
    const std::string port = std::to_string(holder.port);
    const std::string incomplete =
        exit_line(2, "Configuration file did not satisfy all requirments");
    // All three paths could be written to, so a check that opened one for writing would show up in
    // the directory listing at the end.
    const std::string files = "L {dir}/act.log\nI {dir}/ident\nP {dir}/run.pid\n";
    // In "a forgotten user limit" the password falls into the place of the limit, and the line is
    // skipped because it has no digits there. In "neither line" the closing message groups the
    // skipped lines by letter: 1, 3 and 4 for D, 2 and 5 for S. Unusable log and pid paths keep
    // status 0, since a start goes on without those files.
    const CheckCase cases[] = {
        {"a good file",
         "D " + port + " 5 Cl1entSecret\nS Adm1nSecret\n" + files,
         {"{dir}/qel.cfg"},
         0,
         "{report}",
         ""},
        {"the default file",
         "D " + port + " 5 Cl1entSecret\nS Adm1nSecret\n" + files,
         {},
         0,
         "{report}",
         ""},
        {"a missing file",
         "",
         {"{dir}/none.cfg"},
         1,
         exit_line(1, "The config file ({dir}/none.cfg) was not found"),
         ""},
        {"no S line",
         "D " + port + " 5\nQ\n",
         {"{dir}/qel.cfg"},
         2,
         "Skipping unknown Field in conf file: (Q)\n" + incomplete,
         "{dir}/qel.cfg would not start: no S line\n"},
        {"port 0",
         "D 0 5\nS adm\n",
         {"{dir}/qel.cfg"},
         2,
         incomplete,
         "Skipping D line 1: port not within 1..65535\n{dir}/qel.cfg would not start: no valid D "
         "line, line 1 skipped\n"},
        {"port 70000",
         "D 70000 5\nS adm\n",
         {"{dir}/qel.cfg"},
         2,
         incomplete,
         "Skipping D line 1: port not within 1..65535\n{dir}/qel.cfg would not start: no valid D "
         "line, line 1 skipped\n"},
        {"port abc",
         "S adm\nD abc 5\n",
         {"{dir}/qel.cfg"},
         2,
         incomplete,
         "Skipping D line 2: port not within 1..65535\n{dir}/qel.cfg would not start: no valid D "
         "line, line 2 skipped\n"},
        {"port -1",
         "D -1 5\nS adm\n",
         {"{dir}/qel.cfg"},
         2,
         incomplete,
         "Skipping D line 1: port not within 1..65535\n{dir}/qel.cfg would not start: no valid D "
         "line, line 1 skipped\n"},
        {"a forgotten user limit",
         "D 23456 Cl1entSecret\nS adm\n",
         {"{dir}/qel.cfg"},
         2,
         incomplete,
         "Skipping D line 1: user limit has no digits\n{dir}/qel.cfg would not start: no valid D "
         "line, line 1 skipped\n"},
        {"neither line, each skipped line named",
         "D 0 5\nS\nD 1\nD x 5\nS\n",
         {"{dir}/qel.cfg"},
         2,
         "--Option line in error:(1)\n    0:S\n--Option line in error:(2)\n    0:D\n    1:1\n"
         "--Option line in error:(1)\n    0:S\n" +
             incomplete,
         "Skipping D line 1: port not within 1..65535\nSkipping D line 4: port not within "
         "1..65535\n{dir}/qel.cfg would not start: no valid D line, lines 1, 3 and 4 skipped; no "
         "S line, lines 2 and 5 skipped\n"},
        {"a log file in a missing directory",
         "D " + port + " 5 Cl1entSecret\nS Adm1nSecret\nL {dir}/none/act.log\nP {dir}/run.pid\n",
         {"{dir}/qel.cfg"},
         0,
         "{report}",
         "Skipping log file {dir}/none/act.log: No such file or directory\n"},
        {"a pid path in a missing directory",
         "D " + port + " 5 Cl1entSecret\nS Adm1nSecret\nP {dir}/none/run.pid\n",
         {"{dir}/qel.cfg"},
         0,
         "{report}",
         "Note: pid file {dir}/none/run.pid: the folder {dir}/none does not exist: a start "
         "writes no pid file\n"},
        {"a pid path in a folder that is no folder",
         "D " + port + " 5 Cl1entSecret\nS Adm1nSecret\nP {dir}/qel.cfg/run.pid\n",
         {"{dir}/qel.cfg"},
         0,
         "{report}",
         "Skipping pid file {dir}/qel.cfg/run.pid: Not a directory\n"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.config.empty()) dir.write("qel.cfg", replace_all(c.config, "{dir}", dir.path));
        std::vector<std::string> args{"--check"};
        for (const auto& arg : c.args)
            args.push_back(replace_all(arg, "{dir}", dir.path));
        RunResult run = run_binary(args, dir.path, NO_IRC_HOST, 5000ms, true);
        EXPECT_EQ(run.status, c.status);

        // args[0] is "--check", so the config path, with its directory filled in, is at index 1.
        // Without one the default name is shown.
        std::string shown_path = c.args.empty() ? "qel.cfg" : args[1];
        Report report{holder.port};
        report.users = 5;
        report.client_password = true;
        report.pid_path = dir.file("run.pid");
        // The report repeats the P line of the config, so the two cases with an unusable pid path
        // need that path here in place of run.pid.
        if (c.config.find("P {dir}/none") != std::string::npos)
            report.pid_path = dir.file("none/run.pid");
        if (c.config.find("P {dir}/qel.cfg") != std::string::npos)
            report.pid_path = dir.file("qel.cfg/run.pid");
        std::string console = replace_all(c.console, "{report}", report_text(report));
        EXPECT_EQ(with_masks_named(after_banner(run.output)),
                  "--Using conf file " + shown_path + "\n" +
                      replace_all(console, "{dir}", dir.path));
        EXPECT_EQ(run.output.find("Secret"), std::string::npos) << "a password reached the console";
        EXPECT_EQ(run.errors, replace_all(c.errors, "{dir}", dir.path));
        std::vector<std::string> left;
        // The missing-file case wrote no config, so its directory must still be empty.
        if (!c.config.empty()) left.push_back("qel.cfg");
        EXPECT_EQ(entries_of(dir.path), left) << "a file was written";
    }
}

TEST(CommandLine, CheckNamesUnusableFilesAsAStartWouldAndLeavesThemAlone) {
    TempDir dir;
    dir.write("precious", "keep\n");
    // The link points to an existing file, whose content is compared below to prove that nothing
    // was written through it.
    ASSERT_EQ(symlink("precious", dir.file("run.pid").c_str()), 0);
    // This target does not exist. Opening the link to create a file would make "elsewhere" appear,
    // which the listing at the end would reveal.
    ASSERT_EQ(symlink("elsewhere", dir.file("act.log").c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader, so the check has to find out the
    // kind of file without such an open, or it would hang.
    ASSERT_EQ(mkfifo(dir.file("ident").c_str(), 0600), 0);
    dir.write("qel.cfg", "D 6670 0\nS adm\nL " + dir.file("act.log") + "\nI " + dir.file("ident") +
                             "\nP " + dir.file("run.pid") + "\n");
    RunResult run =
        run_binary({"--check", dir.file("qel.cfg")}, dir.path, NO_IRC_HOST, 5000ms, true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "Skipping log file " + dir.file("act.log") + ": a symbolic link\n" +
                              "Skipping log file " + dir.file("ident") + ": not a regular file\n" +
                              "Skipping pid file " + dir.file("run.pid") + ": a symbolic link\n");
    EXPECT_EQ(read_file(dir.file("precious")), "keep\n");
    EXPECT_EQ(entries_of(dir.path),
              (std::vector<std::string>{"act.log", "ident", "precious", "qel.cfg", "run.pid"}));
}

namespace {

// Compared in full, so a change to the program's help has to be made here too. It is expected on
// standard output with status 0 when asked for, and on standard error with status 64 after a
// faulty command line.
const std::string USAGE =
    "Usage: qel [options] [--] [config-file]\n"
    "Runs the QEL irc proxy with the config file (default qel.cfg).\n"
    "  --check          read the config file and print its report, then exit:\n"
    "                   0 if it would start; no socket is opened and no file written\n"
    "  --hash-password  read a password from standard input and print its hash\n"
    "                   alone, for the line D <port> <users> <hash> or S <hash>\n"
    "  --handover-format <n>\n"
    "                   exit 0 if this binary can take over from one that hands\n"
    "                   over in format n (SIGUSR2 asks the new binary this first)\n"
    "  --check-handover <fd>\n"
    "                   exit 0 if this binary would take over every record of the\n"
    "                   handover in descriptor fd (SIGUSR2 asks the new binary this\n"
    "                   last, on a copy of the state)\n"
    "  -h, --help       print this text\n"
    "  -V, --version    print the version\n"
    "  --               end of the options: the config file may begin with -\n";

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string output; // "{checked NAME}": the console of --check on the file NAME
    std::string errors;
};

} // namespace

// Options stand anywhere; a start is never made of a line it cannot read. The port of
// the files is held by the test, so anything that started instead would exit 4.
TEST(CommandLine, OptionsAnywhereAndAFaultyLineNamedWithTheUsage) {
    Listener holder;
    const std::string config = "D " + std::to_string(holder.port) + " 5\nS adm\n";
    const std::string banner = "QEL irc proxy version " QEL_VERSION "\n";
    // Extra files are named and ignored, but an unknown option ends the run with 64 even after
    // them, with the messages in the order of the arguments. After "--" a word such as -h is a
    // file name, so that case ends with 1 for a missing file and prints no help.
    const ArgumentCase cases[] = {
        {"--check after the file", {"qel.cfg", "--check"}, 0, "{checked qel.cfg}", ""},
        {"--check before the file", {"--check", "qel.cfg"}, 0, "{checked qel.cfg}", ""},
        {"--help", {"--help"}, 0, USAGE, ""},
        {"-h after a file", {"qel.cfg", "-h"}, 0, USAGE, ""},
        {"--version", {"--version"}, 0, banner, ""},
        {"-V", {"-V"}, 0, banner, ""},
        {"an unknown option", {"-t"}, 64, "", BINARY + ": unknown option -t\n" + USAGE},
        {"an unknown option after the file",
         {"qel.cfg", "--chek"},
         64,
         "",
         BINARY + ": unknown option --chek\n" + USAGE},
        {"-- ends the options", {"--check", "--", "-t.cfg"}, 0, "{checked -t.cfg}", ""},
        {"an option after -- is the file",
         {"--", "-h"},
         1,
         banner + opening("-h") + exit_line(1, "The config file (-h) was not found"),
         ""},
        {"a second file is ignored and named",
         {"qel.cfg", "--check", "other.cfg"},
         0,
         "{checked qel.cfg}",
         BINARY + ": ignoring extra argument: other.cfg\n"},
        {"each later file is named",
         {"--check", "qel.cfg", "other.cfg", "--", "-t.cfg"},
         0,
         "{checked qel.cfg}",
         BINARY + ": ignoring extra argument: other.cfg\n" + BINARY +
             ": ignoring extra argument: -t.cfg\n"},
        {"an unknown option after two files",
         {"qel.cfg", "other.cfg", "-x"},
         64,
         "",
         BINARY + ": ignoring extra argument: other.cfg\n" + BINARY + ": unknown option -x\n" +
             USAGE},
        {"--hash-password with a file",
         {"--hash-password", "qel.cfg"},
         64,
         "",
         BINARY + ": --hash-password takes no config file: qel.cfg\n" + USAGE},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("qel.cfg", config);
        // This name begins with a dash, so it can be given as the config only after "--".
        // other.cfg is deliberately not created: an ignored argument must not be opened.
        dir.write("-t.cfg", config);
        RunResult run = run_binary(c.args, dir.path, NO_IRC_HOST, 5000ms, true);
        EXPECT_EQ(run.status, c.status);
        std::string expected = c.output;
        if (expected.rfind("{checked ", 0) == 0) {
            // The prefix takes 9 characters and the closing brace one. "{checked qel.cfg}" has 17,
            // so 17 - 10 = 7 characters from index 9 give "qel.cfg".
            std::string file = expected.substr(9, expected.size() - 10);
            Report report{holder.port};
            report.users = 5;
            expected = banner + "--Using conf file " + file + "\n" + report_text(report);
        }
        // The output is compared with its banner, because help must come without one and a faulty
        // line must leave standard output empty. Text without password lines passes through
        // with_masks_named unchanged.
        EXPECT_EQ(with_masks_named(run.output), expected);
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(entries_of(dir.path), (std::vector<std::string>{"-t.cfg", "qel.cfg"}));
    }
}

// A second file on the command line is ignored, as scripts of the first releases rely
// on: the proxy starts with the first and names the other once.
TEST(CommandLine, StartsWithTheFirstFileAndNamesTheSecondOnce) {
    ProxyProcess proxy;
    proxy.separate_errors = true;
    // A complete config with another port and password, so reading it instead of the first file
    // would not go unnoticed.
    proxy.dir.write("b.cfg", "D 1 5\nS other\n");
    ASSERT_TRUE(proxy.start("D {port} 5\nS adm\n", {}, {"qel.cfg", "b.cfg"}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console() << proxy.errors();
    EXPECT_NE(proxy.console().find("--Using conf file qel.cfg\n"), std::string::npos)
        << proxy.console();
    // Comparing the whole of standard error, not searching it, is what proves that the file is
    // named once.
    EXPECT_EQ(proxy.errors(), BINARY + ": ignoring extra argument: b.cfg\n");
}

// A B address that start-up could not bind is named by --check, from the machine's own
// addresses: 192.0.2.1 is a documentation address no machine of the tests holds.
TEST(CommandLine, CheckNamesAListenAddressThatIsNotOnThisMachine) {
    struct Case {
        std::string address;
        int status;
        std::string errors;
    };
    const Case cases[] = {
        {"192.0.2.1", 4, "Cannot bind to port 6670 on 192.0.2.1: not an address of this machine\n"},
        {"[2001:db8::1]", 4,
         "Cannot bind to port 6670 on 2001:db8::1: not an address of this machine\n"},
        {"127.0.0.1", 0, ""},
        {"127.0.0.9", 0, ""},
        {"0.0.0.0", 0, ""},
        {"[::]", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        TempDir dir;
        dir.write("qel.cfg", "D 6670 5\nS adm\nB " + c.address + "\n");
        RunResult run = run_binary({"--check"}, dir.path, NO_IRC_HOST, 5000ms, true);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.errors, c.errors);
        // The reason goes to standard error, and the numbered exit line still has to appear on the
        // console.
        if (c.status == 4) {
            EXPECT_NE(run.output.find(exit_line(4, "Unable to bind to socket")), std::string::npos)
                << run.output;
        }
    }
}

// Exit 4 names the port that failed and the listening address.
TEST(Startup, ABindFailureNamesTheAddressThePortAndTheError) {
    Listener holder;
    TempDir dir;
    // With a B line the message names that address, where a config without one gives "on every
    // address".
    dir.write("qel.cfg", "D " + std::to_string(holder.port) + " 5\nS adm\nB 127.0.0.1\n");
    RunResult run = run_binary({"qel.cfg"}, dir.path, NO_IRC_HOST, 5000ms, true);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.errors, "Cannot bind to port " + std::to_string(holder.port) +
                              " on 127.0.0.1: Address already in use\n");
}

// A comment after the D values is read as the client password, as files always read;
// both --check and a start say so, without showing the value.
TEST(Startup, AClientPasswordThatLooksLikeACommentIsNamed) {
    const std::string warning = "D line 2: the client password begins with #: a comment after "
                                "the values is read as the password\n";
    TempDir dir;
    // The D line is second in the file, so the number in the warning is tested and can't be a
    // constant 1.
    dir.write("qel.cfg", "S adm\nD 6670 50 #-no-password\n");
    RunResult check = run_binary({"--check"}, dir.path, NO_IRC_HOST, 5000ms, true);
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.errors, warning);
    // Eight characters of mask for a password of 13, so the mask does not give away the length.
    EXPECT_NE(check.output.find("Client password..:********"), std::string::npos);

    ProxyProcess proxy;
    proxy.separate_errors = true;
    // The D line is again the second, so the start must give the same warning as the check, word
    // for word.
    ASSERT_TRUE(proxy.start("S adm\nD {port} 50 #-no-password\n"));
    ASSERT_TRUE(proxy.wait_listening());
    EXPECT_EQ(proxy.errors(), warning);
    EXPECT_EQ(proxy.errors().find("no-password"), std::string::npos);

    TempDir plain;
    // A # further inside the password is ordinary text and must not cause the warning.
    plain.write("qel.cfg", "S adm\nD 6670 50 pw#1\n");
    EXPECT_EQ(run_binary({"--check"}, plain.path, NO_IRC_HOST, 5000ms, true).errors, "");
}

// The longest name a file system takes: the temporary file it is written to first
// has a short name of its own in the same folder.
TEST(Startup, APidFileWithA255ByteNameIsWritten) {
    const std::string name(255, 'p');
    ProxyProcess proxy;
    proxy.separate_errors = true;
    // The pid path is relative, so the file is expected in the proxy's directory, and its name
    // alone uses all 255 bytes. A temporary name made by adding a suffix to it would be too long.
    ASSERT_TRUE(proxy.start("D {port} 5\nS adm\nP " + name + "\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    EXPECT_TRUE(wait_until([&] {
        return read_file(proxy.dir.file(name)) == std::to_string(proxy.pid) + "\n";
    })) << proxy.errors();
    // A pid file that can't be written is reported on standard error, so silence here confirms
    // that no step of the writing failed.
    EXPECT_EQ(proxy.errors(), "");
}
