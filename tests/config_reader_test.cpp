// SPDX-License-Identifier: MIT
#include "settings/activity_log.h"
#include "startup/config_reader.h"
#include "startup/exit_codes.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// A config read from a file of the test's own, with the console output it printed.
struct Reading {
    // Declared first, so it is destroyed last: the destructor body has closed a log stream opened
    // in this directory before the directory object itself goes.
    TempDir dir;
    // Starts from the defaults and keeps its values between reads, so a test can apply the
    // environment before reading, or read a second text into the same config.
    ProxyConfig config;
    // Starts at -1 so that a reading that was never made cannot pass for the success value 0.
    int result = -1;
    std::string output;   // standard output: the console report
    std::string warnings; // standard error

    // The defaults have to be set before anything else touches the config. read_config does not
    // put them back itself: a vhost taken from the environment before the read is still there
    // after it.
    Reading() { set_config_defaults(&config); }
    // Releases what a read left in the config. The first vhost is a member of ProxyConfig and must
    // not be freed, so the walk starts at vhosts.next, the first entry that append_vhost
    // allocated.
    ~Reading() {
        if (config.log_stream != nullptr) fclose(config.log_stream);
        for (VhostEntry* entry = config.vhosts.next; entry != nullptr;) {
            // The link is copied out first because the entry may not be touched once it is freed.
            VhostEntry* next = entry->next;
            free(entry);
            entry = next;
        }
    }
    // A copy would hold the same stream and vhost pointers, and both destructors would then close
    // and free them.
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // "{dir}" in the text stands for the reading's own directory.
    void read(std::string text) {
        // The search restarts at the beginning after each replacement, which ends because the
        // directory's path does not itself hold the marker. The 5 in the replacement is the length
        // of "{dir}".
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
            text.replace(at, 5, dir.path);
        std::string path = dir.write("qel.cfg", text);
        // Both streams are captured around read_config alone. googletest allows one capture per
        // stream at a time, so a caller must not have a capture of its own running when it calls
        // read().
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result = read_config(path.c_str(), &config);
        warnings = testing::internal::GetCapturedStderr();
        output = testing::internal::GetCapturedStdout();
    }
};

// Runs the test body with the working directory set to dir, for relative file names.
struct ScopedCwd {
    // Taken before the change of directory, so that the destructor can go back to it.
    std::string previous;
    // A constructor cannot use the ASSERT macros, since they return from the function with a value
    // expression. A failed chdir is therefore recorded with ADD_FAILURE and the test goes on.
    explicit ScopedCwd(const std::string& dir) {
        char here[4096];
        // getcwd gives null when it fails, for instance on a path longer than the buffer; the root
        // then serves as the place to return to.
        previous = getcwd(here, sizeof here) != nullptr ? here : "/";
        if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    }
    // The tests declare this object after their Reading, so it is destroyed first and the process
    // has left the temporary directory before that directory's object is destroyed.
    ~ScopedCwd() {
        if (chdir(previous.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }
};

// Lists the names in chain order, beginning with the entry embedded in the config. That entry
// exists even when no V line was read, so has_vhosts must be checked first or an unfilled entry
// would be listed.
std::vector<std::string> vhost_names(const ProxyConfig& config) {
    std::vector<std::string> names;
    if (config.has_vhosts == 0) return names;
    for (const VhostEntry* entry = &config.vhosts; entry != nullptr; entry = entry->next)
        names.emplace_back(entry->name);
    return names;
}

const std::string REQUIRED = "D 7000 5\nS adm\n";

// Builds the report expected for a line with too few values. For {"D", "7000"} it gives the
// heading with (2), then "    0:D" and "    1:7000". It does not model the cut after 20 tokens,
// which has its own test.
std::string option_report(const std::vector<std::string>& tokens) {
    std::string text = "--Option line in error:(" + std::to_string(tokens.size()) + ")\n";
    for (size_t i = 0; i < tokens.size(); ++i)
        text += "    " + std::to_string(i) + ":" + tokens[i] + "\n";
    return text;
}

// Takes a char and appends it as it is, so a byte such as 0xE9 is expected raw in the message and
// not as a number.
std::string unknown(char key) {
    return std::string("Skipping unknown Field in conf file: (") + key + ")\n";
}

// One config text with everything a read of it must give. The warnings come last and have a
// default, so a case that expects none can leave them out and still demands an empty standard
// error.
struct FileCase {
    const char* name;
    std::string text;
    int result;
    std::string output;
    // Looks at the config after the read; nullptr when the result and the printed text say enough.
    std::function<void(const ProxyConfig&)> check;
    std::string warnings = "";
};

// Gives each case a fresh Reading, so nothing carries over from one text to the next. Both outputs
// are compared whole: a report too many fails a case just as a missing one does.
void run_cases(const std::vector<FileCase>& cases) {
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        reading.read(c.text);
        EXPECT_EQ(reading.result, c.result);
        EXPECT_EQ(reading.output, c.output);
        EXPECT_EQ(reading.warnings, c.warnings);
        // A std::function made from nullptr tests as false, and calling it would throw. An ASSERT
        // inside a check leaves that lambda, not this loop.
        if (c.check) c.check(reading.config);
    }
}

} // namespace

