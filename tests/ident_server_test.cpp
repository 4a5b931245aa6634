// SPDX-License-Identifier: MIT
// The ident server's answers: only the link a query names, from that link's
// server, gets its username; everything else an error, and queries that say
// nothing, or too much, or come too many at once, get nothing.
#include "core/ident_server.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

unsigned peer_port(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
}

// A proxy with an ident port, and a client linked through it with its own USER.
struct IdentFixture {
    unsigned ident_port = free_port();
    InProcessProxy proxy{{"N " + std::to_string(ident_port)}};
    Listener upstream;
    Peer client;
    Peer server;
    unsigned here = 0; // the proxy's port of the link's server side
    // A port free when asked may be taken by another test before the bind: another.
    IdentFixture() {
        ListenResult opened = ident_open(&proxy.config);
        for (int tries = 0; opened != LISTEN_OK && tries < 20; ++tries) {
            proxy.config.ident_port = ident_port = free_port();
            opened = ident_open(&proxy.config);
        }
        EXPECT_EQ(opened, LISTEN_OK);
    }

    void link(const std::string& username) {
        client = proxy.admit_client();
        client.send_all("NICK n\r\nUSER " + username +
                        " host server :real name\r\nCONN 127.0.0.1 " +
                        std::to_string(upstream.port) + "\r\n");
        // The listener's queue takes the connect: the proxy links before the accept.
        proxy.pump_until([&] {
            client.poll_input();
            return client.pending.find("Suceeded") != std::string::npos;
        });
        server = upstream.accept_one();
        here = peer_port(server.socket);
    }

    // What the query gets: its line, or "(closed)" when it is closed without one.
    std::string ask(const std::string& text, const char* from = "127.0.0.1") {
        Peer query = Peer::connect_from(from, ident_port);
        query.send_all(text);
        std::string line;
        proxy.pump_until([&] {
            bool open = query.poll_input();
            if (query.has_line()) line = query.take_line();
            return !line.empty() || !open;
        });
        return line.empty() ? "(closed)" : line;
    }
};

struct Question {
    const char* name;
    std::string username;
    // The query's text, from the link's two ports.
    std::string (*text)(unsigned here, unsigned there);
    const char* from;
    // The answer, from the same ports.
    std::string (*answer)(unsigned here, unsigned there);
};

std::string pair(unsigned here, unsigned there) {
    return std::to_string(here) + " , " + std::to_string(there) + "\r\n";
}

std::string userid(unsigned here, unsigned there, const std::string& ident) {
    return std::to_string(here) + " , " + std::to_string(there) + " : USERID : UNIX : " + ident +
           "\r\n";
}

std::string error(unsigned here, unsigned there, const std::string& what) {
    return std::to_string(here) + " , " + std::to_string(there) + " : ERROR : " + what + "\r\n";
}

std::string alice(unsigned h, unsigned t) { return userid(h, t, "alice"); }
std::string no_user(unsigned h, unsigned t) { return error(h, t, "NO-USER"); }
std::string invalid(unsigned, unsigned) { return error(0, 0, "INVALID-PORT"); }
std::string closed(unsigned, unsigned) { return "(closed)"; }

