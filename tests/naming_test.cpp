// SPDX-License-Identifier: MIT
// A client is shown by its reverse name only when that name leads back to its
// address: a PTR record is written by whoever holds the address, and may claim
// any name. Inside a network namespace of this test's own, whose lo carries
// remote-looking addresses.
#include "core/lookups.h"
#include "support/fake_dns.h"
#include "support/fixtures.h"
#include "support/own_network.h"
#include "support/records.h"

#include <gtest/gtest.h>

namespace {

// Feeds a fake DNS server with a PTR record and forward records, connects a client from one of the
// namespace's addresses, and reads from the proxy's log and client record which name it settled
// on. The table covers what the answers say, the last test how long they take. The order within a
// test matters: the lookups are pointed at the fake server and its answers are set before the
// client connects, because the connection starts the lookup.
const auto* network = own_network({"203.0.113.32/32", "2001:db8::20/128"});

// Any type other than "A" is added as an AAAA record.
struct ForwardRecord {
    const char* type; // "A" or "AAAA"
    const char* address;
};

// The forward records are stored under the name in ptr, so a case with a null ptr must have none.
// The expected text in shown is either ptr or from.
struct NamingCase {
    const char* name;
    const char* from;
    const char* ptr; // the PTR record's name, nullptr for none
    std::vector<ForwardRecord> forward;
    DnsBehaviour forward_behaviour;
    const char* shown;
};
// GoogleTest finds this by the argument's type, so it has to stay in the namespace of NamingCase.
// Failures then print the case's name, not its raw bytes.
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.name; }

// The name is expected only where the forward lookup succeeds and lists the client's own address
// in the client's own family. With servfail the matching record is there but never confirmed; the
// last but one case adds an A record for the machine's other address, which must not count for an
// IPv6 client.
const NamingCase kCases[] = {
    {"name that leads back",
     "203.0.113.32",
     "good.example",
     {{"A", "203.0.113.32"}},
     DnsBehaviour::answer,
     "good.example"},
    {"address among several of the name",
     "203.0.113.32",
     "good.example",
     {{"A", "203.0.113.7"}, {"A", "203.0.113.32"}, {"A", "203.0.113.9"}},
     DnsBehaviour::answer,
     "good.example"},
    {"name that leads elsewhere",
     "203.0.113.32",
     "forged.example",
     {{"A", "203.0.113.7"}},
     DnsBehaviour::answer,
     "203.0.113.32"},
    {"name with no address",
     "203.0.113.32",
     "forged.example",
     {},
     DnsBehaviour::nxdomain,
     "203.0.113.32"},
    {"name whose name server fails",
     "203.0.113.32",
     "forged.example",
     {{"A", "203.0.113.32"}},
     DnsBehaviour::servfail,
     "203.0.113.32"},
    {"name with only addresses of the other family",
     "203.0.113.32",
     "six.example",
     {{"AAAA", "2001:db8::20"}},
     DnsBehaviour::answer,
     "203.0.113.32"},
    // The hosts file answers for localhost, with loopback.
    {"localhost for a remote address",
     "203.0.113.32",
     "localhost",
     {},
     DnsBehaviour::answer,
     "203.0.113.32"},
    {"another address as the name",
     "203.0.113.32",
     "203.0.113.7",
     {},
     DnsBehaviour::answer,
     "203.0.113.32"},
    {"no PTR record", "203.0.113.32", nullptr, {}, DnsBehaviour::answer, "203.0.113.32"},
    {"IPv6 name that leads back",
     "2001:db8::20",
     "six.example",
     {{"AAAA", "2001:db8::20"}},
     DnsBehaviour::answer,
     "six.example"},
    {"IPv6 name that leads elsewhere",
     "2001:db8::20",
     "six.example",
     {{"AAAA", "2001:db8::21"}, {"A", "203.0.113.32"}},
     DnsBehaviour::answer,
     "2001:db8::20"},
    {"localhost for a remote IPv6 address",
     "2001:db8::20",
     "localhost",
     {},
     DnsBehaviour::answer,
     "2001:db8::20"},
};

class Naming : public testing::TestWithParam<NamingCase> {};