// The key is the first character of the first token, so "Daemon" reads as D and "Supervisor" as S.
// Space, colon and comma separate tokens and a tab does not, which makes "D\t7000\t5" a single
// token and thus an incomplete D line. A file that ends without a usable D and S line gives 2.
TEST(ConfigReader, DaemonAndSupervisorLines) {
    run_cases({
        {"the two required lines", REQUIRED, 0, "",
         [](const ProxyConfig& c) {
             EXPECT_EQ(c.daemon_port, 7000u);
             EXPECT_EQ(c.max_users, 5u);
             EXPECT_EQ(c.password_required, 0);
             // The password field holds a text even when no password was set, so
             // password_required, and not the field, tells whether there is one.
             EXPECT_STREQ(c.client_password, "-NONE-");
             EXPECT_EQ(c.conn_port, 6667u);
             EXPECT_STREQ(c.pid_path, "pid.qel");
             EXPECT_STREQ(c.supervisor_password, "adm");
             EXPECT_STREQ(c.default_vhost, "");
             EXPECT_EQ(c.has_vhosts, 0);
             EXPECT_EQ(c.logging, 0);
             EXPECT_EQ(c.log_stream, nullptr);
         }},
        {"client password", "D 7000 5 secret\nS adm\n", 0, "",
         [](const ProxyConfig& c) {
             EXPECT_STREQ(c.client_password, "secret");
             EXPECT_EQ(c.password_required, 1);
         }},
        {"lower case keys, colons and commas", "d:7000,5,secret\r\ns,adm\r\n", 0, "",
         [](const ProxyConfig& c) {
             EXPECT_EQ(c.daemon_port, 7000u);
             EXPECT_EQ(c.max_users, 5u);
             EXPECT_STREQ(c.client_password, "secret");
             EXPECT_STREQ(c.supervisor_password, "adm");
         }},
        {"the word Daemon is a D line", "Daemon 7000 5\nSupervisor adm\n", 0, "",
         [](const ProxyConfig& c) {
             EXPECT_EQ(c.daemon_port, 7000u);
             EXPECT_STREQ(c.supervisor_password, "adm");
         }},
        {"a trailing comment is the password, and named", "D 7000 5 # max users\nS adm\n", 0, "",
         [](const ProxyConfig& c) {
             EXPECT_STREQ(c.client_password, "#");
             EXPECT_EQ(c.password_required, 1);
         },
         "D line 1: the client password begins with #: a comment after the values is read as "
         "the password\n"},
        {"a later D line without password keeps the earlier one", "D 1 2 first\nD 7000 5\nS adm\n",
         0, "",
         [](const ProxyConfig& c) {
             EXPECT_EQ(c.daemon_port, 7000u);
             // The D line is applied value by value: port and limit are replaced by the later
             // line, while a password it does not name stays in force together with its flag.
             EXPECT_STREQ(c.client_password, "first");
             EXPECT_EQ(c.password_required, 1);
         }},
        {"a negative user limit keeps its bit pattern", "D 7000 -2\nS adm\n", 0, "",
         [](const ProxyConfig& c) { EXPECT_EQ(c.max_users, 4294967294u); }},
        {"digits then letters read as the digits", "D 7000x 12abc\nS adm\n", 0, "",
         [](const ProxyConfig& c) {
             // Conversion stops at the first character that is no digit, giving 7000 and 12. At
             // least one leading digit is needed: the next test has "abc" refused as a user limit.
             EXPECT_EQ(c.daemon_port, 7000u);
             EXPECT_EQ(c.max_users, 12u);
         }},
        {"the widest port and user limit", "D 65535 4294967295\nS adm\n", 0, "",
         [](const ProxyConfig& c) {
             // Both are the last values accepted: 65536 is no port, and 4294967295 is 2^32 - 1,
             // the largest number 32 bits hold.
             EXPECT_EQ(c.daemon_port, 65535u);
             EXPECT_EQ(c.max_users, 4294967295u);
         }},
        {"D with only a port", "D 7000\nS adm\n", 2, option_report({"D", "7000"}),
         [](const ProxyConfig& c) { EXPECT_EQ(c.daemon_port, 0u); }},
        {"tabs do not separate", "D\t7000\t5\nS adm\n", 2, option_report({"D\t7000\t5"}),
         [](const ProxyConfig& c) { EXPECT_EQ(c.daemon_port, 0u); }},
        {"S alone", "D 7000 5\nS\n", 2, option_report({"S"}),
         [](const ProxyConfig& c) { EXPECT_STREQ(c.supervisor_password, ""); }},
        {"no S line", "D 7000 5\n", 2, "", nullptr},
        {"no D line", "S adm\n", 2, "", nullptr},
        {"a commented D line", "#D 7000 5\nS adm\n", 2, "",
         [](const ProxyConfig& c) { EXPECT_EQ(c.daemon_port, 0u); }},
    });
}

