// SPDX-License-Identifier: MIT
// tools/make-config.sh: a config with hashed random passwords, whose plain passwords
// reach the terminal alone; it never replaces a file unless told to.
#include "support/fixtures.h"
#include "support/tls_fixtures.h"
#include "util/secrets.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

namespace {

// Built from the source directory, because the script runs with a temporary directory as its
// working directory and is not found there.
const std::string SCRIPT = std::string(QEL_SOURCE_DIR) + "/tools/make-config.sh";
// The script hashes with the program; from a source tree it is this build's.
const bool PROGRAM_NAMED = setenv("QEL_PROGRAM", QEL_BINARY, 1) == 0;

// Sorted, since directory_iterator gives entries in no set order. Hidden names are included, so a
// temporary file left by the script shows up even if its name starts with a dot.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The plain passwords as read from the terminal. A field stays empty when its label was not found,
// which the length checks in the tests catch.
struct Passwords {
    std::string client;
    std::string supervisor;
};

Passwords shown_passwords(const std::string& terminal) {
    Passwords shown;
    std::smatch match;
    // The brackets are escaped because the label is part of a regular expression. The spaces after
    // the colon may vary in number, and the password runs to the next white space.
    if (std::regex_search(terminal, match, std::regex("client password \\(PASS\\): +(\\S+)")))
        shown.client = match[1];
    if (std::regex_search(terminal, match, std::regex("supervisor password \\(MAIN\\): +(\\S+)")))
        shown.supervisor = match[1];
    return shown;
}

// The value of the first line of the config that starts with the key and a space.
std::string config_value(const std::string& config, const std::string& key, int index) {
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        // The space after the key matters: "D" must not match a line that begins with "Daemon",
        // nor a comment that begins with "#".
        if (line.rfind(key + " ", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        // Words are counted from 0 with the key itself as word 0, so index 1 of "S hash" and index
        // 3 of "D 6670 50 hash" both give the hash. The reading is done in the condition, hence
        // the empty body. A line with fewer words gives its last one.
        for (int i = 0; i <= index && words >> word; ++i) {
        }
        return word;
    }
    return "";
}

// Logs in through a proxy started with the config (its port replaced) using the passwords.
void expect_both_passwords_work(const std::string& config, const Passwords& passwords) {
    ProxyProcess proxy;
    // The pattern starts with a line feed, so it matches a real D line and not the same text
    // inside a comment. Dollar signs have a special meaning in the replacement text alone, so the
    // hashes in the config pass through unchanged.
    std::string text = std::regex_replace(config, std::regex("\nD 6670 "), "\nD {port} ");
    ASSERT_TRUE(proxy.start(text));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Peer client = Peer::connect_to(proxy.port);
    // This goes through the real login instead of comparing hashes, so it also proves that the
    // proxy can read the config the script wrote.
    ASSERT_TRUE(client.send_all("NICK ann\nUSER ann 0 * :Ann\nPASS " + passwords.client + "\n"));
    EXPECT_NE(read_line_containing(client, "Level two"), "") << "the client password failed";
    // Sent on the same connection, after the reply to the client password has been read, so a
    // failure can be told apart by its message.
    ASSERT_TRUE(client.send_all("MAIN " + passwords.supervisor + "\n"));
    EXPECT_NE(read_line_containing(client, "Welcome Supervisor!!"), "")
        << "the supervisor password failed";
}

} // namespace

// Without a terminal (make run from a script) the config is still made, so that the
// proxy starts, but its passwords are shown nowhere: not on standard output,
// which a log may keep.
TEST(MakeConfigDetached, WritesTheFileAndShowsNoPassword) {
    TempDir dir;
    // The captured output goes to a second directory, away from the one the script works in.
    TempDir scratch;
    std::string out = scratch.file("out"), err = scratch.file("err");
    // setsid starts the script in a new session, which has no controlling terminal, so it cannot
    // reach the one the tests may be run from. With --wait it stays until the script ends and
    // passes on its exit status.
    int pid = spawn_program({"/usr/bin/setsid", "--wait", SCRIPT, "x.cfg"}, dir.path, {}, out,
                            false, err);
    ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }, 10000ms));
    siginfo_t info{};
    // Fetches the exit status into info, where si_status holds the script's exit code.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    EXPECT_EQ(info.si_status, 0);
    // The whole of standard error is compared, so an extra warning fails the test as well.
    EXPECT_EQ(read_file(err),
              "make-config.sh: no terminal to show the new passwords on: they were not shown\n");
    std::string output = read_file(out);
    EXPECT_NE(output.find("No terminal: nobody saw the passwords. From a terminal, run "
                          "make-config.sh --force x.cfg for new ones."),
              std::string::npos);
    std::string config = read_file(dir.file("x.cfg"));
    // The leading line feed asks for a line of its own, not a mention in a comment. "$y$" is the
    // prefix of a yescrypt hash.
    EXPECT_NE(config.find("\nD 6670 50 $y$"), std::string::npos) << config;
    EXPECT_NE(config.find("\nS $y$"), std::string::npos);
    // Connects are paced as the example explains.
    EXPECT_NE(config.find("\nR 5 60 600\n"), std::string::npos) << config;
}

