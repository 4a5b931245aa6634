// SPDX-License-Identifier: MIT
// The fake name server, checked through the real resolver library.
#include "support/fake_dns.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <deque>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

// The result of one c-ares call, filled in by on_host through the callback's arg pointer. Its
// address must stay the same from the call until the callback. A status of -1 means no callback
// yet, since c-ares codes are not negative.
struct Lookup {
    bool done = false;
    bool during_call = false; // the callback ran before the lookup call returned
    int status = -1;
    std::string host;
    std::vector<std::string> addresses;
    Clock::time_point at;
};

// c-ares may run this inside the lookup call, from ares_process in drive, or from ares_destroy. It
// sets done before the early return, so a failed lookup ends drive's loop just as a found one
// does.
void on_host(void* arg, int status, int, hostent* host) {
    auto* lookup = static_cast<Lookup*>(arg);
    lookup->done = true;
    lookup->status = status;
    lookup->at = Clock::now();
    // On failure host and addresses stay empty, which is what the table cases with {} compare
    // against.
    if (status != ARES_SUCCESS || host == nullptr) return;
    lookup->host = host->h_name ? host->h_name : "";
    char text[INET6_ADDRSTRLEN];
    // The list ends with a null pointer, and h_addrtype tells inet_ntop whether the bytes are IPv4
    // or IPv6. The text buffer is sized for the longer IPv6 form.
    for (char** a = host->h_addr_list; *a != nullptr; ++a)
        lookup->addresses.push_back(inet_ntop(host->h_addrtype, *a, text, sizeof text));
}

// A channel that asks the fake server only, once, with a short time-out.
struct Resolver {
    ares_channel channel = nullptr;
    // A constructor cannot return a code, so the outcome of the set-up is kept here for a test to
    // assert on.
    int status = ARES_ENOTINITIALIZED;
    // A deque does not move its elements when it grows at the end. The pointers held by c-ares and
    // the references given to tests therefore stay valid with several lookups open; a vector could
    // break both.
    std::deque<Lookup> lookups; // outlive the channel, whose end calls back

    // In lookup_order "b" means DNS and "f" the hosts file, tried in the order written. The
    // default leaves the hosts file out, so the machine's own entries cannot answer for the fake
    // server.
    Resolver(const FakeDns& dns, int timeout_ms, const char* lookup_order = "b") {
        ares_options options{};
        options.timeout = timeout_ms;
        // One try means one query per lookup. The tests that expect a query_count of 1 rest on
        // this, and an unanswered lookup ends after about one timeout_ms.
        options.tries = 1;
        options.lookups = const_cast<char*>(lookup_order);
        // c-ares reads only the options whose bits are set here, so a new field in options also
        // needs its bit.
        int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
        ares_library_init(ARES_LIB_INIT_ALL);
        status = ares_init_options(&channel, &options, mask);
        // Until this call the channel holds the servers from the system's configuration.
        if (status == ARES_SUCCESS)
            status = ares_set_servers_ports_csv(channel, dns.servers_csv().c_str());
    }
    // ares_destroy calls back each open lookup and writes into lookups, which is still alive
    // because members are destroyed after this body. The channel must go before the library
    // clean-up.
    ~Resolver() {
        if (channel != nullptr) ares_destroy(channel);
        ares_library_cleanup();
    }

    Lookup& by_name(const std::string& name, int family = AF_INET) {
        Lookup& lookup = lookups.emplace_back();
        ares_gethostbyname(channel, name.c_str(), family, on_host, &lookup);
        // Nothing else runs the channel before drive, so done can be true here only if the
        // callback ran inside the call above.
        lookup.during_call = lookup.done;
        return lookup;
    }
    Lookup& by_address(const std::string& address) {
        Lookup& lookup = lookups.emplace_back();
        in_addr bytes{};
        inet_pton(AF_INET, address.c_str(), &bytes);
        // c-ares takes the address as binary in network order, as inet_pton leaves it, and turns
        // it into a PTR query for the reversed name.
        ares_gethostbyaddr(channel, &bytes, sizeof bytes, AF_INET, on_host, &lookup);
        lookup.during_call = lookup.done;
        return lookup;
    }

