// SPDX-License-Identifier: MIT
// Users of one vhost coming back again and again against InspIRCd's connectban,
// which Z-lines an address at its 10th connect of the hour: paced at 9 an hour the
// vhost is never banned, and unpaced it is, which shows the run can fail. Its own
// program, for the network namespace that carries the vhost and the server.
#include "support/fixtures.h"
#include "support/inspircd.h"
#include "support/own_network.h"

#include <gtest/gtest.h>

namespace {

const auto* network = own_network({"10.26.0.1/32", "10.26.0.2/32"});
const char VHOST[] = "10.26.0.1";
const char SERVER[] = "10.26.0.2";
constexpr int USERS = 20;
constexpr int ROUNDS = 3;

const char CONNECTBAN[] = "<module name=\"connectban\">\n"
                          "<connectban threshold=\"10\" bootwait=\"0\" duration=\"10m\">\n";

struct Outcomes {
    int welcomed = 0;
    int waiting = 0;
    // A 465, a Z-line's ERROR, or a close before the welcome: a server that bans at
    // the connect may reset it before its ERROR can be read.
    int banned = 0;
    std::string transcript;
};

// How one user's CONN ended: its first telling line.
void read_outcome(Peer& user, Outcomes& outcomes) {
    auto deadline = std::chrono::steady_clock::now() + 10000ms;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string line = read_line_blocking(user, 2000ms);
        if (line.empty()) {
            if (user.closed) ++outcomes.banned;
            return;
        }
        outcomes.transcript += line;
        if (line.find(" 465 ") != std::string::npos || line.find("Z-Lined") != std::string::npos ||
            line.find("Z-lined") != std::string::npos) {
            ++outcomes.banned;
            return;
        }
        if (line.find(" 001 ") != std::string::npos) {
            ++outcomes.welcomed;
            return;
        }
        if (line.find("Waiting ") != std::string::npos) {
            ++outcomes.waiting;
            return;
        }
    }
}

// Every user connects and sends its CONN at once, takes its outcome and leaves:
// a reconnect loop, round after round.
Outcomes reconnect_rounds(const std::string& pace_line) {
    Outcomes outcomes;
    InspIrcd server;
    if (!server.start(SERVER, CONNECTBAN, false)) {
        ADD_FAILURE() << server.error;
        return outcomes;
    }
    ProxyProcess proxy;
    std::string config = "D {port} 0\nS boss\nL {dir}/qel.log\nX " + std::string(VHOST) + "\n";
    if (!proxy.start(config + pace_line) || !proxy.wait_listening()) {
        ADD_FAILURE() << proxy.console();
        return outcomes;
    }
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<Peer> users;
        for (int i = 0; i < USERS; ++i) {
            users.push_back(Peer::connect_to(proxy.port));
            std::string nick = "u" + std::to_string(round) + "x" + std::to_string(i);
            users.back().send_all("NICK " + nick + "\r\nUSER " + nick + " 0 * :user\r\nCONN " +
                                  SERVER + " " + std::to_string(server.port) + "\r\n");
        }
        for (Peer& user : users)
            read_outcome(user, outcomes);
    }
    return outcomes;
}

TEST(ConnectPaceServers, PacedTheVhostIsNeverZLinedAndUnpacedItIs) {
    REQUIRE_NAMESPACE();
    REQUIRE_INSPIRCD();
    setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
    Outcomes paced = reconnect_rounds("R 9 3600\n");
    EXPECT_EQ(paced.banned, 0) << paced.transcript;
    EXPECT_EQ(paced.welcomed, 9) << paced.transcript;
    EXPECT_EQ(paced.waiting, ROUNDS * USERS - 9) << paced.transcript;

    Outcomes unpaced = reconnect_rounds("");
    EXPECT_GT(unpaced.banned, 0) << unpaced.transcript;
    EXPECT_EQ(unpaced.waiting, 0);
}

} // namespace
