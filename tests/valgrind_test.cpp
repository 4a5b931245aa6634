// SPDX-License-Identifier: MIT
// The unsanitized program under valgrind, through a run that links, relays, cuts,
// loses and closes connections and reloads its config: no memory error and no lost
// block at the end.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <unistd.h>

namespace {

// An absolute path: access() tests the same file that the launch command names as its first word,
// so the check cannot find one valgrind and the run use another.
const char VALGRIND[] = "/usr/bin/valgrind";
// valgrind runs the program some twenty times slower than it runs by itself.
constexpr Millis SLOW = 20000ms;

// The socket number BWHO shows for a nick: "(FD <n>)[<nick>@<host>]".
[[maybe_unused]] std::string fd_of(const std::string& bwho_line, const std::string& nick) {
    // Gives the digits after FD, or an empty string when no entry fits. For "(FD 7)[victim@host]"
    // and the nick "victim" it gives "7". The nick goes into the pattern unescaped, so it must
    // hold no characters that are special in a regular expression.
    std::smatch found;
    std::regex line("\\(FD ([0-9]+)\\)\\[" + nick + "@");
    return std::regex_search(bwho_line, found, line) ? found[1].str() : "";
}

TEST(Valgrind, NoMemoryErrorOrLeakAfterLinkingCuttingAndClosing) {
#ifndef QEL_PLAIN_BINARY
    // Without a plain binary there is nothing to launch: valgrind cannot run a program built with
    // AddressSanitizer.
    GTEST_SKIP() << "needs the plain build of the sanitized test tree";
#else
    if (access(VALGRIND, X_OK) != 0) {
        // In CI a missing valgrind fails the test, so a skip there cannot pass for a run. FAIL
        // returns from the test, so the skip below is reached outside CI.
        if (getenv("CI") != nullptr) FAIL() << VALGRIND << " is required in CI";
        GTEST_SKIP() << "valgrind not installed (make test installs it)";
    }
    ProxyProcess proxy;
    std::string report = proxy.dir.file("valgrind.txt");
    LaunchOptions options;
    // The leak kinds named for errors are also counted in ERROR SUMMARY, which is what the end of
    // the test reads. Blocks still reachable at exit are neither shown nor counted. No error exit
    // code is set, so valgrind passes on the program's own status and the verdict has to come from
    // the report text.
    options.command = {VALGRIND,
                       "--leak-check=full",
                       "--show-leak-kinds=definite,indirect,possible",
                       "--errors-for-leak-kinds=definite,indirect,possible",
                       "--log-file=" + report,
                       QEL_PLAIN_BINARY};
    ASSERT_TRUE(start_proxy_with(proxy, "D {port} 0 letmein\nS sup\nL {dir}/qel.log\n", options));
    ASSERT_TRUE(proxy.wait_listening(SLOW)) << read_file(report);

    // Two links that relay, one with enough bytes to be held back in the proxy.
    Listener upstream;
    // The first is ended by BKILL, the second by its server closing.
    ProxiedLink cut, lost;
    // An ASSERT in here returns from the lambda alone, so each call is wrapped in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. The NICK and USER lines the server
    // receives are read off here; left unread, they would come ahead of the relayed data that
    // later steps look for.
    auto link = [&](ProxiedLink& made, const std::string& nick) {
        made.client = Peer::connect_to(proxy.port);
        ASSERT_TRUE(made.client.send_all("PASS letmein\nNICK " + nick +
                                         "\nUSER a b c d\nCONN 127.0.0.1 " +
                                         std::to_string(upstream.port) + "\n"));
        made.server = upstream.accept_one(SLOW);
        ASSERT_GE(made.server.socket, 0);
        ASSERT_FALSE(read_line_containing(made.client, ":Suceeded connection", SLOW).empty());
        ASSERT_EQ(read_line_blocking(made.server, SLOW), "NICK " + nick + "\n");
        ASSERT_EQ(read_line_blocking(made.server, SLOW), "USER a b c :Relayed by QEL\n");
    };
    ASSERT_NO_FATAL_FAILURE(link(cut, "victim"));
    ASSERT_NO_FATAL_FAILURE(link(lost, "other"));
    ASSERT_TRUE(echo_round_trip(cut, "PING :one\n", SLOW));
    {
        std::atomic<bool> stop{false};
        // 4u << 20 is 4194304 bytes.
        constexpr uint64_t bytes = 4u << 20;
        // The whole pattern is sent before the client reads its first byte, so the data has to
        // wait somewhere along the way. Both calls take the same 5 and the same length, so the
        // receiver can tell lost bytes from changed ones.
        ASSERT_EQ(send_pattern(lost.server.socket, 5, bytes, stop), bytes);
        PatternCheck check = receive_pattern(lost.client.socket, 5, bytes, SLOW);
        EXPECT_EQ(check.received, bytes);
        EXPECT_EQ(check.first_mismatch, -1);
    }

    // Clients that go before linking: after a wrong password, and by a reset mid-line.
    Peer quitter = Peer::connect_to(proxy.port);
    ASSERT_TRUE(quitter.send_all("NICK q\nUSER a b c d\nPASS wrong\n"));
    // Waiting for a notice addressed to q shows that the proxy has read the nick before the
    // connection closes.
    ASSERT_FALSE(read_line_containing(quitter, "NOTICE q", SLOW).empty());
    quitter.close_now();
    Peer resetter = Peer::connect_to(proxy.port);
    // No newline follows, so the USER line is still incomplete when the reset comes.
    ASSERT_TRUE(resetter.send_all("NICK r\nUSER a b"));
    resetter.reset_now();

    // The supervisor cuts one link; the other one's server goes away by itself.
    Peer boss = Peer::connect_to(proxy.port);
    // The word after MAIN is the one on the S line of the config. This connection stays open to
    // send BWHO, BKILL and, later, DIE.
    ASSERT_TRUE(boss.send_all("PASS letmein\nNICK boss\nUSER a b c d\nMAIN sup\n"));
    ASSERT_FALSE(read_line_containing(boss, "Welcome Supervisor!!", SLOW).empty());
    ASSERT_TRUE(boss.send_all("BWHO\n"));
    // The number is a descriptor inside the proxy's process, so the test can learn it only from
    // the BWHO reply. If it came back empty, BKILL would go out with no target.
    std::string number = fd_of(read_line_containing(boss, "[victim@", SLOW), "victim");
    ASSERT_FALSE(number.empty());
    ASSERT_TRUE(boss.send_all("BKILL " + number + "\n"));
    ASSERT_FALSE(read_line_containing(boss, "Killed " + number, SLOW).empty());
    // Cutting a link has to close both of its sides, not just the client's.
    EXPECT_TRUE(wait_closed_blocking(cut.client, SLOW));
    EXPECT_TRUE(wait_closed_blocking(cut.server, SLOW));
    lost.server.close_now();
    EXPECT_TRUE(wait_closed_blocking(lost.client, SLOW));

    // DIE with one link and one unlinked client still open.
    ProxiedLink last;
    ASSERT_NO_FATAL_FAILURE(link(last, "last"));
    Peer waiting = Peer::connect_to(proxy.port);
    ASSERT_TRUE(waiting.send_all("NICK w\n"));
    // The commands travel on separate connections, with no order between them. The notice proves
    // the proxy has taken this client in before boss sends DIE.
    ASSERT_FALSE(read_line_containing(waiting, "NOTICE w", SLOW).empty());
    ASSERT_TRUE(boss.send_all("DIE\n"));
    EXPECT_TRUE(wait_closed_blocking(boss, SLOW));
    EXPECT_TRUE(wait_closed_blocking(last.client, SLOW));
    EXPECT_TRUE(wait_closed_blocking(last.server, SLOW));
    EXPECT_TRUE(wait_closed_blocking(waiting, SLOW));

    // Admitted again after DIE, then the proxy is ended the way a user ends it.
    Peer after = Peer::connect_to(proxy.port);
    ASSERT_TRUE(after.send_all("NICK a\n"));
    ASSERT_FALSE(read_line_containing(after, "NOTICE a", SLOW).empty());
    after.close_now();
    // Checked before the reload, which moves logging to new.log.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(proxy.dir.file("qel.log")).find("Connection from") !=
                   std::string::npos;
        },
        SLOW));
    // A reload that replaces the vhosts and the log file, then one that fails.
    const std::string port = std::to_string(proxy.port);
    proxy.dir.write("qel.cfg", "D " + port + " 0 newpass\nS sup\nL " + proxy.dir.file("new.log") +
                                   "\nV 127.0.0.2\nV 127.0.0.3\n");
    kill(proxy.pid, SIGHUP);
    // The first reload must be finished before qel.cfg is written again; otherwise the proxy could
    // read the second config in its place.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(proxy.dir.file("new.log")).find("reloaded") != std::string::npos; },
        SLOW));
    proxy.dir.write("qel.cfg", "D " + port + " 0 newpass\nV 127.0.0.4\n");
    kill(proxy.pid, SIGHUP);
    // The config that fails has no L line, yet its failure is looked for in new.log: the log file
    // of the last good config stays in use.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(proxy.dir.file("new.log")).find("failed") != std::string::npos; },
        SLOW));
    kill(proxy.pid, SIGINT);
    // Valgrind does its leak check as the program ends, so the report is complete only after this
    // wait.
    EXPECT_EQ(proxy.wait_exit(SLOW), 0) << "the proxy did not end on SIGINT";

    std::string text = read_file(report);
    ASSERT_NE(text.find("Memcheck"), std::string::npos) << "valgrind did not run:\n" << text;
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << text;
    EXPECT_NE(text.find("HEAP SUMMARY"), std::string::npos) << "no leak check ran:\n" << text;
    // Each label is followed by a byte count, and the two characters after it must be "0 ": "0
    // bytes" passes, "16 bytes" does not. When every block was freed valgrind prints no such
    // lines, so a missing label is not a failure.
    for (const char* kind : {"definitely lost: ", "indirectly lost: ", "possibly lost: "}) {
        size_t at = text.find(kind);
        if (at == std::string::npos) continue;
        EXPECT_EQ(text.compare(at + strlen(kind), 2, "0 "), 0) << text;
    }