TEST_P(Naming, ShownByANameOnlyWhenItLeadsBack) {
    REQUIRE_NAMESPACE();
    const NamingCase& c = GetParam();
    InProcessProxy proxy;
    FakeDns dns;
    // Has to come before the connection, or the lookup would go to the machine's own name servers.
    lookups_use_servers(dns.servers_csv().c_str());
    if (c.ptr != nullptr) {
        ASSERT_TRUE(dns.answer_ptr(c.from, c.ptr));
    }
    for (const ForwardRecord& record : c.forward) {
        bool added = std::string(record.type) == "A" ? dns.answer_a(c.ptr, record.address)
                                                     : dns.answer_aaaa(c.ptr, record.address);
        ASSERT_TRUE(added);
    }
    if (c.ptr != nullptr) dns.behave(c.ptr, c.forward_behaviour);
    // Only IPv6 addresses contain a colon. The proxy must be reached over the same family as the
    // source address, so the loopback address is chosen to match.
    bool six = std::string(c.from).find(':') != std::string::npos;
    Peer client = Peer::connect_from(c.from, proxy.port, six ? "::1" : "127.0.0.1");
    ASSERT_GE(client.socket, 0);
    // The proxy runs inside this process, so its lookups get on only while it is pumped here.
    ASSERT_TRUE(proxy.pump_until(
        [&] { return proxy.log_text().find("Connection from") != std::string::npos; }, 5000ms));
    // The colon before and the newline after pin down the whole name, so a longer name that merely
    // starts with the expected one does not pass.
    EXPECT_NE(proxy.log_text().find(std::string(": Connection from ") + c.shown + "\n"),
              std::string::npos)
        << proxy.log_text();
    // Stops the test before the next line would follow a null pointer.
    ASSERT_NE(ClientList.next, nullptr);
    EXPECT_STREQ(ClientList.next->peer_host, c.shown);
    if (c.ptr != nullptr && std::string(c.ptr) == "localhost") {
        EXPECT_EQ(dns.query_count("localhost"), 0u) << "the hosts file answers first";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Naming, testing::ValuesIn(kCases), case_name);

// The confirmation shares the reverse lookup's deadline: a slow PTR answer leaves
// the forward lookup only what is left of it.
TEST(NamingDeadline, ReverseAndForwardTogetherStayWithinTheDeadline) {
    REQUIRE_NAMESPACE();
    struct Case {
        const char* name;
        Millis ptr_delay;
        Millis forward_delay;
        const char* shown;
    };
    // With the 2000 ms deadline, 600 ms for the PTR answer leaves enough for a quick forward
    // answer. In the last case 1200 ms fits twice on its own, but 1200 + 1200 = 2400 ms does not
    // fit together, so a deadline started afresh for the second lookup would wrongly show the
    // name.
    const Case cases[] = {
        {"both quick", 0ms, 0ms, "good.example"},
        {"slow PTR, quick forward", 600ms, 0ms, "good.example"},
        {"forward past the deadline", 0ms, 4000ms, "203.0.113.32"},
        {"each within the deadline, not both", 1200ms, 1200ms, "203.0.113.32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessProxy proxy;
        FakeDns dns;
        lookups_use_servers(dns.servers_csv().c_str());
        reverse_lookup_deadline_ms = 2000;
        dns.answer_ptr("203.0.113.32", "good.example");
        dns.behave_ptr("203.0.113.32", DnsBehaviour::answer, c.ptr_delay);
        dns.answer_a("good.example", "203.0.113.32");
        dns.behave("good.example", DnsBehaviour::answer, c.forward_delay);
        // Taken before the connection, so both lookups are counted in full.
        auto start = std::chrono::steady_clock::now();
        Peer client = Peer::connect_from("203.0.113.32", proxy.port, "127.0.0.1");
        ASSERT_GE(client.socket, 0);
        // The wait is longer than the 3500 ms allowed below, so a proxy that sat out the 4000 ms
        // answer gets as far as the time check and fails there with its measured time.
        ASSERT_TRUE(proxy.pump_until(
            [&] { return proxy.log_text().find("Connection from") != std::string::npos; }, 6000ms));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(proxy.log_text().find(std::string(": Connection from ") + c.shown + "\n"),
                  std::string::npos)
            << proxy.log_text();
        // The deadline, and a generous margin for a busy machine.
        EXPECT_LT(took, 3500ms);
    }
}

} // namespace
