// SPDX-License-Identifier: MIT
// A client whose lookup or connect is in flight waits alone: every other user is
// served meanwhile, and the waiting client's replies come in the order it asked.
#include "core/connector.h"
#include "core/lookups.h"
#include "support/fake_dns.h"
#include "support/fixtures.h"
#include "support/records.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs a proxy against a fake DNS server that can answer late, wrongly or not at all, and checks
// what the waiting client sees and how promptly another linked user is served meanwhile. Each
// table row builds a new Fixture, so proxy, links and DNS answers start afresh. A test sets the
// DNS behaviour first, then sends the request that needs the lookup. It then waits in
// others_served_until, whose round trips both turn the proxy's loop and measure the delay, and
// finally compares notices, log or sockets with the row.
struct Fixture {
    Listener upstream;
    InProcessProxy proxy;
    FakeDns dns;
    LinkedClient other; // a user already linked, who must not notice the wait
    Fixture() {
        // Must come before conn_through, so that a lookup made while admitting the other user
        // already goes to the fake. That is why other is assigned here and not in an initializer.
        lookups_use_servers(dns.servers_csv().c_str());
        other = conn_through(proxy, upstream, "other");
    }
    // One line there and back through the other user's link, turning the loop.
    bool other_round_trip() {
        if (!other.client.send_all("PING :x\r\n")) return false;
        // The whole line is compared, so a stray line reaching this user counts as a failure just
        // as a timeout does.
        if (proxy.next_line(other.server, 300ms) != "PING :x\r\n") return false;
        if (!other.server.send_all("PONG :x\r\n")) return false;
        return proxy.next_line(other.client, 300ms) == "PONG :x\r\n";
    }
    // Round trips of the other user until the condition holds; false if one was slow.
    bool others_served_until(const std::function<bool()>& done, Millis limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            auto start = std::chrono::steady_clock::now();
            if (!other_round_trip()) return false;
            // The two waits in a round trip may take up to 300ms each, so a trip of 200ms + 200ms
            // passes both and is caught only here.
            if (std::chrono::steady_clock::now() - start > 300ms) return false;
        }
        return true;
    }
};

} // namespace

