// SPDX-License-Identifier: MIT
#include "support/records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// One CAP line and the reply it gets, before and after NICK joe ("" for none).
struct CapCase {
    const char* line;
    const char* before_nick;
    const char* after_nick;
};

const CapCase kCapCases[] = {
    {"CAP LS", ":qel.proxy CAP * LS :\n", ":qel.proxy CAP joe LS :\n"},
    {"CAP LS 302", ":qel.proxy CAP * LS :\n", ":qel.proxy CAP joe LS :\n"},
    {"cap ls", ":qel.proxy CAP * LS :\n", ":qel.proxy CAP joe LS :\n"},
    {"Cap Ls 302", ":qel.proxy CAP * LS :\n", ":qel.proxy CAP joe LS :\n"},
    {"CAP LIST", ":qel.proxy CAP * LIST :\n", ":qel.proxy CAP joe LIST :\n"},
    {"CAP REQ :multi-prefix sasl", ":qel.proxy CAP * NAK :multi-prefix sasl\n",
     ":qel.proxy CAP joe NAK :multi-prefix sasl\n"},
    {"CAP REQ sasl", ":qel.proxy CAP * NAK :sasl\n", ":qel.proxy CAP joe NAK :sasl\n"},
    {"CAP END", "", ""},
    {"CAP", "", ""},
    {"CA LS", "", ""},
    {"CAPS LS", "", ""},
};

TEST(Capabilities, RepliesBeforeAndAfterNick) {
    for (const CapCase& c : kCapCases) {
        SCOPED_TRACE(c.line);
        InProcessProxy proxy;
        Peer client = proxy.admit_client();
        std::vector<std::string> none;
        client.send_all(std::string(c.line) + "\r\n");
        std::string before = c.before_nick;
        EXPECT_EQ(collect_lines(proxy, client, before.empty() ? 0 : 1),
                  before.empty() ? none : std::vector<std::string>{before});
        client.send_all("NICK joe\r\n" + std::string(c.line) + "\r\n");
        std::string after = c.after_nick;
        EXPECT_EQ(collect_lines(proxy, client, after.empty() ? 0 : 1),
                  after.empty() ? none : std::vector<std::string>{after});
    }
}

// A client with every registration flag but CF_READY: a completion step would
// make it ready and send the connect notices.
TEST(Capabilities, ChangesNoFlagAndRunsNoCompletion) {
    InProcessProxy proxy;
    Peer test_end;
    ClientConn* client = add_pair_client(&test_end, CF_NICK | CF_USER | CF_AUTHED);
    copy_bounded(client->nick, "joe", sizeof client->nick);
    const char* lines[] = {"CAP LS 302", "CAP REQ :sasl", "CAP END", "CAP"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::string text = line;
        char* tokens[8];
        int count = 0;
        for (char* cursor = strtok(text.data(), " "); cursor != nullptr && count < 8;
             cursor = strtok(nullptr, " "))
            tokens[count++] = cursor;
        EXPECT_EQ(handle_client_command(client, count, tokens), 0);
        EXPECT_EQ(client->flags, uint32_t(CF_NICK | CF_USER | CF_AUTHED));
    }
    test_end.poll_input();
    EXPECT_EQ(test_end.pending, ":qel.proxy CAP joe LS :\n:qel.proxy CAP joe NAK :sasl\n");
}

TEST(Capabilities, RegistrationNoticesUnchangedByCap) {
    const std::string registration = "PASS pw\r\nNICK joe\r\nUSER a b c :real name\r\n";
    std::vector<std::string> plain;
    {
        InProcessProxy proxy({"D 0 0 pw"});
        Peer client = proxy.admit_client();
        client.send_all(registration);
        plain = collect_lines(proxy, client, 2);
        ASSERT_EQ(plain.size(), 2u);
    }
    InProcessProxy proxy({"D 0 0 pw"});
    Peer client = proxy.admit_client();
    client.send_all("CAP LS 302\r\n" + registration);
    std::vector<std::string> want{":qel.proxy CAP * LS :\n"};
    want.insert(want.end(), plain.begin(), plain.end());
    EXPECT_EQ(collect_lines(proxy, client, want.size()), want);
}

TEST(Capabilities, AutomaticConnStillLinks) {
    Listener upstream;
    InProcessProxy proxy({"D 0 0 pw"});
    Peer client = proxy.admit_client();
    std::string port = std::to_string(upstream.port);
    client.send_all("CAP LS 302\r\nPASS pw:127.0.0.1:" + port +
                    "\r\nNICK joe\r\nUSER a b c d\r\nCAP END\r\n");
    EXPECT_EQ(collect_lines(proxy, client, 3),
              (std::vector<std::string>{
                  ":qel.proxy CAP * LS :\n",
                  proxy.notice("joe", "Making reality through 127.0.0.1 port " + port),
                  proxy.notice("joe", "Suceeded connection")}));
    Peer server = upstream.accept_one();
    EXPECT_EQ(read_line_blocking(server), "NICK joe\n");
    EXPECT_EQ(read_line_blocking(server), "USER a b c :Relayed by QEL\n");
    // What followed the line that linked goes on to the server.
    EXPECT_EQ(proxy.next_line(server), "CAP END\r\n");
    EXPECT_EQ(link_count(), 1u);
    // Once linked, CAP is the server's business.
    client.send_all("CAP LS 302\r\n");
    EXPECT_EQ(proxy.next_line(server), "CAP LS 302\r\n");
    EXPECT_EQ(collect_lines(proxy, client, 0), std::vector<std::string>{});
}

} // namespace