TEST(MakeConfig, WritesHashesAndShowsThePasswordsOnTheTerminalOnly) {
    // The variable is set while the program's globals are initialised, before a test starts the
    // script, so its children inherit it. This check reports a setenv that failed.
    ASSERT_TRUE(PROGRAM_NAMED);
    TempDir dir;
    TerminalRun run = run_on_terminal({SCRIPT, dir.file("new.cfg")}, dir.path);
    ASSERT_EQ(run.status, 0) << run.errors;
    Passwords shown = shown_passwords(run.terminal);
    // Fatal, because an empty string is found at position 0 of any text: without this check a
    // password that was not recognised would be reported below as one leaked off the terminal.
    ASSERT_EQ(shown.client.size(), 24u) << run.terminal;
    ASSERT_EQ(shown.supervisor.size(), 24u) << run.terminal;
    EXPECT_NE(shown.client, shown.supervisor);
    for (const std::string& text : {run.output, run.errors}) {
        EXPECT_EQ(text.find(shown.client), std::string::npos) << "a password off the terminal";
        EXPECT_EQ(text.find(shown.supervisor), std::string::npos) << "a password off the terminal";
    }
    EXPECT_NE(run.output.find("shown above on the terminal"), std::string::npos) << run.output;

    std::string config = read_file(dir.file("new.cfg"));
    // The file may hold the hashes alone; the plain passwords must not appear anywhere in it,
    // comments included.
    EXPECT_EQ(config.find(shown.client), std::string::npos) << "a plain password in the file";
    EXPECT_EQ(config.find(shown.supervisor), std::string::npos) << "a plain password in the file";
    std::string client_hash = config_value(config, "D", 3);
    std::string supervisor_hash = config_value(config, "S", 1);
    EXPECT_EQ(client_hash.rfind("$y$", 0), 0u) << config;
    EXPECT_EQ(supervisor_hash.rfind("$y$", 0), 0u) << config;
    struct stat info {};
    ASSERT_EQ(stat(dir.file("new.cfg").c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The exact list of names also catches a temporary file the script forgot to remove.
    EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{"new.cfg"}) << "a file left behind";
    // Ties the two halves together: the passwords seen on the terminal must be the ones whose
    // hashes are in the file.
    expect_both_passwords_work(config, shown);
}

// The hash cost is chosen so that one check, made inside the proxy's only loop, takes
// a few milliseconds; the default yescrypt cost would take about ten times as long.
TEST(MakeConfig, AHashItWritesIsCheckedInAFewMilliseconds) {
    TempDir dir;
    TerminalRun run = run_on_terminal({SCRIPT, dir.file("new.cfg")}, dir.path);
    ASSERT_EQ(run.status, 0) << run.errors;
    // Filled with zeros because string::copy writes no terminating zero. The strict length check
    // below keeps at least one zero after the hash.
    char stored[SECRET_FIELD_SIZE] = {};
    std::string hash = config_value(read_file(dir.file("new.cfg")), "S", 1);
    ASSERT_LT(hash.size(), sizeof stored);
    hash.copy(stored, hash.size());
    // Starts far above the limit, so the test passes only on a round that was really measured.
    Millis fastest = 1000ms;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        // A wrong password serves as well as the right one, since a hash must be computed before
        // it can be compared.
        EXPECT_FALSE(password_matches("not-the-password", stored));
        auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
        // The fastest of five rounds counts: other load on the machine can only lengthen a round,
        // so the shortest is closest to the real cost.
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, 15ms);
}