TEST(WaitingForAName, TheReverseLookupAtAdmission) {
    struct Case {
        const char* name;
        DnsBehaviour behaviour;
        Millis delay;
        const char* shown_as;
    };
    const Case cases[] = {
        {"slow answer", DnsBehaviour::answer, 800ms, "nine.example"},
        {"no answer: the dotted quad after the deadline", DnsBehaviour::never, 0ms, "127.0.0.9"},
        {"no such name", DnsBehaviour::nxdomain, 300ms, "127.0.0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Longer than the 800ms answer, so that one arrives in time, and well under the 5000ms
        // limit of others_served_until, so the silent case can run out its deadline.
        reverse_lookup_deadline_ms = 1400;
        f.dns.answer_ptr("127.0.0.9", "nine.example");
        f.dns.answer_a("nine.example", "127.0.0.9");
        f.dns.behave_ptr("127.0.0.9", c.behaviour, c.delay);
        // A loopback address of its own gives this client a reverse name that the fake can delay
        // separately.
        Peer slow = Peer::connect_from("127.0.0.9", f.proxy.port);
        ASSERT_GE(slow.socket, 0);
        // Sent at once, read only once the client is named.
        ASSERT_TRUE(slow.send_all("NICK slow\r\nUSER a b c d\r\nVN\r\n"));
        std::string connected = std::string("Connection from ") + c.shown_as + "\n";
        EXPECT_TRUE(f.others_served_until(
            [&] { return f.proxy.log_text().find(connected) != std::string::npos; }));
        EXPECT_EQ(notice_text_list(f.proxy, slow, "slow", 3),
                  (std::vector<std::string>{"Level two, lets connect to something real now",
                                            "type /quote conn [server] <port> <pass> to connect",
                                            "Nulling out Vhost to system internal default"}));
        // Holds for the silent case too: the question is not repeated before the deadline.
        EXPECT_EQ(f.dns.query_count(dns_reverse_name("127.0.0.9")), 1u);
    }
}

TEST(WaitingForAName, VipByName) {
    struct Case {
        const char* name;
        DnsBehaviour behaviour;
        Millis delay;
        const char* reply;
        const char* vhost_after;
    };
    const Case cases[] = {
        {"slow answer", DnsBehaviour::answer, 800ms, "Switching Vhost to slow.example (127.0.0.5)",
         "slow.example"},
        {"no answer", DnsBehaviour::never, 0ms, "Vhost slow.example invalid", ""},
        {"no such name", DnsBehaviour::nxdomain, 200ms, "Vhost slow.example invalid", ""},
        {"malformed answer", DnsBehaviour::pointer_loop, 0ms, "Vhost slow.example invalid", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The 800ms and 200ms answers fall inside this deadline; only the silent case runs into
        // it.
        forward_lookup_deadline_ms = 1000;
        f.dns.answer_a("slow.example", "127.0.0.5");
        f.dns.behave("slow.example", c.behaviour, c.delay);
        Peer client = register_client(f.proxy, "joe");
        // Taken straight after joe registers, because the test relies on the newest client being
        // first in the list.
        ClientConn* record = ClientList.next;
        // The listing asked right after must follow the switch, as it did when
        // the lookup blocked.
        ASSERT_TRUE(client.send_all("VIP slow.example\r\nVIP\r\n"));
        bool replied = false;
        EXPECT_TRUE(f.others_served_until([&] {
            client.poll_input();
            // The assignment is intended: replied tells a reply that came from a wait that ended
            // because the other user was slow.
            return replied = client.has_line();
        }));
        ASSERT_TRUE(replied);
        // Exactly these two in this order: the result of the switch comes first, then the listing.
        EXPECT_EQ(notice_text_list(f.proxy, client, "joe", 2),
                  (std::vector<std::string>{c.reply, "End of Vhost list"}));
        EXPECT_STREQ(record->vhost, c.vhost_after);
    }
}

TEST(WaitingForAName, ConnByName) {
    struct Case {
        const char* name;
        DnsBehaviour behaviour;
        Millis delay;
        bool links;
    };
    const Case cases[] = {
        {"slow answer", DnsBehaviour::answer, 800ms, true},
        {"no answer", DnsBehaviour::never, 0ms, false},
        {"no such name", DnsBehaviour::nxdomain, 200ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        forward_lookup_deadline_ms = 1000;
        f.dns.answer_a("irc.example", "127.0.0.1");
        f.dns.behave("irc.example", c.behaviour, c.delay);
        Peer client = register_client(f.proxy, "joe");
        std::string port = std::to_string(f.upstream.port);
        ASSERT_TRUE(client.send_all("CONN irc.example " + port + "\r\nVN\r\n"));
        // Read before the wait below, otherwise has_line would be satisfied by this announcement
        // and not by the outcome of the lookup.
        EXPECT_EQ(notice_text_list(f.proxy, client, "joe", 1),
                  std::vector<std::string>{"Making reality through irc.example port " + port});
        EXPECT_TRUE(f.others_served_until([&] {
            client.poll_input();
            return client.has_line();
        }));
        if (c.links) {
            EXPECT_EQ(notice_text_list(f.proxy, client, "joe", 1),
                      std::vector<std::string>{"Suceeded connection"});
            Peer server = f.upstream.accept_one();
            // The proxy writes this line itself and ends it with a bare newline, while the relayed
            // VN below keeps the client's \r\n.
            EXPECT_EQ(f.proxy.next_line(server), "NICK joe\n");
            f.proxy.next_line(server); // USER
            // The line after CONN was meant for the server.
            EXPECT_EQ(f.proxy.next_line(server), "VN\r\n");
            EXPECT_NE(f.proxy.log_text().find("Conn to irc.example from joe@localhost"),
                      std::string::npos);
        } else {
            // With no link made, the VN sent behind CONN is answered by the proxy, which gives the
            // second notice.
            EXPECT_EQ(notice_text_list(f.proxy, client, "joe", 2),
                      (std::vector<std::string>{"Failed Connection",
                                                "Nulling out Vhost to system internal default"}));
            // A socket of -1 after 50ms means that nothing connected upstream.
            EXPECT_EQ(f.upstream.accept_one(50ms).socket, -1);
        }
    }
}

// The vhost's name is looked up before the server's, and an unknown one leaves the
// choice of address to the system.
TEST(WaitingForAName, ConnFromAVhostByName) {
    struct Case {
        const char* name;
        DnsBehaviour behaviour;
        const char* seen_from;
    };
    const Case cases[] = {
        {"slow answer", DnsBehaviour::answer, "127.0.0.3"},
        {"unknown vhost name", DnsBehaviour::nxdomain, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.dns.answer_a("vhost.example", "127.0.0.3");
        f.dns.behave("vhost.example", c.behaviour, 500ms);
        Peer client = register_client(f.proxy, "joe");
        // Written straight into the record because the VIP command would look the name up itself
        // and, for an unknown one, leave the vhost empty.
        copy_bounded(ClientList.next->vhost, "vhost.example", TEXT_FIELD_SIZE);
        // The server is given as an address, so the vhost is the only name CONN has to look up.
        ASSERT_TRUE(client.send_all("CONN 127.0.0.1 " + std::to_string(f.upstream.port) + "\r\n"));
        // Two links are the other user's, made by the Fixture, and joe's new one.
        EXPECT_TRUE(f.others_served_until([&] { return link_count() == 2; }));
        Peer server = f.upstream.accept_one();
        ASSERT_GE(server.socket, 0);
        // The peer address of the accepted socket is the source address the proxy connected from,
        // which shows whether the vhost took effect.
        EXPECT_EQ(peer_text(server.socket), c.seen_from);
    }
}