    // Runs the channel until the lookup is done; false on time-out.
    bool drive(const Lookup& lookup, Millis limit = 3000ms) {
        // The deadline is fixed once, so activity on other lookups cannot extend it. Those lookups
        // share the channel and move forward too while this one is awaited.
        auto deadline = Clock::now() + limit;
        while (!lookup.done) {
            if (Clock::now() >= deadline) return false;
            fd_set readable, writable;
            FD_ZERO(&readable);
            FD_ZERO(&writable);
            int count = ares_fds(channel, &readable, &writable);
            // ares_timeout picks the shorter of the channel's next time-out and this 20 ms cap, so
            // select wakes often enough for the deadline check.
            timeval most{0, 20000}, wait{};
            select(count, &readable, &writable, nullptr, ares_timeout(channel, &most, &wait));
            // Called even when select found nothing ready, because this is also where c-ares
            // expires queries that had no answer.
            ares_process(channel, &readable, &writable);
        }
        return true;
    }
};

struct Case {
    const char* label;
    const char* asked;      // the name looked up
    DnsBehaviour behaviour; // for asked, set as "Table.Name." to check the matching
    std::vector<std::string> records;
    int family;
    int status;
    std::vector<std::string> addresses;
};

// Adds the root dot and puts every second character in upper case: "one.example" becomes
// "OnE.ExAmPlE.". The lookup then uses the plain spelling, so a case passes only if the server
// ignores case and the final dot.
std::string table_spelling(const std::string& name) {
    std::string out = name + ".";
    for (size_t i = 0; i < out.size(); i += 2)
        out[i] = static_cast<char>(toupper(out[i]));
    return out;
}

// Records with a colon go in as AAAA, the others as A.
void fill(FakeDns& dns, const Case& c) {
    std::string name = table_spelling(c.asked);
    // ASSERT_TRUE returns from the function it stands in, which is why fill returns void. A
    // refused record leaves the behaviour unset.
    for (const std::string& r : c.records)
        ASSERT_TRUE(r.find(':') == std::string::npos ? dns.answer_a(name, r)
                                                     : dns.answer_aaaa(name, r));
    dns.behave(name, c.behaviour);
}

// Used both as the record put in and as the address expected back; the tests only compare its text
// and never connect to it.
const std::vector<std::string> one = {"198.51.100.7"};
// The resolver sorts addresses by preference; loopback ones rank alike and keep their order.
const std::vector<std::string> three = {"127.0.0.5", "127.0.0.3", "127.0.0.4"};

// clang-format off
const Case cases[] = {
    {"answered", "one.example", DnsBehaviour::answer, one, AF_INET, ARES_SUCCESS, one},
    {"several in order", "three.example", DnsBehaviour::answer, three, AF_INET, ARES_SUCCESS, three},
    {"aaaa", "six.example", DnsBehaviour::answer, {"::1", "127.0.0.8"}, AF_INET6, ARES_SUCCESS, {"::1"}},
    {"aaaa none", "four.example", DnsBehaviour::answer, one, AF_INET6, ARES_ENODATA, {}},
    {"nxdomain", "gone.example", DnsBehaviour::nxdomain, one, AF_INET, ARES_ENOTFOUND, {}},
    // This c-ares reports a SERVFAIL as a server it could not use.
    {"servfail", "broken.example", DnsBehaviour::servfail, one, AF_INET, ARES_ECONNREFUSED, {}},
    {"never", "silent.example", DnsBehaviour::never, one, AF_INET, ARES_ETIMEOUT, {}},
    {"truncated", "cut.example", DnsBehaviour::truncated, one, AF_INET, ARES_EBADRESP, {}},
    {"pointer loop", "loop.example", DnsBehaviour::pointer_loop, one, AF_INET, ARES_EBADRESP, {}},
    {"pointer past end", "past.example", DnsBehaviour::pointer_past_end, one, AF_INET, ARES_EBADRESP, {}},
    // TC sends the client to TCP, where nothing listens.
    {"oversized", "big.example", DnsBehaviour::oversized, one, AF_INET, ARES_ECONNREFUSED, {}},
    {"wrong type", "txt.example", DnsBehaviour::wrong_type, one, AF_INET, ARES_ENODATA, {}},
    {"wrong length", "seven.example", DnsBehaviour::wrong_length, one, AF_INET, ARES_ENODATA, {}},
};
// clang-format on

