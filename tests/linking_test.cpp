// SPDX-License-Identifier: MIT
#include "support/records.h"

#include "util/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// The tests compare these texts byte for byte with what the client receives, spelling included, so
// a change in the proxy's wording has to be made here too.
const char kLevelTwo[] = "Level two, lets connect to something real now";
const char kTypeConn[] = "type /quote conn [server] <port> <pass> to connect";
const char kSucceeded[] = "Suceeded connection";
const char kFailed[] = "Failed Connection";

// Text of the notice that comes before the outcome of a connection attempt. The port is printed in
// plain decimal, so making("localhost", 6667) gives "Making reality through localhost port 6667".
std::string making(const std::string& server, unsigned port) {
    return "Making reality through " + server + " port " + std::to_string(port);
}

// The rest is glued straight onto the port, so it must bring its own leading space: port 6667 with
// " secret" ends the line in "6667 secret". The line end is added here.
std::string conn_line(unsigned port, const std::string& rest = "") {
    return "CONN 127.0.0.1 " + std::to_string(port) + rest + "\r\n";
}

std::vector<std::string> framed(const std::string& nick, const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    for (const auto& text : texts)
        lines.push_back(notice(nick, text));
    return lines;
}

// Reads TCP_NODELAY back from the kernel instead of measuring delays, which keeps these checks
// free of timing. If getsockopt fails, the expectation reports it and the zero set beforehand
// makes the answer false.
bool sends_at_once(int socket) {
    int no_delay = 0;
    // getsockopt reads this as the room available and writes back the length used, so it has to
    // start at the size of the variable.
    socklen_t size = sizeof no_delay;
    EXPECT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    return no_delay != 0;
}

// Streams from one peer through the proxy to the other, which reads all, until the
// proxy's socket towards the reader gathers; false if it does not in time.
bool gathers_while_streaming(InProcessProxy& proxy, Peer& from, Peer& to, int towards) {
    const std::string block(4096, 's');
    return proxy.pump_until([&] {
        (void)!send(from.socket, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        to.poll_input();
        to.pending.clear();
        return !sends_at_once(towards);
    });
}

// Reads exactly count lines in the order they arrive. Anything sent after them is not looked at,
// so a match says what comes first, not that nothing follows.
std::vector<std::string> read_lines(Peer& peer, size_t count) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i)
        lines.push_back(read_line_blocking(peer));
    return lines;
}

// Clears the global flag on the way out of the test, also when an ASSERT returns early. Left set,
// it would make the list appends of later tests in the same process fail.
struct ResetAllocations {
    ~ResetAllocations() { lists_fail_allocations = false; }
};

// A typed CONN against the fake upstream: the upstream lines and the client's notices.
struct TypedConn {
    const char* name;
    std::string args; // after "CONN 127.0.0.1 <port>"
    // Lines in the order the upstream must get them; their number also decides how many are read.
    std::vector<std::string> upstream;
};

TEST(LinkingTyped, UpstreamRegistrationLines) {
    const TypedConn cases[] = {
        {"no server password", "", {"NICK joe\n", "USER joe host server :Relayed by QEL \n"}},
        {"server password",
         " secret",
         {"PASS :secret\n", "NICK joe\n", "USER joe host server :Relayed by QEL \n"}},
        {"extra tokens ignored",
         " secret more words",
         {"PASS :secret\n", "NICK joe\n", "USER joe host server :Relayed by QEL \n"}},
    };
    for (const TypedConn& c : cases) {
        SCOPED_TRACE(c.name);
        Listener upstream;
        InProcessProxy proxy;
        Peer client = register_client(proxy, "joe");
        client.send_all(conn_line(upstream.port, c.args));
        EXPECT_EQ(collect_lines(proxy, client, 2),
                  framed("joe", {making("127.0.0.1", upstream.port), kSucceeded}));
        Peer server = upstream.accept_one();
        ASSERT_GE(server.socket, 0);
        EXPECT_EQ(read_lines(server, c.upstream.size()), c.upstream);
        EXPECT_EQ(link_count(), 1u);
        EXPECT_EQ(client_count(), 0u);
    }
}

