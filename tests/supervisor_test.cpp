// SPDX-License-Identifier: MIT
#include "support/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

// The tests compare whole notices, so a change of wording or punctuation on the proxy's side has
// to be repeated here.
const char kWelcome[] = "Welcome Supervisor!!";
const char kFailedMain[] = "Failed Main!!";

// Sends the bytes and expects exactly these notice texts for the nick.
void expect_exchange(InProcessProxy& proxy, Peer& client, const std::string& nick,
                     const std::string& send, const std::vector<std::string>& texts) {
    // A failure below then reports the bytes sent; the line number alone is the same for each
    // caller.
    SCOPED_TRACE("after sending: " + send);
    std::vector<std::string> want;
    for (const auto& text : texts)
        want.push_back(notice(nick, text));
    client.send_all(send);
    // collect_lines waits for the expected number of lines and then keeps listening for a quiet
    // spell, so a surplus line fails the comparison too. With an empty list only the quiet spell
    // is left, which is how these tests show that a command got no reply.
    EXPECT_EQ(collect_lines(proxy, client, want.size()), want);
}

// Checks the welcome on the way, so a test that needs the flag fails here and not at its first
// command. The password matches the S line that InProcessProxy adds when a test gives none.
Peer supervisor(InProcessProxy& proxy) {
    Peer boss = register_client(proxy, "boss");
    expect_exchange(proxy, boss, "boss", "MAIN supersecret\r\n", {kWelcome});
    return boss;
}

struct MainCase {
    const char* name;
    // False leaves the client admitted but without NICK and USER, so the case itself decides how
    // far registration gets.
    bool registered;
    // Handed over in one call, so several commands arrive back to back, and texts lists their
    // replies in the same order.
    std::string send;
    std::vector<std::string> texts;
    size_t failed_logs;
    bool is_supervisor;
};
// Test output names the case, not its bytes.
void PrintTo(const MainCase& c, std::ostream* out) { *out << c.name; }

// The wrong passwords differ from the right one in letter case or in length, so a comparison that
// folds case or stops at the shorter text would be caught. A missing parameter and an unfinished
// registration expect silence: no notice, no log line and no flag.
const MainCase kMainCases[] = {
    {"right password", true, "MAIN supersecret\r\n", {kWelcome}, 0, true},
    {"abbreviated and extra tokens", true, "m supersecret more\r\n", {kWelcome}, 0, true},
    {"wrong password", true, "MAIN guessing\r\n", {kFailedMain}, 1, false},
    {"wrong letter case", true, "MAIN SuperSecret\r\n", {kFailedMain}, 1, false},
    {"prefix of the password", true, "MAIN supersecre\r\n", {kFailedMain}, 1, false},
    {"no parameter", true, "MAIN\r\n", {}, 0, false},
    {"before registration", false, "NICK boss\r\nMAIN supersecret\r\n", {}, 0, false},
    {"right then wrong stays supervisor",
     true,
     "MAIN supersecret\r\nMAIN guessing\r\n",
     {kWelcome, kFailedMain},
     1,
     true},
    {"wrong tried again at once",
     true,
     "MAIN one\r\nMAIN two\r\nMAIN supersecret\r\n",
     {kFailedMain, kFailedMain, kWelcome},
     2,
     true},
};

class SupervisorMain : public testing::TestWithParam<MainCase> {};

TEST_P(SupervisorMain, NoticesLogAndFlag) {
    const MainCase& c = GetParam();
    InProcessProxy proxy;
    // Both ways wait until the proxy holds the client, so the list looked at below has a record.
    Peer client = c.registered ? register_client(proxy, "boss") : proxy.admit_client();
    expect_exchange(proxy, client, "boss", c.send, c.texts);
    std::string log = proxy.log_text();
    EXPECT_EQ(count_of(log, ": Failed MAIN from localhost\n"), c.failed_logs);
    // A refused password may be a near miss of the right one, so the log may say that MAIN failed
    // but not with what.
    EXPECT_EQ(log.find("guessing"), std::string::npos);
    EXPECT_EQ(log.find("SuperSecret"), std::string::npos);
    // An ASSERT, because the next line would follow a null pointer if the list were empty.
    ASSERT_NE(ClientList.next, nullptr);
    EXPECT_EQ((session_of(ClientList.next)->flags & CF_SUPERVISOR) != 0, c.is_supervisor);
}

INSTANTIATE_TEST_SUITE_P(Cases, SupervisorMain, testing::ValuesIn(kMainCases), case_name);