#endif
}

// Across an upgrade: valgrind follows the exec into the new image (the checks run
// by themselves), and both images report on standard error, which the exec keeps.
TEST(Valgrind, NoMemoryErrorOrLeakAcrossAnUpgrade) {
#ifndef QEL_PLAIN_BINARY
    GTEST_SKIP() << "needs the plain build of the sanitized test tree";
#else
    if (access(VALGRIND, X_OK) != 0) {
        if (getenv("CI") != nullptr) FAIL() << VALGRIND << " is required in CI";
        GTEST_SKIP() << "valgrind not installed (make test installs it)";
    }
    // Set before the launch, so that the proxy process inherits it.
    setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
    ProxyProcess proxy;
    LaunchOptions options;
    // Tracing children makes valgrind carry on through the exec; processes whose arguments match
    // the skip list run without it. Descriptor 2 takes the reports, and the test reads them back
    // through proxy.console().
    options.command = {VALGRIND,
                       "--leak-check=full",
                       "--show-leak-kinds=definite,indirect,possible",
                       "--errors-for-leak-kinds=definite,indirect,possible",
                       "--trace-children=yes",
                       "--trace-children-skip-by-arg=--check,--handover-format",
                       "--log-fd=2",
                       QEL_PLAIN_BINARY};
    ASSERT_TRUE(start_proxy_with(proxy, "D {port} 0\nS sup\nL {dir}/qel.log\n", options));
    ASSERT_TRUE(proxy.wait_listening(SLOW)) << proxy.console();
    Listener upstream;
    ProxiedLink link;
    ASSERT_TRUE(link_through(proxy.port, upstream, link, "kept", SLOW));
    // Shows that the link works before the upgrade, so a failure of the same exchange afterwards
    // points to the upgrade.
    ASSERT_TRUE(echo_round_trip(link, "PING :before\n", SLOW));
    Peer waiting = Peer::connect_to(proxy.port);
    // The USER line is left without its end when SIGUSR2 is sent. The rest follows after the
    // upgrade, so the two halves go to different images.
    ASSERT_TRUE(waiting.send_all("NICK w\nUSER a"));
    ASSERT_EQ(kill(proxy.pid, SIGUSR2), 0);
    // Waits up to 60 seconds, three times the usual limit, because the new image also has to start
    // under valgrind.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(proxy.dir.file("qel.log")).find("QEL upgraded") != std::string::npos;
        },
        3 * SLOW))
        << proxy.console();
    ASSERT_TRUE(echo_round_trip(link, "PING :after\n", SLOW));
    ASSERT_TRUE(waiting.send_all(" b c d\n"));
    EXPECT_FALSE(read_line_containing(waiting, "NOTICE w", SLOW).empty());
    // An exec keeps the process id, so proxy.pid now names the upgraded image.
    kill(proxy.pid, SIGINT);
    EXPECT_EQ(proxy.wait_exit(SLOW), 0) << "the proxy did not end on SIGINT";

    std::string text = proxy.console();
    size_t first = text.find("Memcheck");
    ASSERT_NE(first, std::string::npos) << "valgrind did not run:\n" << text;
    // Searching from first + 1 passes over the first banner, so a match here is the banner of the
    // second image.
    EXPECT_NE(text.find("Memcheck", first + 1), std::string::npos) << "no second image:\n" << text;
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << text;
    // One clean summary satisfies the check above, so the text of both images is also searched for
    // signs of an error. These are prefixes: "ERROR SUMMARY: 1" matches "ERROR SUMMARY: 12 errors"
    // too.
    for (const char* fault : {"Invalid ", "uninitialised", "Syscall param", "ERROR SUMMARY: 1",
                              "ERROR SUMMARY: 2", "ERROR SUMMARY: 3"})
        EXPECT_EQ(text.find(fault), std::string::npos) << text;
    EXPECT_NE(text.find("HEAP SUMMARY"), std::string::npos) << "no leak check ran:\n" << text;
    // As in the test above, "0 " must follow the label, and a label that is absent is passed over.
    for (const char* kind : {"definitely lost: ", "indirectly lost: ", "possibly lost: "}) {
        size_t at = text.find(kind);
        if (at == std::string::npos) continue;
        EXPECT_EQ(text.compare(at + strlen(kind), 2, "0 "), 0) << text;
    }
#endif
}

} // namespace