// One query sent by hand; the reply's bytes, or "" when none came within the limit.
std::string ask_raw(const FakeDns& dns, const char* name, int klass, int type,
                    Millis limit = 300ms) {
    unsigned char* query = nullptr;
    int size = 0;
    // The id 0x1234 is what the wire test looks for in the reply. The last 0 leaves out the EDNS
    // record, so the query ends right after its question. The buffer belongs to the caller until
    // ares_free_string.
    if (ares_create_query(name, klass, type, 0x1234, 1, &query, &size, 0) != ARES_SUCCESS)
        return "";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(dns.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, query, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ares_free_string(query);
    pollfd ready{fd, POLLIN, 0};
    char reply[2048];
    // poll gives 1 only when something can be read. On a time-out got stays 0, and a recv error of
    // -1 is also turned into an empty string below.
    ssize_t got = poll(&ready, 1, static_cast<int>(limit.count())) == 1
                      ? recv(fd, reply, sizeof reply, 0)
                      : 0;
    close(fd);
    return std::string(reply, got > 0 ? static_cast<size_t>(got) : 0);
}

// Reads two bytes in network order. The casts stop a byte such as 0xc0 from being sign-extended:
// 0xc0 0x0c must give 0xc00c.
unsigned at16(const std::string& bytes, size_t at) {
    if (at + 2 > bytes.size()) return 0;
    return static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

// The header and the first answer record as they came; a field cut off reads as 0.
struct Wire {
    unsigned rcode, truncated, answers, owner, type, length;
    size_t after_question;
    // Compares all seven fields at once; the stream operator below lets a failed EXPECT_EQ print
    // them by name.
    bool operator==(const Wire&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Wire& w) {
    return out << "rcode " << w.rcode << " tc " << w.truncated << " answers " << w.answers
               << " owner " << w.owner << " type " << w.type << " length " << w.length
               << " after question " << w.after_question;
}

// The name is a length byte and 1 letter, a length byte and 7 letters, then a zero byte: 11 in
// all, so the answer starts at byte 27. A wire case with a name of another length would be decoded
// at the wrong place.
constexpr size_t question_end = 12 + 11 + 4; // "w.example" or "x.example", type, class

// The owner is read as a two-byte pointer, so the type follows at +2, the class at +4, the TTL at
// +6 and the length at +10. A reply shorter than the question gives all zeros.
Wire decoded(const std::string& reply) {
    if (reply.size() < question_end) return {};
    return {
        reply[3] & 0x0fu,           (reply[2] & 0x02u) >> 1,       at16(reply, 6),
        at16(reply, question_end),  at16(reply, question_end + 2), at16(reply, question_end + 10),
        reply.size() - question_end};
}

struct WireCase {
    const char* label;
    DnsBehaviour behaviour;
    const char* name;
    int klass, type;
    // In Wire's field order. A plain A record takes 2+2+2+4+2+4 = 16 bytes after the question. The
    // truncated one stops after owner, type and class, so 6 bytes remain and its length reads 0.
    // The looping owner is 0xc000 | 27, a pointer to itself. The oversized reply holds 30 records
    // of 16 bytes, 480.
    Wire expected;
};

// clang-format off
const WireCase wire_cases[] = {
    {"answer", DnsBehaviour::answer, "w.example", ns_c_in, ns_t_a, {0, 0, 1, 0xc00c, 1, 4, 16}},
    {"aaaa of an A name", DnsBehaviour::answer, "w.example", ns_c_in, ns_t_aaaa, {0, 0, 0, 0, 0, 0, 0}},
    {"unknown name", DnsBehaviour::answer, "x.example", ns_c_in, ns_t_a, {3, 0, 0, 0, 0, 0, 0}},
    {"other class", DnsBehaviour::answer, "w.example", ns_c_chaos, ns_t_a, {4, 0, 0, 0, 0, 0, 0}},
    {"nxdomain", DnsBehaviour::nxdomain, "w.example", ns_c_in, ns_t_a, {3, 0, 0, 0, 0, 0, 0}},
    {"servfail", DnsBehaviour::servfail, "w.example", ns_c_in, ns_t_a, {2, 0, 0, 0, 0, 0, 0}},
    {"truncated", DnsBehaviour::truncated, "w.example", ns_c_in, ns_t_a, {0, 0, 1, 0xc00c, 1, 0, 6}},
    {"pointer loop", DnsBehaviour::pointer_loop, "w.example", ns_c_in, ns_t_a, {0, 0, 1, 0xc000 | question_end, 1, 4, 16}},
    {"pointer past end", DnsBehaviour::pointer_past_end, "w.example", ns_c_in, ns_t_a, {0, 0, 1, 0xffff, 1, 4, 16}},
    {"oversized", DnsBehaviour::oversized, "w.example", ns_c_in, ns_t_a, {0, 1, 30, 0xc00c, 1, 4, 480}},
    {"wrong type", DnsBehaviour::wrong_type, "w.example", ns_c_in, ns_t_a, {0, 0, 1, 0xc00c, 16, 6, 18}},
    {"wrong length", DnsBehaviour::wrong_length, "w.example", ns_c_in, ns_t_a, {0, 0, 1, 0xc00c, 1, 7, 19}},
};
// clang-format on
} // namespace

TEST(FakeDns, PutsEachBehaviourOnTheWire) {
    for (const WireCase& c : wire_cases) {
        SCOPED_TRACE(c.label);
        FakeDns dns;
        // Only w.example is known to the server, so the x.example case gets rcode 3 under the
        // plain answer behaviour.
        ASSERT_TRUE(dns.answer_a("w.example", "198.51.100.7"));
        dns.behave("w.example", c.behaviour);
        std::string reply = ask_raw(dns, c.name, c.klass, c.type);
        // Must be fatal: the checks below index into the reply, which is empty when none came.
        ASSERT_GE(reply.size(), question_end);
        EXPECT_EQ(at16(reply, 0), 0x1234u);
        EXPECT_EQ(reply[2] & 0x80, 0x80); // a response
        EXPECT_EQ(decoded(reply), c.expected);
        // 512 bytes is the limit for DNS over UDP without EDNS. The largest reply here is the
        // oversized one, 27 + 480 = 507.
        EXPECT_LE(reply.size(), 512u);
    }
}

TEST(FakeDns, AnswersEachBehaviourAsTheResolverSeesIt) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeDns dns;
        ASSERT_NE(dns.port, 0u);
        fill(dns, c);
        // 200 ms is far below drive's 3000 ms limit, so the silent case ends with c-ares reporting
        // ARES_ETIMEOUT and not with drive giving up.
        Resolver resolver(dns, 200);
        ASSERT_EQ(resolver.status, ARES_SUCCESS);
        Lookup& lookup = resolver.by_name(c.asked, c.family);
        ASSERT_TRUE(resolver.drive(lookup));
        EXPECT_EQ(lookup.status, c.status) << ares_strerror(lookup.status);
        EXPECT_EQ(lookup.addresses, c.addresses);
        EXPECT_EQ(dns.query_count(c.asked), 1u);
    }
}