// The refused MAIN leaves ann without the flag; then supervisor commands go out in full and cut to
// one letter. Silence alone would not prove that nothing happened, so the counts and the open
// sockets are checked as well.
TEST(SupervisorCommands, IgnoredWithoutTheFlag) {
    Listener upstream;
    InProcessProxy proxy;
    LinkedClient linked = conn_through(proxy, upstream, "joe");
    Peer client = register_client(proxy, "ann");
    expect_exchange(proxy, client, "ann", "MAIN wrong\r\n", {kFailedMain});
    // The number belongs to a real link, so the command would cut it if the flag were not looked
    // at.
    std::string kill = "BKILL " + std::to_string(linked.client_socket) + "\r\n";
    expect_exchange(proxy, client, "ann", "BWHO\r\nB\r\n" + kill + "D\r\nDIE\r\n", {});
    EXPECT_EQ(link_count(), 1u);
    // This one is ann: joe counts as a link once he is connected, and no longer as a client.
    EXPECT_EQ(client_count(), 1u);
    EXPECT_TRUE(client.poll_input());
    EXPECT_TRUE(linked.client.poll_input());
    EXPECT_EQ(count_of(proxy.log_text(), "BKILL to"), 0u);
}

TEST(SupervisorCommands, BwhoListsLinksOldestFirst) {
    Listener upstream;
    InProcessProxy proxy;
    Peer boss = supervisor(proxy);
    // Without links there is no reply at all, not even a heading.
    expect_exchange(proxy, boss, "boss", "BWHO\r\n", {});
    LinkedClient first = conn_through(proxy, upstream, "joe");
    LinkedClient second = conn_through(proxy, upstream, "ann");
    // Registered but not linked, so eve must be missing from the list.
    Peer unlinked = register_client(proxy, "eve");
    expect_exchange(proxy, boss, "boss", "BWHO extra\r\n",
                    {"(FD " + std::to_string(first.client_socket) + ")[joe@localhost]",
                     "(FD " + std::to_string(second.client_socket) + ")[ann@localhost]"});
}

// BKILL by a number: the reply, and whether the one link was cut.
struct KillCase {
    const char* name;
    std::string argument; // {client}, {server}, {unlinked} are socket numbers
    std::string reply;    // the same placeholders
    bool cuts;
};
// Test output names the case, not its bytes.
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// Each search starts again from the beginning, so a placeholder may occur twice in one text. The
// loops end because the decimal number put in holds no brace. With client socket 9, "{client}abc"
// becomes "9abc" and "{wrapped}" becomes 4294967305.
std::string with_sockets(std::string text, int client, int server, int unlinked) {
    const std::pair<std::string, int> names[] = {
        {"{client}", client}, {"{server}", server}, {"{unlinked}", unlinked}};
    for (const auto& [name, value] : names)
        for (size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), std::to_string(value));
    // 2^32 past the client's socket: wrapped at 32 bits, the number would name it.
    for (size_t at; (at = text.find("{wrapped}")) != std::string::npos;)
        text.replace(at, 9, std::to_string((1ll << 32) + client));
    return text;
}

// The reply shows how the argument was read: leading digits count and the rest of the word is
// dropped, while a word without digits, or a number too large, reads as 0.
const KillCase kKillCases[] = {
    {"client side", "{client}", "Killed {client}", true},
    {"server side", "{server}", "Killed {server}", true},
    {"digits then letters", "{client}abc", "Killed {client}", true},
    {"unlinked client", "{unlinked}", "No such FD {unlinked}", false},
    {"letters only", "abc", "No such FD 0", false},
    {"number no socket has", "9999abc", "No such FD 9999", false},
    {"number past 32 bits reads as 0", "{wrapped}", "No such FD 0", false},
};

class SupervisorKill : public testing::TestWithParam<KillCase> {};

TEST_P(SupervisorKill, CutsTheNamedLinkOnly) {
    const KillCase& c = GetParam();
    Listener upstream;
    InProcessProxy proxy;
    Peer boss = supervisor(proxy);
    LinkedClient linked = conn_through(proxy, upstream, "joe");
    Peer unlinked = register_client(proxy, "eve");
    // joe left the client list when his link was made, which leaves boss first and eve second.
    int unlinked_socket = client_socket(ClientList.next->next);
    auto fill = [&](const std::string& text) {
        return with_sockets(text, linked.client_socket, linked.server_socket, unlinked_socket);
    };
    // The extra word checks that BKILL looks no further than its first parameter.
    expect_exchange(proxy, boss, "boss", "BKILL " + fill(c.argument) + " ignored\r\n",
                    {fill(c.reply)});
    std::string log = proxy.log_text();
    if (c.cuts) {
        // The blocking waits do not turn the proxy, so they pass only if both sides were closed in
        // the turns that brought the reply.
        EXPECT_TRUE(wait_closed_blocking(linked.client));
        EXPECT_TRUE(wait_closed_blocking(linked.server));
        EXPECT_EQ(link_count(), 0u);
        EXPECT_EQ(count_of(log, ": BKILL to joe@localhost\n"), 1u);
        // An answerless BWHO shows the link is gone from the list too.
        expect_exchange(proxy, boss, "boss", "BWHO\r\n", {});
    } else {
        EXPECT_EQ(link_count(), 1u);
        EXPECT_TRUE(linked.client.poll_input());
        EXPECT_TRUE(linked.server.poll_input());
        EXPECT_EQ(count_of(log, "BKILL to"), 0u);
    }
    // The unlinked client is untouched either way.
    EXPECT_EQ(client_count(), 2u);
    // An answer to a harmless command shows that eve's session still works, which the count alone
    // would not.
    expect_exchange(proxy, unlinked, "eve", "VN\r\n",
                    {"Nulling out Vhost to system internal default"});
}

