// SPDX-License-Identifier: MIT
#include "core/lookups.h"
#include "support/fake_dns.h"
#include "support/fixtures.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

// A lookup held by the test, as a record of the proxy would hold one.
struct Asker {
    Lookup lookup;
    // Set by the callback and polled by the tests; the other results mean nothing until it is
    // true.
    bool answered = false;
    bool found = false;
    std::string name;
    std::string address;
    // Hands over its own address as the owner, which the callback gets back. An Asker must
    // therefore stay where it is while a lookup runs.
    Asker() { lookup_init(&lookup, this); }
    // Needed when a test stops early: an answer still on its way would otherwise be written into
    // an object that no longer exists.
    ~Asker() { lookup_cancel(&lookup); }
};

// Copies the name and the address as text into the Asker, so a test can check them after the
// callback has returned.
void record_answer(void* owner, const Lookup* lookup) {
    auto* asker = static_cast<Asker*>(owner);
    asker->answered = true;
    asker->found = lookup->found;
    asker->name = lookup->name;
    asker->address = address_text(lookup->address);
}

struct FakeDnsProxy {
    InProcessProxy proxy;
    FakeDns dns;
    // lookup_address takes a pointer, so the address needs a place that outlives the expression
    // making it.
    NetAddress scratch{};
    // Runs once the proxy and the fake server both exist, and points the lookups at the fake, so
    // no test here depends on a real name server.
    FakeDnsProxy() { lookups_use_servers(dns.servers_csv().c_str()); }
};

} // namespace

