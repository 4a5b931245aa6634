// SPDX-License-Identifier: MIT
// Silent connections make room under pressure, through the binary: with 9 of a user
// limit of 10 held, each newcomer takes the place of the unlinked connection that
// has sent nothing for longest, silence shortened from 10 s to half a second.
#include "core/failed_logins.h"
#include "core/lists.h"
#include "core/silent_clients.h"
#include "support/fixtures.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using Clock = std::chrono::steady_clock;

const Millis SILENCE = 500ms;

bool still_open(Peer& peer) {
    peer.poll_input();
    return !peer.closed;
}

} // namespace

TEST(SilentClients, UnderPressureTheLongestSilentGoFirstNeverOneThatSentALine) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 10\nS boss\nL {dir}/act.log\n",
                            {"QEL_TEST_SILENT_CLOSE_MS=500", "QEL_TEST_REVERSE_LOOKUP_MS=100"}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    auto log = [&] { return read_file(proxy.dir.file("act.log")); };
    // The probe of wait_listening has come and gone.
    ASSERT_TRUE(wait_until([&] { return count_of(log(), "Connection from") >= 1; }));

    // In order of connection: silent ones, one that sent a line, one that sends
    // part of a line later, and so has been silent for less.
    enum Kind { SILENT, TALKER, PARTIAL };
    const Kind kinds[] = {SILENT, TALKER, SILENT, PARTIAL, SILENT, SILENT, SILENT, SILENT, SILENT};
    std::vector<Peer> old;
    for (Kind kind : kinds) {
        old.push_back(Peer::connect_to(proxy.port));
        ASSERT_GE(old.back().socket, 0);
        if (kind == TALKER) {
            ASSERT_TRUE(old.back().send_all("NICK talker\r\n"));
        }
    }
    const size_t talker = 1, partial = 3;
    ASSERT_TRUE(wait_until([&] { return count_of(log(), "Connection from") >= 1 + old.size(); }))
        << log();
    // Silence is kept in milliseconds: the partial line comes clearly later.
    Clock::time_point admitted = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - admitted > 100ms; }, 1000ms));
    ASSERT_TRUE(old[partial].send_all("NIC"));
    Clock::time_point quiet_since = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - quiet_since > SILENCE + 200ms; }, 5000ms));
    for (Peer& peer : old)
        ASSERT_TRUE(still_open(peer)) << "closed with no newcomer";

    // Each newcomer closes the next in this order; the talker never goes.
    const size_t expected[] = {0, 2, 4, 5, 6, 7, 8, partial};
    std::vector<Peer> newcomers;
    for (size_t step = 0; step < std::size(expected); ++step) {
        SCOPED_TRACE(step);
        newcomers.push_back(Peer::connect_to(proxy.port));
        ASSERT_TRUE(wait_closed_blocking(old[expected[step]], 3000ms)) << [&] {
            std::string open;
            for (size_t i = 0; i < old.size(); ++i)
                open += still_open(old[i]) ? "o" : "x";
            for (Peer& n : newcomers)
                open += still_open(n) ? "O" : "X";
            return open + "\n" + log();
        }();
        for (size_t later = step + 1; later < std::size(expected); ++later)
            EXPECT_TRUE(still_open(old[expected[later]])) << expected[later];
        EXPECT_TRUE(still_open(newcomers.back()));
    }
    ASSERT_TRUE(old[talker].send_all("VN\r\n"));
    EXPECT_NE(read_line_containing(old[talker], "Nulling out Vhost"), "");
    for (Peer& newcomer : newcomers)
        EXPECT_TRUE(still_open(newcomer));
    // One log line for the minute.
    EXPECT_EQ(count_of(log(), "Silent connection from 127.0.0.1 closed after "), 1u) << log();
    EXPECT_NE(log().find(" s to make room\n"), std::string::npos) << log();
}

// Below the pressure nothing silent is closed, however long its silence.
TEST(SilentClients, WithoutPressureSilenceIsKept) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 20\nS boss\nL {dir}/act.log\n",
                            {"QEL_TEST_SILENT_CLOSE_MS=300", "QEL_TEST_REVERSE_LOOKUP_MS=100"}));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    std::vector<Peer> silent;
    for (int i = 0; i < 8; ++i)
        silent.push_back(Peer::connect_to(proxy.port));
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - start > 500ms; }, 3000ms));
    // 17 of 20 held is under 90 %.
    std::vector<Peer> more;
    for (int i = 0; i < 9; ++i)
        more.push_back(Peer::connect_to(proxy.port));
    Peer last = Peer::connect_to(proxy.port);
    EXPECT_FALSE(wait_closed_blocking(silent[0], 300ms));
    for (Peer& peer : silent)
        EXPECT_TRUE(still_open(peer));
    EXPECT_EQ(read_file(proxy.dir.file("act.log")).find("Silent connection"), std::string::npos);
}

// A full address table is pressure too, whatever the user limit: the newcomer takes
// the place of the silent client, never of the one that sent a line.
TEST(SilentClients, AFullAddressTableMakesRoom) {
    InProcessProxy proxy;
    std::vector<ClientConn> holders(ADDRESS_TABLE_SIZE);
    for (int n = 0; n < ADDRESS_TABLE_SIZE; ++n) {
        holders[size_t(n)].conn.client.address =
            net_ipv4(htonl(0x0a000000u | static_cast<uint32_t>(n + 1)));
        count_unregistered(&holders[size_t(n)]);
    }
    ASSERT_TRUE(address_table_full());
    silent_close_ms = 0;
    Peer talker = proxy.admit_client();
    ClientConn* talking = ClientList.next;
    ASSERT_NE(talking, nullptr);
    ASSERT_TRUE(talker.send_all("NICK talker\r\n"));
    ASSERT_TRUE(proxy.pump_until([&] { return talking->sent_line; }));
    Peer silent = proxy.admit_client();
    EXPECT_EQ(client_count(), 2u);
    Peer newcomer = proxy.connect_client();
    EXPECT_TRUE(proxy.wait_closed(silent));
    EXPECT_EQ(client_count(), 2u);
    EXPECT_TRUE(talker.poll_input());
    for (ClientConn& holder : holders)
        release_unregistered(&holder);
}