INSTANTIATE_TEST_SUITE_P(Numbers, SupervisorKill, testing::ValuesIn(kKillCases), case_name);

TEST(SupervisorKill, NoParameterDoesNothing) {
    Listener upstream;
    InProcessProxy proxy;
    Peer boss = supervisor(proxy);
    LinkedClient linked = conn_through(proxy, upstream, "joe");
    expect_exchange(proxy, boss, "boss", "BKILL\r\nBK\r\n", {});
    EXPECT_EQ(link_count(), 1u);
}

// Between them the peers cover a registered client, one that never registered, and both ends of
// two links.
TEST(SupervisorDie, ClosesEverythingAndKeepsListening) {
    Listener upstream;
    InProcessProxy proxy;
    Peer boss = supervisor(proxy);
    Peer one = register_client(proxy, "one");
    Peer two = proxy.admit_client();
    LinkedClient a = conn_through(proxy, upstream, "joe");
    LinkedClient b = conn_through(proxy, upstream, "ann");
    std::string log_before = proxy.log_text();
    // The VN after DIE is discarded with the supervisor's record.
    boss.send_all("DIE now\r\nVN\r\n");
    EXPECT_TRUE(proxy.wait_closed(boss));
    // What arrived before the close stays in pending, so the exact match also shows that VN got no
    // answer.
    EXPECT_EQ(boss.pending, notice("boss", "Shutting it down...."));
    Peer* others[] = {&one, &two, &a.client, &a.server, &b.client, &b.server};
    for (Peer* peer : others) {
        // No more turns are run here: the others must have been closed by the time boss saw his
        // own connection end.
        EXPECT_TRUE(wait_closed_blocking(*peer));
        EXPECT_EQ(peer->pending, "");
    }
    EXPECT_EQ(client_count(), 0u);
    EXPECT_EQ(link_count(), 0u);
    // DIE's own audit line is all it adds: the links it cuts are not logged one by one.
    std::string after = proxy.log_text();
    // Only if the old log is an unchanged beginning of the new one does the cut below yield
    // exactly what DIE added.
    ASSERT_EQ(after.compare(0, log_before.size(), log_before), 0) << after;
    std::string added = after.substr(log_before.size());
    EXPECT_NE(added.find(": DIE by boss@localhost: every connection closed\n"), std::string::npos)
        << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    Peer next = register_client(proxy, "new");
    EXPECT_EQ(client_count(), 1u);
    expect_exchange(proxy, next, "new", "VN\r\n", {"Nulling out Vhost to system internal default"});
}

// The limit is three: boss, one and two fill it and a fourth is refused. After DIE three must fit
// again and a fourth must fail again, so a count that kept its old value, or fell below zero,
// would show.
TEST(SupervisorDie, UserLimitCountsFromZeroAgain) {
    InProcessProxy proxy({"D 0 3"});
    Peer boss = supervisor(proxy);
    Peer one = proxy.admit_client();
    Peer two = proxy.admit_client();
    // admit_client would wait for the number of users to rise, which a refused connection does not
    // cause.
    Peer refused = proxy.connect_client();
    EXPECT_TRUE(proxy.wait_closed(refused));
    EXPECT_EQ(client_count(), 3u);
    boss.send_all("DIE\r\n");
    EXPECT_TRUE(proxy.wait_closed(boss));
    EXPECT_TRUE(wait_closed_blocking(one));
    EXPECT_TRUE(wait_closed_blocking(two));
    std::vector<Peer> fresh;
    for (int i = 0; i < 3; ++i)
        fresh.push_back(proxy.admit_client());
    EXPECT_EQ(client_count(), 3u);
    Peer over = proxy.connect_client();
    EXPECT_TRUE(proxy.wait_closed(over));
    for (Peer& peer : fresh)
        EXPECT_TRUE(peer.poll_input());
}

} // namespace