// A D line whose values cannot work is skipped and named on standard error; the
// console report stays as it is. Without another valid D line the file is incomplete.
TEST(ConfigReader, FaultyDaemonLinesAreSkippedAndNamed) {
    const std::string port_warning = "Skipping D line 2: port not within 1..65535\n";
    const std::string no_digits = "Skipping D line 2: user limit has no digits\n";
    struct Case {
        const char* name;
        std::string line;
        std::string warning;
    };
    // 4294973966 is 2^32 + 6670, so a value cut to 32 bits before the range check would pass as
    // port 6670. In the same way 4294967301 is 2^32 + 5 and would become a limit of 5.
    const Case cases[] = {
        {"port 0", "D 0 5", port_warning},
        {"port 70000", "D 70000 5", port_warning},
        {"port abc reads as 0", "D abc 5", port_warning},
        {"port -1", "D -1 5", port_warning},
        {"port wrapping onto 6670", "D 4294973966 5", port_warning},
        {"forgotten user limit", "D 23456 s3cretpw", no_digits},
        {"user limit abc", "D 23456 abc pw", no_digits},
        {"user limit too large for 32 bits", "D 23456 4294967301 pw",
         "Skipping D line 2: user limit too large\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading alone;
        alone.read("# the D line comes second\n" + c.line + "\nS adm\n");
        // The faulty D line counts as absent, so the valid S line alone does not complete the
        // file.
        EXPECT_EQ(alone.result, EXIT_CONFIG_INCOMPLETE);
        EXPECT_EQ(alone.output, "");
        EXPECT_EQ(alone.warnings, c.warning);
        // Some of these lines carry a password, as "D 23456 abc pw" does. A skipped line must not
        // switch the password on.
        EXPECT_EQ(alone.config.password_required, 0);
        // When the user limit is forgotten, the password stands in its place. The warning
        // therefore says what is wrong with the value without quoting it.
        EXPECT_EQ(alone.warnings.find("s3cret"), std::string::npos) << "a password was shown";

        // An earlier valid D line stays whole: port, limit and password.
        Reading after_valid;
        // Proves that the faulty line is judged as a whole before anything is stored. With "D
        // 23456 abc pw" the port is good, yet 7000, 5 and "first" must all remain.
        after_valid.read("D 7000 5 first\n" + c.line + "\nS adm\n");
        EXPECT_EQ(after_valid.result, 0);
        EXPECT_EQ(after_valid.warnings, c.warning);
        EXPECT_EQ(after_valid.config.daemon_port, 7000u);
        EXPECT_EQ(after_valid.config.max_users, 5u);
        EXPECT_STREQ(after_valid.config.client_password, "first");
    }
}

// N and R are optional, so a faulty one leaves the result at 0 and its fields at 0. The channel
// depends on the fault: too few values give the option report on standard output, an unusable
// value gives a warning on standard error.
TEST(ConfigReader, IdentAndPaceLines) {
    const std::string ident_port = "Skipping N line 1: port not within 1..65535\n";
    const std::string pace = "Skipping R line 1: connects, seconds and cool-down must be numbers "
                             "above 0\n";
    struct Case {
        const char* name;
        std::string line;
        unsigned ident;
        // Stays 0, 0, 0 unless the whole R line is good. The default cool-down of 600 is filled in
        // with a valid line such as "R 5 60", and not after "R 0 60".
        unsigned connects, seconds, cooldown;
        std::string warning;
        std::string report; // on standard output
    };
    const Case cases[] = {
        {"N alone is port 113", "N", 113, 0, 0, 0, "", ""},
        {"N with a port", "N 1113", 1113, 0, 0, 0, "", ""},
        {"n in lower case", "n:2113", 2113, 0, 0, 0, "", ""},
        {"N port 0", "N 0", 0, 0, 0, 0, ident_port, ""},
        {"N port 70000", "N 70000", 0, 0, 0, 0, ident_port, ""},
        {"R with the default cool-down", "R 5 60", 0, 5, 60, 600, "", ""},
        {"R with a cool-down", "r 9 3600 120", 0, 9, 3600, 120, "", ""},
        {"R with no seconds", "R 5", 0, 0, 0, 0, "", option_report({"R", "5"})},
        {"R 0 connects", "R 0 60", 0, 0, 0, 0, pace, ""},
        {"R negative seconds", "R 5 -60", 0, 0, 0, 0, pace, ""},
        {"R cool-down without digits", "R 5 60 soon", 0, 0, 0, 0, pace, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        reading.read(c.line + "\n" + REQUIRED);
        EXPECT_EQ(reading.result, 0);
        EXPECT_EQ(reading.warnings, c.warning);
        EXPECT_EQ(reading.output, c.report);
        EXPECT_EQ(reading.config.ident_port, c.ident);
        EXPECT_EQ(reading.config.pace_connects, c.connects);
        EXPECT_EQ(reading.config.pace_seconds, c.seconds);
        EXPECT_EQ(reading.config.pace_cooldown, c.cooldown);
    }
}

// A port outside 1025..65534 is moved to the nearer bound without a message. "C port" has no
// digits and lands on 1025, as 0 does. "C -5" lands on 65534, as its 32-bit pattern 4294967291
// would. A bare "C" keeps the default 6667 and, unlike a bare P or X, is not reported.
TEST(ConfigReader, ConnPortIsClampedIntoTheUnprivilegedRange) {
    struct Case {
        const char* line;
        uint32_t expected;
    };
    const Case cases[] = {
        {"C 80", 1025},      {"C 0", 1025},           {"C 1024", 1025},   {"C 1025", 1025},
        {"C 1026", 1026},    {"C:7000", 7000},        {"C 65534", 65534}, {"C 65535", 65534},
        {"C 70000", 65534},  {"C -5", 65534},         {"C port", 1025},   {"C", 6667},
        {"Conn 8000", 8000}, {"C 4294967295", 65534},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Reading reading;
        reading.read(std::string(c.line) + "\n" + REQUIRED);
        EXPECT_EQ(reading.result, 0);
        EXPECT_EQ(reading.output, "");
        EXPECT_EQ(reading.warnings, "");
        EXPECT_EQ(reading.config.conn_port, c.expected);
    }
}

TEST(ConfigReader, AConnPortTooLargeFor32BitsIsSkippedNotWrapped) {
    // 2^32 + 7000 would wrap onto 7000.
    Reading reading;
    // The first C line makes the outcomes distinct: 8000 means the second line was skipped, 7000
    // that it wrapped, 65534 that it was clamped and 6667 that the default came back. By contrast
    // 4294967295 still fits 32 bits and is clamped in the test above.
    reading.read("C 8000\nC 4294974296\n" + REQUIRED);
    EXPECT_EQ(reading.result, 0);
    EXPECT_EQ(reading.output, "");
    EXPECT_EQ(reading.warnings, "Skipping C line 2: port too large\n");
    EXPECT_EQ(reading.config.conn_port, 8000u);
}

// P, X and V take one value and ignore further ones. Without a value the line is reported and its
// field keeps what it had, but the file is still complete, so the result stays 0.
TEST(ConfigReader, TextKeysAndTheirReports) {
    run_cases({
        {"P", "P my.pid\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.pid_path, "my.pid"); }},
        {"p", "p:/var/run/q.pid\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.pid_path, "/var/run/q.pid"); }},
        {"P alone", "P\n" + REQUIRED, 0, option_report({"P"}),
         [](const ProxyConfig& c) { EXPECT_STREQ(c.pid_path, "pid.qel"); }},
        {"X", "X 127.0.0.5\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.default_vhost, "127.0.0.5"); }},
        {"x", "x host.name\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.default_vhost, "host.name"); }},
        {"X alone", "X\n" + REQUIRED, 0, option_report({"X"}),
         [](const ProxyConfig& c) { EXPECT_STREQ(c.default_vhost, ""); }},
        {"V", "V 127.0.0.2\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) {
             EXPECT_EQ(c.has_vhosts, 1);
             EXPECT_EQ(vhost_names(c), std::vector<std::string>{"127.0.0.2"});
         }},
        {"two V lines chain in file order", "V first\n" + REQUIRED + "v second\n", 0, "",
         [](const ProxyConfig& c) {
             // The first V line fills the entry inside the config; later ones are allocated and
             // linked behind it.
             EXPECT_STREQ(c.vhosts.name, "first");
             // Must be an ASSERT: it leaves the lambda before the next line would follow a null
             // pointer.
             ASSERT_NE(c.vhosts.next, nullptr);
             EXPECT_STREQ(c.vhosts.next->name, "second");
             EXPECT_EQ(c.vhosts.next->next, nullptr);
         }},
        {"three V lines", "V a\nV b\nV c\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) {
             EXPECT_EQ(vhost_names(c), (std::vector<std::string>{"a", "b", "c"}));
         }},
        {"V alone", "V\n" + REQUIRED, 0, option_report({"V"}),
         [](const ProxyConfig& c) { EXPECT_EQ(c.has_vhosts, 0); }},
        {"only the first value counts", "X one two three\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.default_vhost, "one"); }},
    });
}

// An unknown key is reported and reading goes on, so the required lines after it still count.
// Leading separators are dropped before the key is taken, but a tab is none: in "\tP my.pid" the
// key is the tab itself and P is not applied. Case matters for C, whose lower-case form is
// unknown.
TEST(ConfigReader, UnknownKeysCommentsAndBlankLines) {
    run_cases({
        {"unknown letter", "Q foo\n" + REQUIRED, 0, unknown('Q'), nullptr},
        {"lower-case c is not a key", "c 7000\n" + REQUIRED, 0, unknown('c'),
         [](const ProxyConfig& c) { EXPECT_EQ(c.conn_port, 6667u); }},
        {"a digit", "1234\n" + REQUIRED, 0, unknown('1'), nullptr},
        {"a byte above 127", "\xe9t\xe9 1\n" + REQUIRED, 0, unknown('\xe9'), nullptr},
        {"leading separators are skipped", "  ,: P my.pid\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.pid_path, "my.pid"); }},
        {"a tab before the key is part of token 0", "\tP my.pid\n" + REQUIRED, 0, unknown('\t'),
         [](const ProxyConfig& c) { EXPECT_STREQ(c.pid_path, "pid.qel"); }},
        {"comments", "# D 1 2\n#\n#P x\n" + REQUIRED, 0, "",
         [](const ProxyConfig& c) {
             EXPECT_EQ(c.daemon_port, 7000u);
             EXPECT_STREQ(c.pid_path, "pid.qel");
         }},
        {"blank and separator-only lines", "\n\r\n , : \n" + REQUIRED + "\n\n", 0, "", nullptr},
        {"reports come in file order", "Q\nP\n" + REQUIRED + "D 1\nc\n", 0,
         unknown('Q') + option_report({"P"}) + option_report({"D", "1"}) + unknown('c'), nullptr},
        {"reports come before the incomplete result", "Zed\nS\n", 2,
         unknown('Z') + option_report({"S"}), nullptr},
    });
}

TEST(ConfigReader, MissingEmptyAndCommentOnlyFiles) {
    Reading missing;
    // read() cannot be used here, since it would create the file first; the capture is therefore
    // made by hand.
    testing::internal::CaptureStdout();
    missing.result = read_config(missing.dir.file("nothing.cfg").c_str(), &missing.config);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(missing.result, EXIT_CONFIG_MISSING);

    // On Linux a directory can be opened for reading and fails at the first read, so success at
    // opening does not prove there is a config file. The test asks for a non-zero result and not
    // for a certain code.
    Reading directory;
    testing::internal::CaptureStdout();
    directory.result = read_config(directory.dir.path.c_str(), &directory.config);
    // The text does not matter, but the capture has to end before run_cases starts the next one on
    // the same stream.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(directory.result, 0) << "a directory is no config file";

    run_cases({
        {"empty", "", EXIT_CONFIG_INCOMPLETE, "", nullptr},
        {"comments and blank lines only", "# nothing\n\n  \n#D 1 2\n", EXIT_CONFIG_INCOMPLETE, "",
         nullptr},
        {"no final line feed", "D 7000 5\nS adm", 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.supervisor_password, "adm"); }},
    });
}

// The second read goes into the same config, which still holds port 7000 and the password from the
// first. The result must depend on the lines seen in this read and not on fields that are already
// filled.
TEST(ConfigReader, RequirementsAreClearedForEveryRead) {
    Reading reading;
    reading.read(REQUIRED);
    ASSERT_EQ(reading.result, 0);
    reading.read("# nothing\n");
    EXPECT_EQ(reading.result, EXIT_CONFIG_INCOMPLETE);
}

TEST(ConfigReader, ALongPhysicalLineIsReadAs1023CharactersAndTheRest) {
    // The cut falls right before the P; any other cut would start the rest elsewhere.
    std::string first = "X " + std::string(1021, 'a');
    // "X " and 1021 letters fill the first piece of 1023 characters. The rest begins with these 9
    // and is padded with 468 more, so 1023 + 9 + 468 = 1500.
    std::string rest = "P newpid ";
    rest += std::string(1500 - first.size() - rest.size(), 'y');
    // These two guard the arithmetic above: with another length the cut would not fall before the
    // P and the test would prove nothing.
    ASSERT_EQ(first.size(), 1023u);
    ASSERT_EQ((first + rest).size(), 1500u);
    Reading reading;
    reading.read(first + rest + "\n" + REQUIRED);
    EXPECT_EQ(reading.result, 0);
    EXPECT_EQ(reading.output, "");
    EXPECT_EQ(reading.warnings, "Line 1 is longer than 1023 characters: read in pieces\n");
    // The first piece is applied as an X line whose 1021-letter value is then cut to 255.
    EXPECT_EQ(std::string(reading.config.default_vhost), std::string(255, 'a'));
    // The second piece is read as a line of its own, so its P is a key although it stands in the
    // middle of a physical line.
    EXPECT_STREQ(reading.config.pid_path, "newpid");
}

// The tail of a long comment is still applied, as files may rely on; the line is named.
TEST(ConfigReader, ALongLineIsNamedOnceWithItsNumber) {
    // The second piece starts in the run of spaces, so it reads as an S line.
    std::string comment_with_tail = "#" + std::string(1022, 'c') + std::string(474, ' ') + "S x";
    // The # and 1022 letters make up the first piece. The second is 474 spaces and "S x", 477
    // characters in all, and no longer begins with the #.
    ASSERT_EQ(comment_with_tail.size(), 1500u);
    struct Case {
        const char* name;
        std::string text;
        std::string warnings;
        // "x" shows that the tail of the comment was applied as an S line; "adm" that the regular
        // S line stood.
        const char* supervisor;
    };
    // The warning goes with the physical line, not the piece: 3001 characters make pieces of 1023,
    // 1023 and 955 but one warning. The line end is not counted among the 1023, be it LF or CR LF.
    // In the NUL case a length taken up to the first NUL would be 3, and the long line would go
    // unnoticed.
    const Case cases[] = {
        {"a 1500-byte comment ending in S x",
         "D 7000 5\nS adm\n\n" + comment_with_tail + "\n# after\n",
         "Line 4 is longer than 1023 characters: read in pieces\n", "x"},
        {"CR LF line ends count lines alike", "D 7000 5\r\nS adm\r\n" + comment_with_tail + "\r\n",
         "Line 3 is longer than 1023 characters: read in pieces\n", "x"},
        {"three pieces are named once", "#" + std::string(3000, ' ') + "\nD 7000 5\nS adm\n",
         "Line 1 is longer than 1023 characters: read in pieces\n", "adm"},
        {"two long lines",
         "#" + std::string(1100, ' ') + "\n#\n#" + std::string(1100, ',') + "\n" + REQUIRED,
         "Line 1 is longer than 1023 characters: read in pieces\n"
         "Line 3 is longer than 1023 characters: read in pieces\n",
         "adm"},
        {"1023 characters and a line feed fit", "#" + std::string(1022, 'c') + "\n" + REQUIRED, "",
         "adm"},
        {"1023 characters and CR LF fit", "#" + std::string(1022, 'c') + "\r\n" + REQUIRED, "",
         "adm"},
        {"a NUL byte does not end a piece",
         std::string("# a\0b", 5) + std::string(1100, ' ') + "\n" + REQUIRED,
         "Line 1 is longer than 1023 characters: read in pieces\n", "adm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        reading.read(c.text);
        EXPECT_EQ(reading.result, 0);
        EXPECT_EQ(reading.output, "");
        EXPECT_EQ(reading.warnings, c.warnings);
        EXPECT_STREQ(reading.config.supervisor_password, c.supervisor);
    }
}

TEST(ConfigReader, TheOptionLineReportShowsAtMost20Tokens) {
    struct Case {
        int count;
        int shown;
    };
    for (const Case& c : {Case{1, 1}, Case{20, 20}, Case{21, 20}, Case{101, 20}}) {
        SCOPED_TRACE(c.count);
        std::vector<std::string> texts;
        std::vector<char*> tokens;
        for (int i = 0; i < c.count; ++i)
            texts.push_back("t" + std::to_string(i));
        // The pointers are taken in a second loop, once texts has stopped growing. A push_back can
        // move the strings, and short ones keep their characters inside the object, so earlier
        // pointers would dangle.
        for (auto& text : texts)
            tokens.push_back(text.data());
        testing::internal::CaptureStdout();
        report_option_line(c.count, tokens.data());
        std::string output = testing::internal::GetCapturedStdout();
        std::string expected = "--Option line in error:(" + std::to_string(c.count) + ")\n";
        for (int i = 0; i < c.shown; ++i)
            expected += "    " + std::to_string(i) + ":t" + std::to_string(i) + "\n";
        if (c.count > c.shown)
            expected += "    ...and " + std::to_string(c.count - c.shown) + " more\n";
        EXPECT_EQ(output, expected);
    }
}

TEST(ConfigReader, OverLongTokensAreCutAt255) {
    const std::string token(300, 't');
    const std::string cut(255, 't');
    Reading reading;
    // Sends one 300-character token through each of these text fields. V appears twice because the
    // first name goes into the embedded entry and the second into an allocated one.
    reading.read("D 7000 5 " + token + "\nS " + token + "\nP " + token + "\nX " + token + "\nV " +
                 token + "\nV " + token + "\n");
    ASSERT_EQ(reading.result, 0);
    const ProxyConfig& c = reading.config;
    EXPECT_EQ(std::string(c.client_password), cut);
    EXPECT_EQ(std::string(c.supervisor_password), cut);
    EXPECT_EQ(std::string(c.pid_path), cut);
    EXPECT_EQ(std::string(c.default_vhost), cut);
    EXPECT_EQ(vhost_names(c), (std::vector<std::string>{cut, cut}));
}

// A line ends at its first NUL and what follows is dropped up to the line feed. "X \0 host" is
// thus an X without a value and gets reported, and "\0Q junk" is an empty line and not an unknown
// key.
TEST(ConfigReader, NulBytesEndTheLineWhereTheyStand) {
    using namespace std::string_literals;
    // The s suffix builds each string from the literal's full length; made from a plain char
    // pointer, the text would end at the NUL.
    run_cases({
        {"inside a value", "P ab\0cd\n"s + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.pid_path, "ab"); }},
        {"before the value", "X \0 host\n"s + REQUIRED, 0, option_report({"X"}), nullptr},
        {"first on the line", "\0Q junk\n"s + REQUIRED, 0, "", nullptr},
        {"the next line is read normally", "P a\0\nP b\n"s + REQUIRED, 0, "",
         [](const ProxyConfig& c) { EXPECT_STREQ(c.pid_path, "b"); }},
    });
}

// The line has 302 tokens, far more than the one value X uses. The surplus is neither an error nor
// reported, and must not disturb the first value.
TEST(ConfigReader, ManyTokensOnALine) {
    std::string line = "X first";
    for (int i = 0; i < 300; ++i)
        line += " v" + std::to_string(i);
    Reading reading;
    reading.read(line + "\n" + REQUIRED);
    EXPECT_EQ(reading.result, 0);
    EXPECT_EQ(reading.output, "");
    EXPECT_STREQ(reading.config.default_vhost, "first");
}

TEST(ConfigReader, RamErrorStopsReadingAtOnce) {
    // Stays set for the whole process until it is cleared, so it is reset right after the read,
    // before any check and before other tests run.
    config_fail_allocations = true;
    Reading reading;
    // "V first" needs no allocation because it fills the embedded entry, so the failure comes at
    // the second V. Had reading gone on, "Q after" would have added its own report and the D line
    // would have set the port.
    reading.read("V first\nV second\nQ after\n" + REQUIRED);
    config_fail_allocations = false;
    EXPECT_EQ(reading.result, EXIT_FATAL);
    EXPECT_EQ(reading.output, "Ram error\n");
    EXPECT_EQ(vhost_names(reading.config), std::vector<std::string>{"first"});
    EXPECT_EQ(reading.config.daemon_port, 0u) << "no line after the failure is applied";
}

// Both calls pass the head and not the last entry, so the function has to find the tail itself. A
// failed allocation gives null and must leave the last link as it was, or a later walk would run
// into a bad pointer.
TEST(ConfigReader, AppendVhostLinksAtTheTailOrLeavesTheChainAlone) {
    VhostEntry first{};
    VhostEntry* second = append_vhost(&first);
    ASSERT_NE(second, nullptr);
    VhostEntry* third = append_vhost(&first);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(first.next, second);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->next, nullptr);
    EXPECT_STREQ(third->name, "");

    config_fail_allocations = true;
    EXPECT_EQ(append_vhost(&first), nullptr);
    config_fail_allocations = false;
    EXPECT_EQ(third->next, nullptr);
    // The entries are released with free, as in Reading's destructor; the head lives on the stack
    // and is left alone.
    free(third);
    free(second);
}

TEST(ConfigReader, DefaultsAndTheEnvironment) {
    struct Case {
        const char* name;
        // Kept apart from the value because a variable that is unset and one set to an empty text
        // are different inputs, though both must leave the vhost empty.
        bool set;
        std::string irc_host;
        std::string expected;
    };
    const Case cases[] = {
        {"unset", false, "", ""},
        {"empty", true, "", ""},
        {"a value", true, "127.0.0.5", "127.0.0.5"},
        {"cut at 255", true, std::string(300, 'h'), std::string(255, 'h')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyConfig config;
        // Fills the config with non-zero bytes first, so a field that set_config_defaults forgot
        // would show up here instead of happening to be zero.
        memset(&config, 0x5a, sizeof config);
        set_config_defaults(&config);
        EXPECT_EQ(config.vhosts.next, nullptr);
        EXPECT_EQ(config.log_stream, nullptr);
        EXPECT_EQ(config.daemon_port, 0u);
        EXPECT_EQ(config.logging, 0);
        EXPECT_STREQ(config.supervisor_password, "");
        if (c.set)
            setenv("IRC_HOST", c.irc_host.c_str(), 1);
        else
            unsetenv("IRC_HOST");
        apply_environment(&config);
        // The environment belongs to the whole process: a value left behind would reach the next
        // case and later tests.
        unsetenv("IRC_HOST");
        EXPECT_EQ(std::string(config.default_vhost), c.expected);
    }
}

TEST(ConfigReader, AnXLineReplacesTheVhostFromTheEnvironment) {
    struct Case {
        std::string text;
        const char* expected;
    };
    const Case cases[] = {{"X 127.0.0.9\n" + REQUIRED, "127.0.0.9"}, {REQUIRED, "127.0.0.5"}};
    for (const Case& c : cases) {
        Reading reading;
        setenv("IRC_HOST", "127.0.0.5", 1);
        apply_environment(&reading.config);
        // Removed before the read, so what is checked afterwards is what apply_environment stored
        // in the config.
        unsetenv("IRC_HOST");
        reading.read(c.text);
        EXPECT_EQ(reading.result, 0);
        EXPECT_STREQ(reading.config.default_vhost, c.expected);
    }
}

namespace {

// What a file must look like after one probe was logged: Line means it holds exactly that one log
// line, Empty that it was created but not written to, Absent that it does not exist.
enum class Holds { Line, Empty, Absent };

struct LogCase {
    const char* name;
    std::string text;
    int logging;
    std::string output;
    // Names relative to the reading's directory. Files opened but not chosen are listed too, to
    // show that the probe did not go to them.
    std::vector<std::pair<std::string, Holds>> files;
    std::string warnings = ""; // "{dir}" is the reading's directory
};

// Holds the marker because the directory differs for each reading; with_dir fills it in before the
// comparison. The end is the system's text for a missing file, so it depends on the C library's
// message language.
const char MISSING_DIRECTORY[] = "Skipping log file {dir}/none/a.log: No such file or directory\n";

// Does for expected text what Reading::read does for the config text, so both name the same
// directory.
std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, dir);
    return text;
}

} // namespace

TEST(ConfigReader, LogAndIdentLinesDecideWhereLogLinesGo) {
    const LogCase cases[] = {
        {"L alone", "L {dir}/a.log", 1, "", {{"a.log", Holds::Line}}},
        {"l lower case", "l:{dir}/a.log", 1, "", {{"a.log", Holds::Line}}},
        {"L then I",
         "L {dir}/a.log\nI {dir}/b.log",
         1,
         "",
         {{"a.log", Holds::Empty}, {"b.log", Holds::Line}}},
        {"I then L",
         "I {dir}/b.log\nL {dir}/a.log",
         1,
         "",
         {{"a.log", Holds::Line}, {"b.log", Holds::Empty}}},
        {"I alone creates its file", "i {dir}/b.log", 0, "", {{"b.log", Holds::Empty}}},
        {"I without a name opens .ident", "I", 0, "", {{".ident", Holds::Empty}}},
        {"L in a missing directory",
         "L {dir}/none/a.log",
         0,
         "",
         {{"none", Holds::Absent}},
         MISSING_DIRECTORY},
        {"I then a failed L",
         "I {dir}/b.log\nL {dir}/none/a.log",
         0,
         "",
         {{"b.log", Holds::Empty}},
         MISSING_DIRECTORY},
        {"L then a failed L",
         "L {dir}/a.log\nL {dir}/none/a.log",
         1,
         "",
         {{"a.log", Holds::Empty}},
         MISSING_DIRECTORY},
        {"L alone without a file", "L", 0, option_report({"L"}), {}},
        {"a colon cuts the path",
         "L log:txt",
         1,
         "",
         {{"log", Holds::Line}, {"log:txt", Holds::Absent}}},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        // Names without a directory, such as ".ident" and "log", are opened relative to the
        // working directory, so it has to be changed before the read.
        ScopedCwd cwd(reading.dir.path);
        reading.read(c.text + "\n" + REQUIRED);
        EXPECT_EQ(reading.result, 0);
        EXPECT_EQ(reading.output, c.output);
        EXPECT_EQ(reading.warnings, with_dir(c.warnings, reading.dir.path));
        EXPECT_EQ(reading.config.logging, c.logging);
        // The files are read back while the reading, and with it the stream, is still open, so a
        // line has to have reached the file by the time log_event returns.
        log_event(&reading.config, "probe");
        for (const auto& [name, holds] : c.files) {
            std::string path = reading.dir.file(name);
            // Asked for separately because the content alone is not enough to tell an empty file
            // from one that is absent.
            bool exists = access(path.c_str(), F_OK) == 0;
            std::string content = read_file(path);
            switch (holds) {
            case Holds::Absent:
                EXPECT_FALSE(exists) << name;
                break;
            case Holds::Empty:
                EXPECT_TRUE(exists) << name;
                EXPECT_EQ(content, "") << name;
                break;
            case Holds::Line:
                // A 24-character prefix, ": ", the five letters of "probe" and a line feed make
                // 32. The prefix changes from run to run, so only its length is checked; the next
                // line compares the rest.
                EXPECT_EQ(content.size(), 24u + 2 + 5 + 1) << name;
                EXPECT_EQ(content.substr(24), ": probe\n") << name;
                break;
            }
        }
    }
}

// Arbitrary bytes in a config file: the reader neither crashes nor overruns a field
// (the sanitizers watch the run), and every text field stays terminated.
TEST(ConfigReader, ArbitraryBytesNeverOverrunAField) {
    // The fixed seed repeats the same texts on each run, so a failing round can be run again. The
    // standard fixes the output of mt19937 but not that of its distributions, which makes the
    // plain remainders below the repeatable choice.
    std::mt19937 random(20240601);
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and "0123" would become part of it.
    const char alphabet[] = "DdSsPpXxVvCcLlIi#Q: ,\r\n\t\0\x80\xff"
                            "0123456789-+abc";
    for (int round = 0; round < 200; ++round) {
        std::string text;
        // Runs from 0 to 3999, which covers the empty file as well as lines well past the
        // 1023-character piece.
        size_t length = random() % 4000;
        for (size_t i = 0; i < length; ++i) {
            // No slash, so L and I lines only ever name files in the working directory.
            char byte = static_cast<char>(random() % 256);
            // About a quarter of the characters are arbitrary bytes. The rest come from the
            // alphabet of keys, separators and digits, without which few lines would get past the
            // unknown-key report.
            if (random() % 4 == 0)
                text += byte == '/' ? 'x' : byte;
            else
                text += alphabet[random() % (sizeof alphabet - 1)];
        }
        Reading reading;
        ScopedCwd cwd(reading.dir.path);
        reading.read(text);
        // Arbitrary text either happens to hold valid D and S lines or is incomplete. Any other
        // code would mean that the file was not read or that the reader gave up.
        ASSERT_TRUE(reading.result == 0 || reading.result == EXIT_CONFIG_INCOMPLETE)
            << "round " << round;
        const ProxyConfig& c = reading.config;
        // strnlen stops at the given size, so a field without a terminator yields exactly
        // CONFIG_TEXT_SIZE and fails the check without being read past its end.
        for (const char* field :
             {c.pid_path, c.client_password, c.default_vhost, c.supervisor_password, c.vhosts.name})
            ASSERT_LT(strnlen(field, CONFIG_TEXT_SIZE), size_t(CONFIG_TEXT_SIZE));
        // Starts behind the embedded entry, whose name is checked in the list above.
        for (const VhostEntry* entry = c.vhosts.next; entry != nullptr; entry = entry->next)
            ASSERT_LT(strnlen(entry->name, CONFIG_TEXT_SIZE), size_t(CONFIG_TEXT_SIZE));
        // Holds whatever C lines turned up: the port is either the default 6667 or a value clamped
        // into this range.
        EXPECT_TRUE(c.conn_port >= 1025 && c.conn_port <= 65534) << "round " << round;
    }
}

// Address lines keep a bracketed value whole, so that an IPv6 literal survives the
// colon separator; every other line, and a bracket left open, read as before.
TEST(ConfigReader, BracketedAddressesAndTheTlsKeys) {
    struct Case {
        const char* name;
        const char* line;
        // Turns the field a case is about into text, so that one table can cover fields of
        // different kinds.
        std::function<std::string(const ProxyConfig&)> field;
        const char* expected;
    };
    auto first_vhost = [](const ProxyConfig& c) { return std::string(c.vhosts.name); };
    auto default_vhost = [](const ProxyConfig& c) { return std::string(c.default_vhost); };
    auto listen = [](const ProxyConfig& c) { return std::string(c.listen_address); };
    auto supervisor = [](const ProxyConfig& c) { return std::string(c.supervisor_password); };
    // Joins the three T values, so a skipped line shows as a port of 0 and two empty names: "0",
    // then two spaces. That proves the file names were not stored either when the port was
    // refused.
    auto tls = [](const ProxyConfig& c) {
        return std::to_string(c.tls_port) + " " + c.tls_cert_file + " " + c.tls_key_file;
    };
    auto ca = [](const ProxyConfig& c) { return std::string(c.extra_ca_file); };
    // Without the closing bracket the colon separates again, so "[2001:db8::10" yields "[2001". On
    // an S line brackets have no meaning and "[a:b]" yields "[a", which keeps existing passwords
    // reading as they did.
    const Case cases[] = {
        {"V with IPv6 in brackets", "V [2001:db8::10]", first_vhost, "2001:db8::10"},
        {"lower-case v", "v [::1]", first_vhost, "::1"},
        {"X with IPv6 in brackets", "X [2001:db8::11]", default_vhost, "2001:db8::11"},
        {"B with IPv6 in brackets", "B [::1]", listen, "::1"},
        {"B with IPv4", "B 127.0.0.1", listen, "127.0.0.1"},
        {"an open bracket reads as before", "V [2001:db8::10", first_vhost, "[2001"},
        {"brackets mean nothing on an S line", "S [a:b]", supervisor, "[a"},
        {"T line", "T 6697 /etc/qel/cert.pem /etc/qel/key.pem", tls,
         "6697 /etc/qel/cert.pem /etc/qel/key.pem"},
        {"T port out of range is skipped", "T 70000 c.pem k.pem", tls, "0  "},
        {"A line", "A /etc/qel/ca.pem", ca, "/etc/qel/ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        reading.read(std::string("D 6670 5\nS boss\n") + c.line + "\n");
        EXPECT_EQ(reading.result, 0);
        EXPECT_EQ(c.field(reading.config), c.expected);
        // Shows that the key was recognised. A warning on standard error is not checked here,
        // since the T case with port 70000 is skipped on purpose.
        EXPECT_EQ(reading.output.find("Skipping unknown Field"), std::string::npos);
    }
}

// F lines name the balancers whose connections begin with a PROXY header, O the
// metrics port; a value that cannot work is named and skipped.
TEST(ConfigReader, BalancerAndMetricsLines) {
    struct Case {
        const char* name;
        const char* lines;
        // A case without a prefix expects the full address length, 32 for IPv4 and 128 for IPv6.
        // The comma after each entry makes the count and the order part of the comparison; an
        // empty text means that no balancer was stored.
        const char* balancers; // address/prefix, comma after each
        // The space is there even without an address, so "9100 " is a port with an empty address
        // and "0 " means that neither was stored.
        const char* metrics;   // port and address
        const char* warning;   // "" for none
    };
    const Case cases[] = {
        {"an IPv4 balancer", "F 192.0.2.7", "192.0.2.7/32,", "0 ", ""},
        {"an IPv4 block", "F 10.0.0.0/8", "10.0.0.0/8,", "0 ", ""},
        {"IPv6 in brackets", "F [2001:db8::1]", "2001:db8::1/128,", "0 ", ""},
        {"an IPv6 block after the brackets", "F [2001:db8::]/48", "2001:db8::/48,", "0 ", ""},
        {"an IPv6 block inside the brackets", "f [2001:db8::/32]", "2001:db8::/32,", "0 ", ""},
        {"one line per balancer", "F 192.0.2.7\nF [::1]", "192.0.2.7/32,::1/128,", "0 ", ""},
        {"not an address", "F balancer.example", "", "0 ", "Skipping F line 3: not an address"},
        {"a prefix past the address", "F 10.0.0.0/33", "", "0 ",
         "Skipping F line 3: prefix length not within 0..32"},
        {"a prefix that is no number", "F [2001:db8::]/4x", "", "0 ",
         "Skipping F line 3: prefix length not within 0..128"},
        {"metrics on loopback", "O 9100", "", "9100 ", ""},
        {"metrics on a named address", "O 9100 [::1]", "", "9100 ::1", ""},
        {"metrics port out of range", "O 0", "", "0 ", "Skipping O line 3: port not within"},
        {"metrics address that is none", "O 9100 nowhere", "", "0 ",
         "Skipping O line 3: not an address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        reading.read(std::string("D 6670 5\nS boss\n") + c.lines + "\n");
        EXPECT_EQ(reading.result, 0);
        std::string balancers;
        for (int i = 0; i < reading.config.balancer_count; ++i)
            balancers += address_text(reading.config.balancers[i].network) + "/" +
                         std::to_string(reading.config.balancers[i].prefix) + ",";
        EXPECT_EQ(balancers, c.balancers);
        EXPECT_EQ(std::to_string(reading.config.metrics_port) + " " +
                      reading.config.metrics_address,
                  c.metrics);
        // The empty case needs its own comparison: a search for an empty text succeeds in any
        // string, so an unexpected warning would go unseen.
        if (c.warning[0] == '\0')
            EXPECT_EQ(reading.warnings, "");
        else
            EXPECT_NE(reading.warnings.find(c.warning), std::string::npos) << reading.warnings;
    }
}
