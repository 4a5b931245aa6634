// SPDX-License-Identifier: MIT
// Real servers look up ident on the proxy's vhost: with an N line a client through
// the proxy shows its own username, without one it has the ~. InspIRCd with its
// ident module, and ngircd, which asks only with DNS on, so it is given a name
// server of the test's. Its own program, for the network namespace that carries
// the vhost and the servers' address and lets the proxy take port 113.
#include "support/fake_dns.h"
#include "support/fixtures.h"
#include "support/inspircd.h"
#include "support/own_network.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const auto* network = own_network({"10.26.1.1/32", "10.26.1.2/32"});
const char VHOST[] = "10.26.1.1";
const char SERVER[] = "10.26.1.2";

// The username WHOIS shows for a client that links with the username alice, or ""
// when it never got that far. A nick of its own each time: the server may still
// hold the last one.
std::string username_through(unsigned proxy_port, unsigned server_port, const std::string& nick,
                             std::string* transcript) {
    Peer client = Peer::connect_to(proxy_port);
    client.send_all("NICK " + nick + "\r\nUSER alice 0 * :Alice\r\nCONN " + std::string(SERVER) +
                    " " + std::to_string(server_port) + "\r\n");
    if (read_line_containing(client, " 001 " + nick, 20000ms, transcript).empty()) return "";
    client.send_all("WHOIS " + nick + "\r\n");
    std::string whois =
        read_line_containing(client, " 311 " + nick + " " + nick + " ", 10000ms, transcript);
    // ":irc.test 311 alice alice <user> <host> * :Alice"
    std::vector<std::string> words;
    for (size_t at = 0, next; at < whois.size(); at = next + 1) {
        next = whois.find(' ', at);
        if (next == std::string::npos) next = whois.size();
        words.push_back(whois.substr(at, next - at));
    }
    return words.size() > 4 ? words[4] : "";
}

std::string proxy_config(bool ident) {
    return "D {port} 0\nS boss\nL {dir}/qel.log\nX " + std::string(VHOST) + "\n" +
           (ident ? "N 113\n" : "");
}

// A proxy with an N line, then one without, before the server; server_log tells
// what the server made of it.
void expect_usernames(unsigned server_port, const std::function<std::string()>& server_log) {
    for (bool ident : {true, false}) {
        SCOPED_TRACE(ident ? "with N" : "without N");
        ProxyProcess proxy;
        ASSERT_TRUE(proxy.start(proxy_config(ident)));
        ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
        std::string transcript;
        EXPECT_EQ(username_through(proxy.port, server_port, ident ? "alice" : "bob", &transcript),
                  ident ? "alice" : "~alice")
            << transcript << server_log();
        if (!ident) continue;
        std::string log = read_file(proxy.dir.file("qel.log"));
        EXPECT_NE(log.find("Ident to 10.26.1.2 port " + std::to_string(server_port) +
                           ": alice for alice@localhost"),
                  std::string::npos)
            << log;
    }
}

TEST(IdentServers, InspircdSeesTheUsernameWithTheNLineAndATildeWithout) {
    REQUIRE_NAMESPACE();
    REQUIRE_INSPIRCD();
    setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
    InspIrcd server;
    ASSERT_TRUE(server.start(SERVER, "<module name=\"ident\">\n<ident timeout=\"5\">\n", true))
        << server.error;
    expect_usernames(server.port, [&] { return server.log(); });
}

TEST(IdentServers, NgircdSeesTheUsernameWithTheNLineAndATildeWithout) {
    REQUIRE_NAMESPACE();
    REQUIRE_IRC_SERVER();
    setenv("QEL_TEST_NAME_SERVERS", SILENT_NAME_SERVER, 1);
    // ngircd asks the system's resolver: inside this namespace, a resolv.conf of
    // the test's own names the fake name server on port 53, where nothing else is.
    FakeDns names(53);
    ASSERT_EQ(names.port, 53u);
    names.answer_ptr(VHOST, "vhost.test");
    names.answer_a("vhost.test", VHOST);
    IrcServer server;
    server.listen = SERVER;
    server.dns_and_ident = true;
    std::string resolv = server.dir.write("resolv.conf", "nameserver 127.0.0.1\n");
    chmod(resolv.c_str(), 0644);
    server.launcher = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                       "mount --bind " + resolv + " /etc/resolv.conf && exec \"$0\" \"$@\""};
    ASSERT_TRUE(server.start());
    expect_usernames(server.port, [&] { return read_file(server.dir.file("ngircd.out")); });
}

TEST(IdentServers, AnNPortThatCannotBeBoundEndsTheStartWithCodeFour) {
    REQUIRE_NAMESPACE();
    // As another user, who may not take a port below 1024.
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    unsigned port = free_port();
    std::string config = dir.write("qel.cfg", "D " + std::to_string(port) + " 0\nS boss\nP " +
                                                  dir.file("pid") + "\nN 113\n");
    chmod(config.c_str(), 0644);
    std::string console = dir.file("console.txt");
    int pid = spawn_program({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                             "--clear-groups", QEL_BINARY, config},
                            dir.path, {}, console);
    EXPECT_EQ(wait_child(pid, 10000ms), 4) << read_file(console);
    EXPECT_NE(
        read_file(console).find("Cannot bind to port 113 on every address: Permission denied"),
        std::string::npos)
        << read_file(console);
}

} // namespace