TEST(FakeDns, UnknownNamesAreNotFound) {
    FakeDns dns;
    Resolver resolver(dns, 200);
    Lookup& lookup = resolver.by_name("nobody.example");
    ASSERT_TRUE(resolver.drive(lookup));
    EXPECT_EQ(lookup.status, ARES_ENOTFOUND);
    EXPECT_EQ(dns.query_count("nobody.example"), 1u);
}

TEST(FakeDns, AnswersReverseLookups) {
    FakeDns dns;
    // The case of the target must survive while its final dot goes, as the check on known.host
    // shows.
    ASSERT_TRUE(dns.answer_ptr("127.0.0.9", "Host.Example."));
    ASSERT_TRUE(dns.answer_ptr("127.0.0.10", "slow.example"));
    ASSERT_TRUE(dns.behave_ptr("127.0.0.10", DnsBehaviour::answer, 300ms));
    // Bad input is refused when it is added: an address with three parts here, a name with an
    // empty label next.
    EXPECT_FALSE(dns.answer_ptr("127.0.0", "host.example"));
    EXPECT_FALSE(dns.answer_ptr("127.0.0.12", "bad..name"));
    // The time-out must exceed the 300 ms hold on the slow reply, as there is no second try.
    Resolver resolver(dns, 1000);
    auto start = Clock::now();
    Lookup& known = resolver.by_address("127.0.0.9");
    Lookup& slow = resolver.by_address("127.0.0.10");
    Lookup& unknown = resolver.by_address("127.0.0.11");
    // All three queries are already open, and && stops at the first that does not finish. The
    // order of driving does not spoil the timing check, since at is taken in the callback.
    ASSERT_TRUE(resolver.drive(known) && resolver.drive(slow) && resolver.drive(unknown));
    EXPECT_EQ(known.status, ARES_SUCCESS) << ares_strerror(known.status);
    EXPECT_EQ(known.host, "Host.Example");
    EXPECT_EQ(known.addresses, std::vector<std::string>{"127.0.0.9"});
    EXPECT_EQ(slow.host, "slow.example");
    EXPECT_GE(slow.at - start, 300ms);
    EXPECT_EQ(unknown.status, ARES_ENOTFOUND);
    EXPECT_EQ(dns.query_count(dns_reverse_name("127.0.0.9")), 1u);
}