TEST(MakeConfig, LeavesAnExistingFileUnlessForced) {
    TempDir dir;
    // The word "mine" marks the old content, so that what is left of it can be searched for after
    // the forced run.
    std::string target = dir.write("qel.cfg", "D 7000 5 mine\nS mine\n");
    // Refused before anything else, with or without a terminal.
    TerminalRun refused = run_on_terminal({SCRIPT, target}, dir.path);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors,
              "make-config.sh: " + target + " exists, left as it is (--force replaces it)\n");
    // A refusal must come before passwords are shown, or the user would note down ones that no
    // file accepts.
    EXPECT_EQ(refused.terminal, "");
    EXPECT_EQ(read_file(target), "D 7000 5 mine\nS mine\n");

    // The default file name in the working directory.
    TerminalRun refused_default = run_on_terminal({SCRIPT}, dir.path);
    EXPECT_EQ(refused_default.status, 1);
    // The run without a file name met the same file, because target is the qel.cfg in its working
    // directory.
    EXPECT_EQ(read_file(target), "D 7000 5 mine\nS mine\n");

    TerminalRun forced = run_on_terminal({SCRIPT, "--force", target}, dir.path);
    ASSERT_EQ(forced.status, 0) << forced.errors;
    std::string config = read_file(target);
    EXPECT_EQ(config.find("mine"), std::string::npos);
    EXPECT_EQ(config_value(config, "S", 1).rfind("$y$", 0), 0u) << config;
    // Replacing leaves neither a backup nor a temporary file beside the config.
    EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{"qel.cfg"});
    // Repeats the login with the passwords of the forced run, since replacing a file could go
    // wrong where making a new one does not.
    expect_both_passwords_work(config, shown_passwords(forced.terminal));
}