TEST(LinkingTyped, RelaysBothWaysAndPassesLinesAfterConn) {
    Listener upstream;
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    client.send_all(conn_line(upstream.port) + "JOIN #kept\r\n");
    EXPECT_EQ(proxy.next_line(client), notice("joe", making("127.0.0.1", upstream.port)));
    EXPECT_EQ(proxy.next_line(client), notice("joe", kSucceeded));
    Peer server = upstream.accept_one();
    EXPECT_EQ(proxy.next_line(server), "NICK joe\n");
    EXPECT_EQ(proxy.next_line(server), "USER joe host server :Relayed by QEL \n");
    // The JOIN sent with CONN comes next, then what the client sends now.
    EXPECT_EQ(proxy.next_line(server), "JOIN #kept\r\n");
    client.send_all("PRIVMSG #x :hello\r\n");
    EXPECT_EQ(proxy.next_line(server), "PRIVMSG #x :hello\r\n");
    server.send_all(":irc.test 001 joe :Welcome\r\n");
    EXPECT_EQ(proxy.next_line(client), ":irc.test 001 joe :Welcome\r\n");
    // Commands of the proxy are plain bytes once linked.
    client.send_all("VIP\r\n");
    EXPECT_EQ(proxy.next_line(server), "VIP\r\n");
}

TEST(LinkingTyped, LinkTakesOverTheClientSocket) {
    Listener upstream;
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    ASSERT_NE(ClientList.next, nullptr);
    int socket = client_socket(ClientList.next);
    client.send_all(conn_line(upstream.port));
    ASSERT_TRUE(proxy.pump_until([] { return LinkList.next != nullptr; }));
    EXPECT_EQ(ClientList.next, nullptr);
    RelayLink* newest = LinkList.next;
    while (newest->next != nullptr)
        newest = newest->next;
    EXPECT_EQ(link_client_socket(newest), socket);
    EXPECT_TRUE(socket_is_open(socket));
    EXPECT_TRUE(socket_is_open(link_server_socket(newest)));
    EXPECT_STREQ(newest->nick, "joe");
    EXPECT_STREQ(newest->host, "localhost");
    // A new link still sends each line at once: the first line after linking must
    // not wait for the ACK of the registration replay, which the server delays.
    EXPECT_TRUE(sends_at_once(link_client_socket(newest)));
    EXPECT_TRUE(sends_at_once(link_server_socket(newest)));
    // Once a stream flows towards a side that reads it, and the window that side
    // offered before the stream is used up, it gathers into full segments.
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    ASSERT_TRUE(gathers_while_streaming(proxy, client, server, link_server_socket(newest)));
    EXPECT_TRUE(sends_at_once(link_client_socket(newest)));
    EXPECT_TRUE(gathers_while_streaming(proxy, server, client, link_client_socket(newest)));
}

// Notices leave at once: a second one is not held back for the first one's ACK,
// which a client delays by some 40 ms.
TEST(LinkingTyped, NoticesBeforeLinkingLeaveAtOnce) {
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    ASSERT_NE(ClientList.next, nullptr);
    // Looks at the proxy's own end of the connection, since that is the side that sends the
    // notices.
    EXPECT_TRUE(sends_at_once(client_socket(ClientList.next)));
}

TEST(LinkingTyped, LogNamesTheServerAsTyped) {
    Listener upstream;
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    client.send_all("CONN localhost " + std::to_string(upstream.port) + "\r\n");
    EXPECT_EQ(proxy.next_line(client), notice("joe", making("localhost", upstream.port)));
    EXPECT_EQ(proxy.next_line(client), notice("joe", kSucceeded));
    EXPECT_NE(proxy.log_text().find(": Conn to localhost from joe@localhost\n"), std::string::npos);
}

TEST(LinkingTyped, DefaultPortFromConfig) {
    Listener upstream;
    InProcessProxy proxy({"C " + std::to_string(upstream.port)});
    Peer client = register_client(proxy, "joe");
    client.send_all("CONN 127.0.0.1\r\n");
    EXPECT_EQ(collect_lines(proxy, client, 2),
              framed("joe", {making("127.0.0.1", upstream.port), kSucceeded}));
    EXPECT_GE(upstream.accept_one().socket, 0);
}

TEST(LinkingTyped, FailedConnThenSecondConn) {
    Listener upstream;
    unsigned refused = free_port();
    std::string beyond = std::to_string(upstream.port + 65536);
    std::string below = "-" + std::to_string(65536 - upstream.port);
    std::string wrapped = std::to_string((1ull << 32) + upstream.port);
    std::string wrapped_below = "-" + std::to_string((1ull << 32) - upstream.port);
    // A refused port; ports that do not begin with a digit, which read as 0; ports
    // outside the TCP range, which must not wrap around onto the upstream's port; and
    // numbers too large for 32 bits, which read as 0 instead of wrapping onto it.
    const struct {
        std::string port;
        std::string shown;
    } failures[] = {{std::to_string(refused), std::to_string(refused)},
                    {"abc", "0"},
                    {"x6667", "0"},
                    {beyond, beyond},
                    {below, below},
                    {wrapped, "0"},
                    {wrapped_below, "0"}};
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.port);
        client.send_all("CONN 127.0.0.1 " + failure.port + "\r\n");
        EXPECT_EQ(
            collect_lines(proxy, client, 2),
            framed("joe", {"Making reality through 127.0.0.1 port " + failure.shown, kFailed}));
        EXPECT_EQ(client_count(), 1u);
    }
    EXPECT_EQ(upstream.accept_one(50ms).socket, -1);
    EXPECT_EQ(proxy.log_text().find("Conn to"), std::string::npos);
    client.send_all(conn_line(upstream.port));
    EXPECT_EQ(collect_lines(proxy, client, 2),
              framed("joe", {making("127.0.0.1", upstream.port), kSucceeded}));
    EXPECT_GE(upstream.accept_one().socket, 0);
}