TEST(FakeDns, ServesOtherQueriesWhileAReplyIsHeld) {
    FakeDns dns;
    dns.answer_a("slow.example", "127.0.0.6");
    dns.behave("slow.example", DnsBehaviour::answer, 400ms);
    dns.answer_a("fast.example", "127.0.0.7");
    // Well above the 400 ms hold, so the slow lookup is answered and does not time out.
    Resolver resolver(dns, 2000);
    auto start = Clock::now();
    Lookup& slow = resolver.by_name("slow.example");
    Lookup& fast = resolver.by_name("fast.example");
    // The fast lookup is asked second but driven first. If the server slept through the hold, slow
    // would be done too or fast would arrive after 400 ms.
    ASSERT_TRUE(resolver.drive(fast));
    EXPECT_FALSE(slow.done);
    EXPECT_LT(fast.at - start, 200ms);
    ASSERT_TRUE(resolver.drive(slow));
    EXPECT_EQ(slow.status, ARES_SUCCESS);
    EXPECT_EQ(slow.addresses, std::vector<std::string>{"127.0.0.6"});
    EXPECT_GE(slow.at - start, 400ms);
}

TEST(FakeDns, LogsEveryQueryWithItsTypeAndTime) {
    FakeDns dns;
    dns.answer_a("logged.example", "127.0.0.2");
    Resolver resolver(dns, 200);
    auto start = Clock::now();
    // Each lookup is finished before the next begins, which fixes the order of the log. Only
    // completion matters: the AAAA and PTR queries have no record but are logged all the same.
    ASSERT_TRUE(resolver.drive(resolver.by_name("Logged.Example")));
    ASSERT_TRUE(resolver.drive(resolver.by_name("logged.example", AF_INET6)));
    ASSERT_TRUE(resolver.drive(resolver.by_address("127.0.0.9")));
    auto log = dns.queries();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "Logged.Example");
    EXPECT_EQ(log[0].type, "A");
    EXPECT_EQ(log[1].type, "AAAA");
    EXPECT_EQ(log[2].name, "9.0.0.127.in-addr.arpa");
    EXPECT_EQ(log[2].type, "PTR");
    EXPECT_GE(log[0].at, start);
    EXPECT_LE(log[0].at, log[1].at);
    // The count ignores case and the final dot and takes in both types, the A and the AAAA query,
    // while the log keeps the spelling that was asked.
    EXPECT_EQ(dns.query_count("LOGGED.example."), 2u);
    EXPECT_EQ(dns.query_count("other.example"), 0u);
}