TEST(MakeConfig, WritesNothingWhenItCannotOrNeedNot) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool terminal;
        int status;
        std::string output;
        std::string errors;
    };
    // Compared whole, line breaks and indents included, so a change to the script's help text has
    // to be made here too.
    const std::string usage =
        "Usage: make-config.sh [--force] [file]\n"
        "       make-config.sh --system [--force]\n"
        "       make-config.sh --password client|supervisor [file]\n"
        "       make-config.sh --certificate <name> [directory]\n"
        "Writes a QEL config file (default qel.cfg) from the example config, with a new\n"
        "random client password and supervisor password. The file holds their yescrypt\n"
        "hashes; the passwords themselves are shown once, on the terminal only.\n"
        "  --force     replace an existing file\n"
        "  --system    write /etc/qel/qel.cfg (root:qel, mode 0640) for the service,\n"
        "              with the log in /var/log/qel and the pid file in /run/qel\n"
        "  --password  give the client or the supervisor password of an existing file\n"
        "              (with --system: /etc/qel/qel.cfg) a new random one, and change\n"
        "              nothing else in the file\n"
        "  --certificate  make a self-signed ECDSA P-256 certificate for the host name\n"
        "              or address, qel-tls.pem and qel-tls.key in the directory (default\n"
        "              the current one; with --system /etc/qel), for a T line. P-256 signs\n"
        "              about 20 times faster than RSA-2048: the proxy signs once per TLS\n"
        "              handshake, in its one loop, so a burst of handshakes costs the\n"
        "              linked users far less\n"
        "  --help      print this text\n";
    // The statuses follow one rule: 0 for help, 2 for a command line that makes no sense, 1 for a
    // sensible one that names a missing file or directory. Help goes to standard output and
    // complaints go to standard error, with the other stream empty.
    const Case cases[] = {
        {"--help", {"--help"}, true, 0, usage, ""},
        {"--help after a file name", {"x.cfg", "--help"}, true, 0, usage, ""},
        {"an unknown option",
         {"--frce", "x.cfg"},
         true,
         2,
         "",
         "make-config.sh: unknown option --frce (see --help)\n"},
        {"two file names",
         {"x.cfg", "y.cfg"},
         true,
         2,
         "",
         "make-config.sh: one file only (see --help)\n"},
        {"--password of nothing",
         {"--password", "admin"},
         true,
         2,
         "",
         "make-config.sh: --password needs client or supervisor, not admin (see --help)\n"},
        {"--password of a missing file",
         {"--password", "client", "x.cfg"},
         true,
         1,
         "",
         "make-config.sh: x.cfg not found\n"},
        {"--certificate without a name",
         {"--certificate"},
         true,
         2,
         "",
         "make-config.sh: --certificate needs a host name or address (see --help)\n"},
        {"--certificate of a name with a slash",
         {"--certificate", "a/b"},
         true,
         2,
         "",
         "make-config.sh: --certificate takes a host name or address, not a/b\n"},
        {"--certificate into a missing directory",
         {"--certificate", "irc.test", "nowhere"},
         true,
         1,
         "",
         "make-config.sh: nowhere is not a directory\n"},
        {"--system with a file",
         {"--system", "x.cfg"},
         true,
         2,
         "",
         "make-config.sh: --system takes no file: it writes /etc/qel/qel.cfg (see --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so a file written by one cannot be blamed on another.
        TempDir dir;
        std::vector<std::string> argv{SCRIPT};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        int status;
        std::string output, errors;
        if (c.terminal) {
            TerminalRun run = run_on_terminal(argv, dir.path);
            status = run.status;
            output = run.output;
            errors = run.errors;
            // Whatever the reason for stopping, no password may have been shown by then.
            EXPECT_EQ(run.terminal, "");
        } else {
            // Started apart from the test's session, so it has no terminal at all.
            TempDir scratch;
            std::string out = scratch.file("out"), err = scratch.file("err");
            std::vector<std::string> detached{"/usr/bin/setsid", "--wait"};
            detached.insert(detached.end(), argv.begin(), argv.end());
            int pid = spawn_program(detached, dir.path, {}, out, false, err);
            EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 10000ms));
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
            status = info.si_status;
            output = read_file(out);
            errors = read_file(err);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(errors, c.errors);
        // "--help after a file name" is the telling case: x.cfg was named, yet it must not be
        // made.
        EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{}) << "a file was written";
    }
}

