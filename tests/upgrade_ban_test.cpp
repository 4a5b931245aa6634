// SPDX-License-Identifier: MIT
// A ban on a remote address survives an upgrade with its time left: its own program,
// for the network namespace whose lo carries the remote-looking address.
#include "support/fixtures.h"
#include "support/own_network.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

// Earns a ban with wrong passwords, signals the running proxy to upgrade, and checks that the
// address is still refused while loopback gets in. The network is set up by a static initializer,
// before main, so REMOTE can serve as a source address once the test runs.
const auto* network = own_network({"203.0.113.77/32"});
const char REMOTE[] = "203.0.113.77";
const std::string BANNED_LINE = "ERROR :Too many failed passwords, try again later\n";

TEST(UpgradeBan, ABanIsStillInForceAfterTheUpgrade) {
    REQUIRE_NAMESPACE();
    setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
    ProxyProcess proxy;
    ASSERT_TRUE(start_upgradable_proxy(proxy, "D {port} 0 pw\nS boss\nL {dir}/act.log\n"))
        << proxy.console();
    for (int attempt = 0; attempt < 3; ++attempt) {
        Peer guesser = Peer::connect_from(REMOTE, proxy.port, REMOTE);
        ASSERT_TRUE(guesser.send_all("NICK g\r\nUSER a b c d\r\nPASS wrong\r\n"));
        ASSERT_FALSE(read_line_containing(guesser, "Failed Pass").empty());
    }
    ASSERT_TRUE(log_has(proxy, "Banned 203.0.113.77"));
    ASSERT_EQ(kill(proxy.pid, SIGUSR2), 0);
    ASSERT_TRUE(log_has(proxy, "QEL upgraded")) << read_file(proxy.dir.file("act.log"));

    Peer refused = Peer::connect_from(REMOTE, proxy.port, REMOTE);
    EXPECT_EQ(read_line_blocking(refused), BANNED_LINE);
    // Loopback was never held against anyone.
    Peer local = Peer::connect_to(proxy.port);
    ASSERT_TRUE(local.send_all("NICK l\r\nUSER a b c d\r\nPASS pw\r\n"));
    EXPECT_FALSE(read_line_containing(local, "Wecome to QEL").empty());
}

} // namespace
