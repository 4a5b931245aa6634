// SPDX-License-Identifier: MIT
// qel --hash-password: the hash it prints logs in as a D or an S value, and a
// password that could never be given is refused instead of hashed.
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

// Feeds passwords to the program's --hash-password mode and checks both what it prints and what
// the proxy then accepts. hash_password runs the program through a shell and collects its exit
// status and both output streams; hash_line takes such a run, expects success and strips the line
// end. The first test puts the resulting hashes into a config and logs in with the plain
// passwords, the second goes through inputs that must be refused.
struct HashRun {
    int status = -1;
    std::string output;
    std::string errors;
};

// The password reaches standard input through the environment, not a command line.
HashRun hash_password(const std::string& input) {
    TempDir scratch;
    std::string out = scratch.file("out"), err = scratch.file("err");
    // The format '%s' passes the input on byte for byte, with no newline added and no backslash
    // interpreted. The shell's exit status is that of the last command in the pipe, so it is the
    // program's own.
    int pid =
        spawn_program({"/bin/sh", "-c", "printf '%s' \"$PASSWORD\" | \"$QEL\" --hash-password"}, "",
                      {"PASSWORD=" + input, std::string("QEL=") + QEL_BINARY}, out, false, err);
    HashRun run;
    // The files are complete only once the child has ended, so the wait comes before reading them.
    run.status = wait_child(pid, 10000ms);
    run.output = read_file(out);
    run.errors = read_file(err);
    return run;
}

std::string hash_line(const HashRun& run) {
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.output.rfind("$y$", 0), 0u) << run.output;
    EXPECT_EQ(run.output.back(), '\n');
    return run.output.substr(0, run.output.size() - 1);
}

} // namespace

TEST(HashPassword, ItsHashesAreAcceptedAsDAndSValues) {
    std::string client = hash_line(hash_password("user-secret\n"));
    // Ends in CR LF, while MAIN below sends the password without a CR: the login works only if the
    // whole line end was left out of the hash.
    std::string supervisor = hash_line(hash_password("boss-secret\r\n"));
    // A salt of its own each time.
    EXPECT_NE(hash_line(hash_password("user-secret\n")), client);

    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 5 " + client + "\nS " + supervisor + "\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Peer wrong = Peer::connect_to(proxy.port);
    // Gives the stored hash itself as the password, which must fail, or reading the config would
    // be enough to log in.
    ASSERT_TRUE(wrong.send_all("NICK bob\nUSER bob 0 * :Bob\nPASS " + client + "\n"));
    EXPECT_NE(read_line_containing(wrong, "Failed Pass!!"), "") << "the hash itself let in";
    Peer peer = Peer::connect_to(proxy.port);
    ASSERT_TRUE(peer.send_all("NICK ann\nUSER ann 0 * :Ann\nPASS user-secret\n"));
    EXPECT_NE(read_line_containing(peer, "Level two"), "");
    ASSERT_TRUE(peer.send_all("MAIN boss-secret\n"));
    EXPECT_NE(read_line_containing(peer, "Welcome Supervisor!!"), "");
}

TEST(HashPassword, RefusesAPasswordThatCouldNeverBeGiven) {
    struct Case {
        const char* name;
        std::string input;
        std::string reason;
    };
    // No input and an empty line have different reasons. 256 characters is the first length
    // refused; the last check of the test shows that 255 still passes.
    const Case cases[] = {
        {"nothing", "", "no password on standard input"},
        {"an empty line", "\n", "the password is empty"},
        {"a space", "two words\n", "a password with a space or a colon cannot be given with PASS"},
        {"a colon", "pass:word\n", "a password with a space or a colon cannot be given with PASS"},
        {"256 characters", std::string(256, 'p') + "\n",
         "a password longer than 255 characters never matches"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashRun run = hash_password(c.input);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, std::string(QEL_BINARY) + ": --hash-password: " + c.reason + "\n");
    }
    EXPECT_EQ(hash_password(std::string(255, 'p') + "\n").status, 0);
}