const Question QUESTIONS[] = {
    {"RightPair", "alice", pair, "127.0.0.1", alice},
    {"RightPairWithoutSpacesEndedByLineFeed", "alice",
     [](unsigned h, unsigned t) { return std::to_string(h) + "," + std::to_string(t) + "\n"; },
     "127.0.0.1", alice},
    {"WrongLocalPort", "alice", [](unsigned h, unsigned t) { return pair(h + 1, t); }, "127.0.0.1",
     [](unsigned h, unsigned t) { return no_user(h + 1, t); }},
    {"WrongRemotePort", "alice", [](unsigned h, unsigned t) { return pair(h, t + 1); }, "127.0.0.1",
     [](unsigned h, unsigned t) { return no_user(h, t + 1); }},
    {"FromAnotherAddressThanTheServer", "alice", pair, "127.0.0.2", no_user},
    {"MalformedText", "alice", [](unsigned, unsigned) { return std::string("who are you\r\n"); },
     "127.0.0.1", invalid},
    {"PortOutOfRange", "alice", [](unsigned, unsigned) { return std::string("70000 , 6667\r\n"); },
     "127.0.0.1", invalid},
    {"OverlongLine", "alice", [](unsigned, unsigned) { return std::string(1001, '1'); },
     "127.0.0.1", closed},
    {"CharactersDropped", "a@b!c~d.e_f-g", pair, "127.0.0.1",
     [](unsigned h, unsigned t) { return userid(h, t, "abcd.e_f-g"); }},
    {"TwentyCharactersCutToTen", "abcdefghijklmnopqrst", pair, "127.0.0.1",
     [](unsigned h, unsigned t) { return userid(h, t, "abcdefghij"); }},
    {"NothingLeft", "@@~~", pair, "127.0.0.1", no_user},
};

class IdentAnswers : public testing::TestWithParam<Question> {};

TEST_P(IdentAnswers, OnlyTheLinkAskedAboutFromItsServer) {
    const Question& question = GetParam();
    IdentFixture fixture;
    fixture.link(question.username);
    unsigned here = fixture.here, there = fixture.upstream.port;
    EXPECT_EQ(fixture.ask(question.text(here, there), question.from), question.answer(here, there));
}

INSTANTIATE_TEST_SUITE_P(Ident, IdentAnswers, testing::ValuesIn(QUESTIONS), case_name);

TEST(Ident, ASilentQueryIsClosedAtItsDeadline) {
    IdentFixture fixture;
    ident_deadline_ms = 300;
    auto start = Clock::now();
    EXPECT_EQ(fixture.ask(""), "(closed)");
    EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Ident, TheEleventhAtOnceFromOneAddressIsClosedAndOthersAreServed) {
    IdentFixture fixture;
    fixture.link("alice");
    std::vector<Peer> silent;
    for (int i = 0; i < IDENT_PER_ADDRESS; ++i)
        silent.push_back(Peer::connect_from("127.0.0.1", fixture.ident_port));
    fixture.proxy.lines_for(silent.back(), 100ms);
    EXPECT_EQ(fixture.ask(pair(fixture.here, fixture.upstream.port)), "(closed)");
    for (Peer& peer : silent)
        EXPECT_TRUE(peer.poll_input()) << "one of the ten was closed";
    // Another address still gets its answer (about a link that is not its own).
    EXPECT_EQ(fixture.ask(pair(fixture.here, fixture.upstream.port), "127.0.0.3"),
              no_user(fixture.here, fixture.upstream.port));
    // Once one of the ten has gone, the address is served again.
    silent.pop_back();
    fixture.proxy.lines_for(silent.back(), 100ms);
    EXPECT_EQ(fixture.ask(pair(fixture.here, fixture.upstream.port)),
              alice(fixture.here, fixture.upstream.port));
}

TEST(Ident, TheLogNamesAnAnswerOncePerLink) {
    IdentFixture fixture;
    fixture.link("alice");
    for (int i = 0; i < 2; ++i)
        fixture.ask(pair(fixture.here, fixture.upstream.port));
    std::string line = "Ident to 127.0.0.1 port " + std::to_string(fixture.upstream.port) +
                       ": alice for n@localhost";
    std::string log = fixture.proxy.log_text();
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

TEST(Ident, AClosedLinkIsNoLongerAnswered) {
    IdentFixture fixture;
    fixture.link("alice");
    unsigned here = fixture.here;
    fixture.server.close_now();
    ASSERT_TRUE(fixture.proxy.wait_closed(fixture.client));
    EXPECT_EQ(fixture.ask(pair(here, fixture.upstream.port)), no_user(here, fixture.upstream.port));
}

} // namespace
