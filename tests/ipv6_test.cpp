// SPDX-License-Identifier: MIT
// IPv6 wherever an address appears, inside a network namespace of this test's own,
// whose lo carries extra addresses: 2001:db8::1 and 2001:db8::10.
#include "core/lookups.h"
#include "support/fake_dns.h"
#include "support/fixtures.h"
#include "support/own_network.h"
#include "support/records.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects clients to an in-process proxy over IPv6 and IPv4, and checks the name it logs, the
// address it links from and the notices it sends. The network is set up as this constant is
// initialised, ahead of the tests, and each test begins by requiring it. Each case has a Fixture
// of its own, whose fake name server must be given its records before a client causes a lookup.
const auto* network = own_network({"2001:db8::1/128", "2001:db8::10/128"});

// The proxy and the name server are both built before the constructor's body runs, so the server's
// address list exists when it is handed over. Lookups are told through a free function, not
// through the proxy, so each Fixture has to point them at its own server.
struct Fixture {
    InProcessProxy proxy;
    FakeDns dns;
    explicit Fixture(const std::vector<std::string>& lines = {}) : proxy(lines) {
        lookups_use_servers(dns.servers_csv().c_str());
    }
};

} // namespace

TEST(Ipv6, AClientOverIpv6IsNamedByItsPtrRecordOrItsAddress) {
    REQUIRE_NAMESPACE();
    struct Case {
        const char* name;
        const char* from;
        bool has_ptr;
        const char* shown;
    };
    const Case cases[] = {
        // The hosts file has no ::1, so its name comes from the name server, and
        // counts as its AAAA record leads back.
        {"::1 with a PTR record", "::1", true, "six.example"},
        {"::1 without one", "::1", false, "::1"},
        {"another address", "2001:db8::10", false, "2001:db8::10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.has_ptr) f.dns.answer_ptr("::1", "six.example");
        // Given in all three cases, so the PTR record alone decides between the first two: with it
        // ::1 is shown as six.example, without it as ::1.
        f.dns.answer_aaaa("six.example", "::1");
        Peer client = Peer::connect_from(c.from, f.proxy.port, "::1");
        ASSERT_GE(client.socket, 0);
        ASSERT_TRUE(f.proxy.pump_until(
            [&] { return f.proxy.log_text().find("Connection from") != std::string::npos; }));
        // The newline ends the match: without it ::1 would also be found at the start of a longer
        // address such as ::10.
        EXPECT_NE(f.proxy.log_text().find(std::string("Connection from ") + c.shown + "\n"),
                  std::string::npos)
            << f.proxy.log_text();
        client.send_all("NICK six\r\nUSER a b c d\r\n");
        EXPECT_EQ(notice_texts(f.proxy, client, "six", 2),
                  "Level two, lets connect to something real now\n"
                  "type /quote conn [server] <port> <pass> to connect\n");
    }
}

TEST(Ipv6, AnIpv4ClientIsStillShownAsBefore) {
    REQUIRE_NAMESPACE();
    Fixture f;
    Peer client = f.proxy.admit_client();
    // The host field is empty until the client's name is settled, so the proxy is pumped until it
    // is filled before the name is compared.
    ASSERT_TRUE(f.proxy.pump_until([&] { return ClientList.next->peer_host[0] != '\0'; }));
    EXPECT_STREQ(ClientList.next->peer_host, "localhost");
    // A lookup sent to the name server would be counted here, so localhost must have been found
    // without it.
    EXPECT_EQ(f.dns.queries().size(), 0u);
}

// CONN to a literal or a name, from no vhost or a vhost of either family.
TEST(Ipv6, ConnPicksTheServerAddressByTheVhostsFamily) {
    REQUIRE_NAMESPACE();
    struct Case {
        const char* name;
        const char* vhost;
        const char* server;
        const char* reply; // after "Making reality ..."
        const char* seen_from;
    };
    // A link needs a vhost and a server address of one family. 2001:db8::99 has the right family
    // but is not among the namespace's addresses, and that refusal has a text of its own.
    const Case cases[] = {
        {"IPv6 literal", "", "2001:db8::1", "Suceeded connection", "2001:db8::1"},
        {"name with an AAAA record", "", "six.example", "Suceeded connection", "2001:db8::1"},
        {"from an IPv6 vhost", "2001:db8::10", "2001:db8::1", "Suceeded connection",
         "2001:db8::10"},
        {"IPv6 vhost picks the AAAA record", "2001:db8::10", "both.example", "Suceeded connection",
         "2001:db8::10"},
        {"IPv4 vhost and an IPv6 server", "127.0.0.1", "2001:db8::1", "Failed Connection", ""},
        {"IPv6 vhost and an IPv4 server", "2001:db8::10", "127.0.0.1", "Failed Connection", ""},
        {"IPv4 vhost and a name with only AAAA", "127.0.0.1", "six.example", "Failed Connection",
         ""},
        {"IPv6 vhost not on this system", "2001:db8::99", "2001:db8::1",
         "Failed Connection (Supplied Vhost is not on this system)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // six.example has only an IPv6 address and both.example has one of each family, so for the
        // second it is the vhost that decides: 2001:db8::10 must lead to the AAAA record.
        f.dns.answer_aaaa("six.example", "2001:db8::1");
        f.dns.answer_aaaa("both.example", "2001:db8::1");
        f.dns.answer_a("both.example", "127.0.0.1");
        Listener upstream("2001:db8::1");
        Peer client = register_client(f.proxy, "joe");
        // Written straight into the client's record, with no VIP sent, so the case rests on CONN
        // alone. It has to be there before CONN goes out.
        copy_bounded(ClientList.next->vhost, c.vhost, TEXT_FIELD_SIZE);
        std::string port = std::to_string(upstream.port);
        client.send_all(std::string("CONN ") + c.server + " " + port + "\r\n");
        EXPECT_EQ(notice_texts(f.proxy, client, "joe", 2), std::string("Making reality through ") +
                                                               c.server + " port " + port + "\n" +
                                                               c.reply + "\n");
        // An empty seen_from marks a case that expects no link, so there is no connection to
        // accept.
        if (c.seen_from[0] == '\0') continue;
        Peer server = upstream.accept_one();
        ASSERT_GE(server.socket, 0);
        // With no vhost the system picks the source, and for one of its own addresses that is the
        // same address: 2001:db8::1 at both ends. Seeing 2001:db8::10 therefore shows that the
        // vhost was used.
        EXPECT_EQ(peer_text(server.socket), c.seen_from);
        EXPECT_EQ(f.proxy.next_line(server), "NICK joe\n");
    }
}

// The reply repeats the text asked for and adds in brackets the address it stands for, so
// six.example is followed by 2001:db8::10 and a literal appears twice.
TEST(Ipv6, VipShowsTheIpv6Address) {
    REQUIRE_NAMESPACE();
    struct Case {
        const char* name;
        const char* asked;
        const char* reply;
    };
    const Case cases[] = {
        {"literal", "2001:db8::10", "Switching Vhost to 2001:db8::10 (2001:db8::10)"},
        {"name with an AAAA record", "six.example",
         "Switching Vhost to six.example (2001:db8::10)"},
        {"not an address", "2001:db8::zz", "Vhost 2001:db8::zz invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.dns.answer_aaaa("six.example", "2001:db8::10");
        // zz is not hexadecimal, so the text is no address. Should it be looked up as a name, the
        // answer is that none exists.
        f.dns.behave("2001:db8::zz", DnsBehaviour::nxdomain);
        Peer client = register_client(f.proxy, "joe");
        client.send_all(std::string("VIP ") + c.asked + "\r\n");
        EXPECT_EQ(notice_texts(f.proxy, client, "joe", 1), std::string(c.reply) + "\n");
    }
}