TEST(LinkingTyped, UnknownServerNameFails) {
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    client.send_all("CONN bad..name 6667\r\n");
    EXPECT_EQ(collect_lines(proxy, client, 2), framed("joe", {making("bad..name", 6667), kFailed}));
    EXPECT_EQ(client_count(), 1u);
}

// A server name as long as a line allows: the notice naming it is cut, but still
// ends its line, so the failure notice after it stays a line of its own.
TEST(LinkingTyped, OverlongServerNameNoticeKeepsItsLineEnd) {
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    std::string name = "bad.." + std::string(1000, 'x');
    client.send_all("CONN " + name + " 6667\n");
    std::string cut = notice("joe", making(name, 6667)).substr(0, 1022) + "\n";
    EXPECT_EQ(collect_lines(proxy, client, 2),
              (std::vector<std::string>{cut, notice("joe", kFailed)}));
}

TEST(LinkingTyped, NothingWithoutServerOrBeforeRegistration) {
    Listener upstream;
    InProcessProxy proxy;
    Peer early = proxy.admit_client();
    early.send_all("NICK ann\r\n" + conn_line(upstream.port));
    Peer client = register_client(proxy, "joe");
    client.send_all("CONN\r\nC\r\n");
    EXPECT_EQ(collect_lines(proxy, client, 0), std::vector<std::string>{});
    EXPECT_EQ(collect_lines(proxy, early, 0), std::vector<std::string>{});
    EXPECT_EQ(upstream.accept_one(50ms).socket, -1);
    EXPECT_EQ(client_count(), 2u);
    // The CONN before registration left no trace: USER now completes it normally.
    early.send_all("USER a b c d\r\n");
    EXPECT_EQ(collect_lines(proxy, early, 2), framed("ann", {kLevelTwo, kTypeConn}));
}