TEST(Lookups, ForwardAnswersAndFailures) {
    struct Case {
        const char* name;
        const char* asked;
        DnsBehaviour behaviour;
        bool found;
        const char* address;
        bool queried; // whether the name server hears of it
    };
    const Case cases[] = {
        {"answered", "irc.example", DnsBehaviour::answer, true, "127.0.0.7", true},
        {"no such name", "gone.example", DnsBehaviour::nxdomain, false, "", true},
        {"server failure", "sick.example", DnsBehaviour::servfail, false, "", true},
        {"truncated answer", "cut.example", DnsBehaviour::truncated, false, "", true},
        {"answer pointing at itself", "loop.example", DnsBehaviour::pointer_loop, false, "", true},
        {"answer pointing past its end", "far.example", DnsBehaviour::pointer_past_end, false, "",
         true},
        {"oversized answer", "big.example", DnsBehaviour::oversized, false, "", true},
        {"record of the wrong length", "odd.example", DnsBehaviour::wrong_length, false, "", true},
        {"record of the wrong type", "txt.example", DnsBehaviour::wrong_type, false, "", true},
        // Neither of these is worth a query.
        {"dotted quad", "127.0.0.9", DnsBehaviour::answer, true, "127.0.0.9", false},
        {"empty label", "bad..name", DnsBehaviour::answer, false, "", false},
        // The hosts file is read first.
        {"hosts file", "localhost", DnsBehaviour::answer, true, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDnsProxy fixture;
        // Each name gets a valid record, also the ones that need no query. If the server were
        // asked for the dotted quad or for localhost, the address ending in 7 would come back and
        // give it away.
        fixture.dns.answer_a(c.asked, "127.0.0.7");
        // Decides what the server makes of the record just added: send it, refuse it or garble it.
        fixture.dns.behave(c.asked, c.behaviour);
        Asker asker;
        lookup_name(&asker.lookup, c.asked, AF_INET, record_answer);
        EXPECT_FALSE(asker.answered) << "an answer never comes inside the call";
        // The long wait leaves room for the cases where a bad reply makes the lookup try again
        // before it gives up.
        ASSERT_TRUE(fixture.proxy.pump_until([&] { return asker.answered; }, 8000ms));
        EXPECT_EQ(asker.found, c.found);
        // On failure the address is not compared, so the empty text in the table is only a filler.
        if (c.found) {
            EXPECT_EQ(asker.address, c.address);
        }
        // Only whether the name was asked counts, not how often, as a lookup may repeat its query.
        EXPECT_EQ(fixture.dns.query_count(c.asked) > 0, c.queried);
        for (const auto& query : fixture.dns.queries())
            EXPECT_EQ(query.type, "A") << "only IPv4 is asked for";
    }
}

TEST(Lookups, TheFirstOfSeveralAddressesIsTaken) {
    FakeDnsProxy fixture;
    // The two addresses differ in the last number only, so the check below tells which one was
    // taken.
    fixture.dns.answer_a("many.example", "127.0.0.21");
    fixture.dns.answer_a("many.example", "127.0.0.22");
    Asker asker;
    lookup_name(&asker.lookup, "many.example", AF_INET, record_answer);
    ASSERT_TRUE(fixture.proxy.pump_until([&] { return asker.answered; }));
    EXPECT_EQ(asker.address, "127.0.0.21");
}

TEST(Lookups, ReverseAnswersFromTheHostsFileOrTheNameServer) {
    struct Case {
        const char* name;
        const char* address;
        DnsBehaviour behaviour;
        bool found;
        const char* host;
        bool queried;
    };
    const Case cases[] = {
        {"hosts file", "127.0.0.1", DnsBehaviour::answer, true, "localhost", false},
        {"PTR record", "127.0.0.9", DnsBehaviour::answer, true, "nine.example", true},
        {"no PTR record", "127.0.0.10", DnsBehaviour::nxdomain, false, "", true},
        {"malformed answer", "127.0.0.11", DnsBehaviour::pointer_loop, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDnsProxy fixture;
        // Registered for each address, the one in the hosts file too. Getting "localhost" there
        // shows that the file won over the server's "nine.example".
        fixture.dns.answer_ptr(c.address, "nine.example");
        fixture.dns.behave_ptr(c.address, c.behaviour);
        Asker asker;
        // The assignment stores the address in the fixture and yields a reference to it, so the
        // pointer passed on stays valid after this statement.
        lookup_address(&asker.lookup, &(fixture.scratch = address_from(c.address)), record_answer);
        ASSERT_TRUE(fixture.proxy.pump_until([&] { return asker.answered; }, 8000ms));
        EXPECT_EQ(asker.found, c.found);
        // Compared on failure as well: no name found must leave the text empty.
        EXPECT_EQ(asker.name, c.host);
        EXPECT_EQ(asker.address, c.address) << "the address asked stays with the answer";
        // The server hears a reverse query under the reversed name, so the count has to be looked
        // up by that name and not by the address.
        EXPECT_EQ(fixture.dns.query_count(dns_reverse_name(c.address)) > 0, c.queried);
    }
}

// A name server that is slow or silent costs each lookup at most its deadline,
// and holds up no other lookup.
TEST(Lookups, DeadlinesBoundSlowAndSilentNameServers) {
    FakeDnsProxy fixture;
    // Set between the two delays used below: an answer after 200 ms is in time, one after 2000 ms
    // is too late. The limit for reverse lookups is separate and shorter.
    forward_lookup_deadline_ms = 600;
    reverse_lookup_deadline_ms = 300;
    fixture.dns.answer_a("slow.example", "127.0.0.5");
    fixture.dns.behave("slow.example", DnsBehaviour::answer, 200ms);
    fixture.dns.answer_a("late.example", "127.0.0.6");
    fixture.dns.behave("late.example", DnsBehaviour::answer, 2000ms);
    fixture.dns.behave("mute.example", DnsBehaviour::never);
    fixture.dns.behave_ptr("127.0.0.12", DnsBehaviour::never);
    fixture.dns.answer_a("quick.example", "127.0.0.4");
    Asker slow, late, mute, reverse, quick;
    // Taken before the first lookup, so the time checked below covers all five.
    auto start = std::chrono::steady_clock::now();
    lookup_name(&slow.lookup, "slow.example", AF_INET, record_answer);
    lookup_name(&late.lookup, "late.example", AF_INET, record_answer);
    lookup_name(&mute.lookup, "mute.example", AF_INET, record_answer);
    lookup_address(&reverse.lookup, &(fixture.scratch = address_from("127.0.0.12")), record_answer);
    lookup_name(&quick.lookup, "quick.example", AF_INET, record_answer);
    ASSERT_TRUE(fixture.proxy.pump_until([&] { return quick.answered; }));
    // The quick lookup was started last, yet it finishes while the slow one still waits. Lookups
    // handled one after the other would fail here.
    EXPECT_FALSE(slow.answered);
    ASSERT_TRUE(fixture.proxy.pump_until(
        [&] { return slow.answered && late.answered && mute.answered && reverse.answered; }));
    // The bound lies well above the 600 ms deadline but below the 2000 ms of the late answer, so
    // waiting for that answer would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms)
        << "no lookup outlived its deadline";
    EXPECT_TRUE(quick.found);
    EXPECT_TRUE(slow.found);
    EXPECT_EQ(slow.address, "127.0.0.5");
    EXPECT_FALSE(late.found) << "an answer after the deadline is too late";
    EXPECT_FALSE(mute.found);
    EXPECT_FALSE(reverse.found);
}

// An owner that stops caring is never called, even when the answer comes later.
TEST(Lookups, ACancelledLookupTouchesNothing) {
    FakeDnsProxy fixture;
    fixture.dns.answer_a("slow.example", "127.0.0.5");
    fixture.dns.behave("slow.example", DnsBehaviour::answer, 100ms);
    // On the heap, so that it can really be freed while the query is still under way.
    auto* gone = new Asker;
    lookup_name(&gone->lookup, "slow.example", AF_INET, record_answer);
    // The destructor cancels again on delete, so cancelling a lookup twice has to be harmless.
    lookup_cancel(&gone->lookup);
    delete gone; // a late call would write into freed memory
    Asker after;
    // Asks for the same name, so an answer meant for the cancelled lookup arrives while a live one
    // is waiting.
    lookup_name(&after.lookup, "slow.example", AF_INET, record_answer);
    ASSERT_TRUE(fixture.proxy.pump_until([&] { return after.answered; }));
    // The second lookup sends a query of its own and does not lean on the one already sent for the
    // cancelled lookup.
    EXPECT_TRUE(
        fixture.proxy.pump_until([&] { return fixture.dns.query_count("slow.example") >= 2; }));
    fixture.proxy.turn(200ms); // the first answer arrives, for nobody
}