// The certificate it offers for a T line is ECDSA P-256 for the name or address
// given, its key readable by the owner alone, and the proxy serves it: a client
// that trusts it completes a handshake.
TEST(MakeConfigCertificate, MakesAnEcdsaP256CertificateTheTlsPortServes) {
    struct Case {
        const char* name;
        const char* alt_name; // as the certificate lists it
        const char* trusted;  // as the client checks it
    };
    // A host name must be listed as DNS and an address as IP Address, because clients check the
    // two kinds differently. OpenSSL prints an IPv6 address as eight groups, so ::1 appears in its
    // long form.
    const Case cases[] = {
        {"irc.example.net", "DNS:irc.example.net", "irc.example.net"},
        {"127.0.0.1", "IP Address:127.0.0.1", "127.0.0.1"},
        {"::1", "IP Address:0:0:0:0:0:0:0:1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TerminalRun run = run_on_terminal({SCRIPT, "--certificate", c.name, dir.path}, dir.path);
        ASSERT_EQ(run.status, 0) << run.errors;
        std::string cert = dir.file("qel-tls.pem"), key = dir.file("qel-tls.key");
        // The script prints a T line ready to be copied into a config, with the paths of the two
        // files it has just made.
        EXPECT_NE(run.output.find("T 6697 " + cert + " " + key + "\n"), std::string::npos)
            << run.output;
        struct stat key_mode {};
        ASSERT_EQ(stat(key.c_str(), &key_mode), 0);
        EXPECT_EQ(key_mode.st_mode & 0777, 0600u);

        FILE* file = fopen(cert.c_str(), "r");
        ASSERT_NE(file, nullptr);
        X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
        // Closed before the result is checked, so a certificate that cannot be parsed does not
        // leave the file open.
        fclose(file);
        ASSERT_NE(x509, nullptr);
        // The get0 form lends the key: it belongs to the certificate, so it is not freed here and
        // must not be used after X509_free.
        EVP_PKEY* public_key = X509_get0_pubkey(x509);
        EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
        char curve[64] = "";
        size_t curve_length = 0;
        EVP_PKEY_get_utf8_string_param(public_key, "group", curve, sizeof curve, &curve_length);
        // prime256v1 is OpenSSL's name for the P-256 curve.
        EXPECT_STREQ(curve, "prime256v1");
        BIO* text = BIO_new(BIO_s_mem());
        // The -1 starts the search at the first extension. The text is printed into a memory BIO
        // so that it can be compared as a string.
        X509V3_EXT_print(
            text, X509_get_ext(x509, X509_get_ext_by_NID(x509, NID_subject_alt_name, -1)), 0, 0);
        char* names = nullptr;
        long names_length = BIO_get_mem_data(text, &names);
        // names points into the BIO's own buffer and has no terminating zero, so the text is
        // copied by its length, before BIO_free.
        EXPECT_EQ(std::string(names, static_cast<size_t>(names_length)), c.alt_name);
        BIO_free(text);
        X509_free(x509);

        // A row without a name to trust ends here, with its files checked; the others go on to a
        // real handshake.
        if (c.trusted[0] == '\0') continue;
        // A free port stands in for the 6697 of the printed line, so the test does not depend on
        // that port being unused.
        unsigned tls_port = free_port();
        ProxyProcess proxy;
        ASSERT_TRUE(proxy.start("D {port} 5\nS boss\nT " + std::to_string(tls_port) + " " + cert +
                                " " + key + "\n"));
        ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
        // The certificate is self-signed, so the client is given the file itself as what it
        // trusts, together with the name it must match.
        TlsPeer client = TlsPeer::connect_to(tls_port, {cert, c.trusted});
        EXPECT_TRUE(client.ready()) << client.error;
    }
}

namespace {

// A file an admin has edited: comments, a V line, odd separators and a CR LF line.
const std::string EDITED = "# my proxy\n"
                           "D 6670 50 OLD-CLIENT-HASH  # the users' password\n"
                           "V 192.0.2.10\r\n"
                           "s:OLD-SUPERVISOR-HASH,\n"
                           "\n"
                           "  # indented comment, kept\n";

// The label is used as a regular expression, so its brackets must come escaped. The result is
// empty when the label is not on the terminal.
std::string shown_password(const std::string& terminal, const std::string& label) {
    std::smatch match;
    if (std::regex_search(terminal, match, std::regex(label + " +(\\S+)"))) return match[1];
    return "";
}

} // namespace

// One hash changes in place; every other byte of the file stays.
TEST(MakeConfigPassword, ReplacesOneHashAndKeepsEveryOtherByte) {
    struct Case {
        const char* which;
        std::string before;
        std::string old_value; // the text replaced
        std::string label;     // as the terminal names it
    };
    const Case cases[] = {
        {"client", EDITED, "OLD-CLIENT-HASH", "client password \\(PASS\\):"},
        {"supervisor", EDITED, "OLD-SUPERVISOR-HASH", "supervisor password \\(MAIN\\):"},
        // The last D line counts, as for the proxy; one without a password gets one.
        {"client", "D 7000 5 first\nS adm\nDaemon 6670 50\r\n# end\n", "",
         "client password \\(PASS\\):"},
        // A file without a final line feed gets none, whichever line changes.
        {"supervisor", "D 6670 50\nS OLD-SUPERVISOR-HASH", "OLD-SUPERVISOR-HASH",
         "supervisor password \\(MAIN\\):"},
        {"client", "D 6670 50 OLD-CLIENT-HASH\nS adm\n# end", "OLD-CLIENT-HASH",
         "client password \\(PASS\\):"},
        {"client", "S adm\nD 6670 50 OLD-CLIENT-HASH\r", "OLD-CLIENT-HASH",
         "client password \\(PASS\\):"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.which) + " " + c.before.substr(0, 12));
        TempDir dir;
        std::string target = dir.write("qel.cfg", c.before);
        // Differs from the 0600 that a newly made config gets, so a file that was rewritten
        // without keeping its mode is noticed below.
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        TerminalRun run = run_on_terminal({SCRIPT, "--password", c.which, target}, dir.path);
        ASSERT_EQ(run.status, 0) << run.errors;
        std::string password = shown_password(run.terminal, c.label);
        // Fatal, because an empty password would be found in any text by the two searches that
        // follow.
        ASSERT_EQ(password.size(), 24u) << run.terminal;
        EXPECT_EQ(run.output.find(password), std::string::npos) << "a password off the terminal";

        std::string after = read_file(target);
        EXPECT_EQ(after.find(password), std::string::npos) << "a plain password in the file";
        // None of the starting texts holds "$y$", so the first one found is the new hash.
        size_t hash_at = after.find("$y$");
        ASSERT_NE(hash_at, std::string::npos) << after;
        // The hash ends at a separator or at the line's end; in the edited file a comma follows
        // it. When it is the last thing in the file nothing is found, and the huge length then
        // makes substr take the rest of the text.
        size_t hash_end = after.find_first_of(" ,\r\n", hash_at);
        std::string hash = after.substr(hash_at, hash_end - hash_at);
        // The hash is salted and cannot be known beforehand, so the expected text is the old one
        // with the hash just read put in its place. A difference anywhere else fails the
        // comparison.
        std::string expected = c.before;
        // With no old value to replace, the hash is inserted after a space. "Daemon 6670 50" is 14
        // characters long, so it lands before the CR LF, which must survive, and the earlier D
        // line stays as it was.
        if (c.old_value.empty())
            expected.replace(expected.find("Daemon 6670 50") + 14, 0, " " + hash);
        else
            expected.replace(expected.find(c.old_value), c.old_value.size(), hash);
        EXPECT_EQ(after, expected);

        char stored[SECRET_FIELD_SIZE] = {};
        ASSERT_LT(hash.size(), sizeof stored);
        hash.copy(stored, hash.size());
        // Proves that the password on the terminal belongs to the hash in the file; the text
        // comparison alone cannot tell.
        EXPECT_TRUE(password_matches(password.c_str(), stored));
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u) << "the file's mode changed";
        EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{"qel.cfg"})
            << "a file left behind";
    }
}