// The chosen vhost is where the server sees the client from; one that is not this
// machine's is named as such, and nothing reaches the server.
TEST(LinkingVhost, ConnectsFromTheChosenAddressOrSaysItIsNotHere) {
    struct Case {
        const char* vhost;
        const char* outcome;   // the notice after "Making reality"
        const char* seen_from; // nullptr: no connection arrives
    };
    const Case cases[] = {
        {"127.0.0.2", kSucceeded, "127.0.0.2"},
        {"198.51.100.7", "Failed Connection (Supplied Vhost is not on this system)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost);
        Listener upstream;
        InProcessProxy proxy;
        Peer client = register_client(proxy, "joe");
        client.send_all(std::string("VIP ") + c.vhost + "\r\n" + conn_line(upstream.port));
        std::string vhost = c.vhost;
        EXPECT_EQ(collect_lines(proxy, client, 3),
                  framed("joe", {"Switching Vhost to " + vhost + " (" + vhost + ")",
                                 making("127.0.0.1", upstream.port), c.outcome}));
        Peer server = upstream.accept_one(c.seen_from != nullptr ? 2000ms : 50ms);
        if (c.seen_from == nullptr) {
            EXPECT_EQ(server.socket, -1);
            EXPECT_EQ(client_count(), 1u);
        } else {
            ASSERT_GE(server.socket, 0);
            EXPECT_EQ(peer_text(server.socket), c.seen_from);
        }
    }
}

TEST(LinkingNoMemory, BothSocketsClosedAndClientRemoved) {
    Listener upstream;
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    ResetAllocations reset;
    lists_fail_allocations = true;
    client.send_all(conn_line(upstream.port));
    EXPECT_EQ(proxy.next_line(client), notice("joe", making("127.0.0.1", upstream.port)));
    EXPECT_EQ(proxy.next_line(client), notice("joe", kSucceeded));
    EXPECT_TRUE(proxy.wait_closed(client));
    Peer server = upstream.accept_one();
    EXPECT_EQ(read_line_blocking(server), "NICK joe\n");
    EXPECT_EQ(read_line_blocking(server), "USER joe host server :Relayed by QEL \n");
    EXPECT_TRUE(wait_closed_blocking(server));
    EXPECT_EQ(client_count(), 0u);
    EXPECT_EQ(link_count(), 0u);
    EXPECT_NE(proxy.log_text().find(": Conn to 127.0.0.1 from joe@localhost\n"), std::string::npos);
}

// Registration with a server carried in PASS: every notice, and what the upstream sees.
struct AutoConn {
    const char* name;
    std::string send; // {port} is the upstream's, {refused} a port nobody listens on
    // Pairs of nick and text. The text may hold the same port placeholders as the input.
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> upstream; // empty: no connection at all
};

// Replaces one placeholder per round, searching from the start until none is left. The 6 and 9 are
// the lengths of "{port}" and "{refused}", and the digits put in hold no brace, so both loops end.
std::string with_ports(std::string text, unsigned port, unsigned refused) {
    for (size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(port));
    for (size_t at; (at = text.find("{refused}")) != std::string::npos;)
        text.replace(at, 9, std::to_string(refused));
    return text;
}

// PASS carries password, server, port and server password split by colons; a fifth part is
// dropped. Here the USER line keeps the client's own first three words, and only the last is
// replaced, unlike after a typed CONN. A refused port falls back to the two usual notices, and a
// server without a port goes straight to them.
const AutoConn kAutoConns[] = {
    {"PASS last links",
     "NICK joe\r\nUSER a b c d\r\nPASS pw:127.0.0.1:{port}\r\n",
     {{"joe", "You need to say /quote PASS <password>"},
      {"joe", "Wecome to QEL, the irc proxy"},
      {"joe", "Making reality through 127.0.0.1 port {port}"},
      {"joe", kSucceeded}},
     {"NICK joe\n", "USER a b c :Relayed by QEL\n"}},
    {"PASS first links",
     "PASS pw:127.0.0.1:{port}\r\nNICK joe\r\nUSER a b c d\r\n",
     {{"joe", "Making reality through 127.0.0.1 port {port}"}, {"joe", kSucceeded}},
     {"NICK joe\n", "USER a b c :Relayed by QEL\n"}},
    {"server password sent first",
     "PASS pw:127.0.0.1:{port}:serverpass:ignored\r\nNICK joe\r\nUSER a b c d\r\n",
     {{"joe", "Making reality through 127.0.0.1 port {port}"}, {"joe", kSucceeded}},
     {"PASS :serverpass\n", "NICK joe\n", "USER a b c :Relayed by QEL\n"}},
    {"refused port: four notices",
     "PASS pw:127.0.0.1:{refused}\r\nNICK joe\r\nUSER a b c d\r\n",
     {{"joe", "Making reality through 127.0.0.1 port {refused}"},
      {"joe", kFailed},
      {"joe", kLevelTwo},
      {"joe", kTypeConn}},
     {}},
    {"server without port: no automatic CONN",
     "PASS pw:127.0.0.1\r\nNICK joe\r\nUSER a b c d\r\n",
     {{"joe", kLevelTwo}, {"joe", kTypeConn}},
     {}},
};

TEST(LinkingAutomatic, ConnFromPass) {
    for (const AutoConn& c : kAutoConns) {
        SCOPED_TRACE(c.name);
        Listener upstream;
        unsigned refused = free_port();
        InProcessProxy proxy({"D 0 0 pw"});
        Peer client = proxy.admit_client();
        client.send_all(with_ports(c.send, upstream.port, refused));
        std::vector<std::string> want;
        for (const auto& [nick, text] : c.notices)
            want.push_back(notice(nick, with_ports(text, upstream.port, refused)));
        EXPECT_EQ(collect_lines(proxy, client, want.size()), want);
        Peer server = upstream.accept_one(c.upstream.empty() ? 50ms : 3000ms);
        if (c.upstream.empty()) {
            EXPECT_EQ(server.socket, -1);
            EXPECT_EQ(client_count(), 1u);
            continue;
        }
        EXPECT_EQ(read_lines(server, c.upstream.size()), c.upstream);
        EXPECT_EQ(client_count(), 0u);
        EXPECT_EQ(link_count(), 1u);
    }
}

TEST(LinkingAutomatic, FailedAutomaticConnLeavesTypedConn) {
    Listener upstream;
    InProcessProxy proxy({"D 0 0 pw"});
    Peer client = proxy.admit_client();
    client.send_all("PASS pw:127.0.0.1:" + std::to_string(free_port()) +
                    "\r\nNICK joe\r\nUSER a b c d\r\n");
    EXPECT_EQ(collect_lines(proxy, client, 4).size(), 4u);
    // A second USER must not run the automatic CONN again.
    client.send_all("USER e f g h\r\n");
    EXPECT_EQ(collect_lines(proxy, client, 0), std::vector<std::string>{});
    client.send_all(conn_line(upstream.port));
    EXPECT_EQ(collect_lines(proxy, client, 2),
              framed("joe", {making("127.0.0.1", upstream.port), kSucceeded}));
}

} // namespace