TEST(FakeDns, TakesAnswersWhileRunning) {
    FakeDns dns;
    Resolver resolver(dns, 200);
    Lookup& before = resolver.by_name("late.example");
    ASSERT_TRUE(resolver.drive(before));
    EXPECT_EQ(before.status, ARES_ENOTFOUND);
    dns.answer_a("late.example", "127.0.0.4");
    // The same channel asks again, so the earlier "not found" must not stick in the server or the
    // resolver.
    Lookup& after = resolver.by_name("late.example");
    ASSERT_TRUE(resolver.drive(after));
    EXPECT_EQ(after.addresses, std::vector<std::string>{"127.0.0.4"});
}

// A name with an empty label must fail without reaching any name server.
TEST(FakeDns, EmptyLabelIsNeverAsked) {
    FakeDns dns;
    Resolver resolver(dns, 200);
    // There is no drive in this test: c-ares rejects the name while building the query, so the
    // result is complete when the call returns.
    Lookup& lookup = resolver.by_name("bad..name");
    EXPECT_TRUE(lookup.during_call);
    EXPECT_EQ(lookup.status, ARES_EBADNAME);
    EXPECT_TRUE(dns.queries().empty());
}

// What the proxy's loop must cope with: the callback can run inside the call.
TEST(FakeDns, DottedQuadsAndHostsFileNamesCallBackAtOnce) {
    FakeDns dns;
    // "fb" puts the hosts file before DNS, which lets localhost be answered without a query. The
    // address expected below relies on the machine's own hosts entry.
    Resolver resolver(dns, 200, "fb");
    Lookup& quad = resolver.by_name("127.0.0.3");
    Lookup& hosts = resolver.by_name("localhost");
    EXPECT_TRUE(quad.during_call);
    EXPECT_TRUE(hosts.during_call);
    EXPECT_EQ(quad.addresses, std::vector<std::string>{"127.0.0.3"});
    EXPECT_EQ(hosts.addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(dns.queries().empty());
}

TEST(FakeDns, StopsWithinItsPollInterval) {
    auto start = Clock::now();
    {
        // The inner scope makes both destructors run before the clock is read. The resolver is
        // declared after the server and so is destroyed first.
        FakeDns dns;
        ASSERT_NE(dns.port, 0u);
        dns.behave("held.example", DnsBehaviour::answer, 10000ms);
        Resolver resolver(dns, 200);
        Lookup& lookup = resolver.by_name("held.example");
        // Waits until the server has the query, so that a reply is being held when it stops. The
        // channel is not run here; the query went out during by_name.
        ASSERT_TRUE(wait_until([&] { return dns.query_count("held.example") == 1; }));
        ASSERT_TRUE(resolver.drive(lookup));
    }
    // Covers the resolver's 200 ms time-out and the server's stop. Waiting out the held reply
    // would take 10 seconds.
    EXPECT_LT(Clock::now() - start, 1000ms);
}