TEST(MakeConfigPassword, ChangesNothingItCannotShowOrFind) {
    TempDir dir;
    std::string target = dir.write("qel.cfg", "D 6670 50\n# no S line\n");
    // Run on a terminal, so the missing S line is the one reason left to refuse. The comment in
    // the file that mentions an S line must not count as one.
    TerminalRun no_s = run_on_terminal({SCRIPT, "--password", "supervisor", target}, dir.path);
    EXPECT_EQ(no_s.status, 1);
    EXPECT_EQ(no_s.errors, "make-config.sh: " + target + " has no S line: unchanged\n");
    // No new password may be shown when none was stored.
    EXPECT_EQ(no_s.terminal, "");

    TempDir scratch;
    std::string out = scratch.file("out"), err = scratch.file("err");
    // Writes over the same file, which target still names, this time with both lines present, so
    // now the missing terminal is the one reason to refuse.
    dir.write("qel.cfg", EDITED);
    int pid = spawn_program({"/usr/bin/setsid", "--wait", SCRIPT, "--password", "client", target},
                            dir.path, {}, out, false, err);
    ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }, 10000ms));
    EXPECT_EQ(read_file(err), "make-config.sh: no terminal to show the new password on: " + target +
                                  " is unchanged\n");
    // Unlike a new config, which is written even when nobody can see its passwords, an existing
    // file must stay byte for byte: a changed hash would shut out the users of the old password
    // with nobody knowing the new one.
    EXPECT_EQ(read_file(target), EDITED);
    EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{"qel.cfg"});
}
