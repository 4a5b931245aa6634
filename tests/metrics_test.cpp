// SPDX-License-Identifier: MIT
// The O line's metrics: what a request gets, how long it may take, where the port
// listens, and, through the real binary and a real scraper's parser (Debian's
// python3-prometheus-client), values that follow a scripted run.
#include "core/lists.h"
#include "core/metrics.h"
#include "core/metrics_endpoint.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

const char PYTHON[] = "/usr/bin/python3";
const char READER[] = QEL_SOURCE_DIR "/tests/support/read_metrics.py";

// The whole response to one request: the proxy closes once it is sent.
std::string fetch(InProcessProxy& proxy, unsigned port, const std::string& request,
                  const char* address = "127.0.0.1") {
    // The address is the one dialled, so a caller can pick another loopback address than the
    // default.
    Peer scraper = Peer::connect_to(port, address);
    scraper.send_all(request);
    // The proxy runs inside this test, so the wait is also what lets it accept, read and answer.
    // Its result isn't checked: if the close doesn't come, the caller gets whatever has arrived
    // and its own comparisons fail.
    proxy.wait_closed(scraper);
    return scraper.pending;
}

unsigned metrics_port(InProcessProxy& proxy) {
    open_metrics_listeners(&proxy.config);
    int sockets[2];
    return metrics_listener_sockets(sockets, 2) > 0 ? net_local_port(sockets[0]) : 0;
}

struct RequestCase {
    const char* name;
    // A std::string and not a C string, because one request holds a NUL byte and must keep what
    // follows it.
    std::string request;
    const char* status; // the response's first line
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RequestCase. Without it a failure would print the bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

// Everything but a well-formed GET of /metrics gets the same 404, a wrong method included. The NUL
// row gives its length because the plain constructor would stop at the NUL. The too long row has
// 5026 bytes and no blank line, so its answer has to come from the size alone, without waiting for
// the end of the headers.
const RequestCase request_cases[] = {
    {"metrics", "GET /metrics HTTP/1.1\r\nHost: qel\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"metrics with a query", "GET /metrics?name=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"HTTP/1.0 and bare line feeds", "GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n"},
    {"the root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"another path", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"a path below", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"lower-case method", "get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"a NUL byte", std::string("GET /metrics\0 HTTP/1.1\r\n\r\n", 27),
     "HTTP/1.1 404 Not Found\r\n"},
    {"too long", "GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'a'),
     "HTTP/1.1 404 Not Found\r\n"},
};

class MetricsRequest : public testing::TestWithParam<RequestCase> {};

} // namespace

TEST_P(MetricsRequest, OnlyGetMetricsIsServed) {
    const RequestCase& c = GetParam();
    InProcessProxy proxy({"O " + std::to_string(free_port())});
    unsigned port = metrics_port(proxy);
    ASSERT_NE(port, 0u);
    std::string response = fetch(proxy, port, c.request);
    // The first line is cut with its line feed, to match the table. With no line feed at all, find
    // gives npos, npos + 1 wraps to 0, and the empty string fails the comparison with the response
    // printed.
    EXPECT_EQ(response.substr(0, response.find('\n') + 1), c.status) << response;
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
    std::string body = response.substr(response.find("\r\n\r\n") + 4);
    // The length must match the bytes that really followed the blank line, in the 404 answers too.
    // The closing CRLF keeps a body of 10 bytes from matching a header that says 100.
    EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    // The scrape's place must be free again once its connection is closed, or the bound on scrapes
    // at once would fill up.
    EXPECT_EQ(scrapes_in_flight(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, MetricsRequest, testing::ValuesIn(request_cases), case_name);

// A scrape is never a client: nothing admits, counts or names it.
TEST(Metrics, AScrapeIsNoClient) {
    InProcessProxy proxy({"O " + std::to_string(free_port())});
    unsigned port = metrics_port(proxy);
    Peer client = proxy.admit_client();
    Peer scraper = Peer::connect_to(port);
    // A connect succeeds in the kernel before the proxy accepts it. Only once the scrape is
    // counted does the next check show that it isn't held as a user.
    ASSERT_TRUE(proxy.pump_until([] { return scrapes_in_flight() == 1; }));
    EXPECT_EQ(users_held(), 1u);
    scraper.send_all("GET /metrics HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(proxy.wait_closed(scraper));
    // The leading newline ties the match to the start of a line, so a comment line that mentions
    // the name can't satisfy it.
    EXPECT_NE(scraper.pending.find("\nqel_clients 1\n"), std::string::npos) << scraper.pending;
    EXPECT_NE(scraper.pending.find("qel_connections_accepted_total{listener=\"plain\"} 1\n"),
              std::string::npos);
    // The same position searched from both ends means that there is no second such line: the
    // admitted client may have one, the scraper none.
    EXPECT_EQ(proxy.log_text().find("Connection from localhost"),
              proxy.log_text().rfind("Connection from localhost"));
}

// A scraper that never finishes its request, or never sends one, is closed at the
// deadline without an answer; the others are served meanwhile.
TEST(Metrics, ASlowRequestIsClosedAtItsDeadline) {
    InProcessProxy proxy({"O " + std::to_string(free_port())});
    unsigned port = metrics_port(proxy);
    // Set before the two peers connect, so that both fall under the short deadline.
    metrics_deadline_ms = 300;
    Peer slow = Peer::connect_to(port);
    Peer silent = Peer::connect_to(port);
    ASSERT_TRUE(slow.send_all("GET /metr"));
    std::string served = fetch(proxy, port, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(served.substr(0, 15), "HTTP/1.1 200 OK");
    // The clock starts only after the fetch, which has already used up part of the 300 ms. If that
    // took 40 ms, about 260 are left, so the check below asks for 150 and not for the full
    // deadline. It still shows that the peers weren't closed at once.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.wait_closed(slow));
    EXPECT_TRUE(proxy.wait_closed(silent));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(slow.pending, "");
    EXPECT_EQ(scrapes_in_flight(), 0);
}

// Only so many scrapes at once: one past them is closed at its accept.
TEST(Metrics, ScrapesAtOnceAreBounded) {
    InProcessProxy proxy({"O " + std::to_string(free_port())});
    unsigned port = metrics_port(proxy);
    std::vector<Peer> open;
    // These connections send nothing, so each keeps its place until its deadline.
    for (int i = 0; i < METRICS_SCRAPES_AT_ONCE; ++i)
        open.push_back(Peer::connect_to(port));
    // All of them have to be accepted before the next connect, or that one might not be the one
    // past the bound.
    ASSERT_TRUE(proxy.pump_until([] { return scrapes_in_flight() == METRICS_SCRAPES_AT_ONCE; }));
    Peer one_more = Peer::connect_to(port);
    EXPECT_TRUE(proxy.wait_closed(one_more));
    EXPECT_EQ(one_more.pending, "");
    // The refusal must not harm those already in: the first still gets its answer.
    open[0].send_all("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(proxy.wait_closed(open[0]));
    EXPECT_EQ(open[0].pending.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(Metrics, ListensOnLoopbackOnlyUnlessAnAddressIsNamed) {
    struct Case {
        const char* address; // on the O line
        std::vector<std::string> bound;
    };
    // The vectors are compared in order, so the IPv4 loopback has to be bound before the IPv6 one.
    // An IPv6 address has brackets on the O line, but inet_ntop writes it without them.
    for (const Case& c : {Case{"", {"127.0.0.1", "::1"}}, Case{"[::1]", {"::1"}},
                          Case{"127.0.0.1", {"127.0.0.1"}}}) {
        SCOPED_TRACE(c.address);
        InProcessProxy proxy({"O " + std::to_string(free_port()) + " " + c.address});
        open_metrics_listeners(&proxy.config);
        int sockets[2];
        int count = metrics_listener_sockets(sockets, 2);
        std::vector<std::string> bound;
        for (int i = 0; i < count; ++i) {
            // Large enough for either family; ss_family then tells which one getsockname filled
            // in.
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            getsockname(sockets[i], reinterpret_cast<sockaddr*>(&local), &length);
            char text[INET6_ADDRSTRLEN] = "";
            // inet_ntop wants the bare address, which lies at a different offset in each family's
            // struct. The cast to const void* gives both branches of the conditional a common
            // type.
            const void* bytes =
                local.ss_family == AF_INET6
                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                    : &reinterpret_cast<sockaddr_in*>(&local)->sin_addr;
            inet_ntop(local.ss_family, bytes, text, sizeof text);
            bound.push_back(text);
        }
        EXPECT_EQ(bound, c.bound);
    }
}

namespace {

// What the parser understood: "sample{labels}" to its value, and each family's type.
struct Parsed {
    int status = -1;
    std::string errors;
    // Label values carry no quotes here, as in "qel_upgrades_total{outcome=done}"; a sample
    // without labels keeps its empty braces.
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> types;
};

Parsed parse_with_scraper(const std::string& body, const char* format) {
    TempDir dir;
    std::string input = dir.write("body.txt", body);
    std::string output = dir.file("parsed.txt");
    // The shell is there for the redirection, which feeds the body to the reader's standard input.
    int pid = spawn_program(
        {"/bin/sh", "-c", std::string(PYTHON) + " " + READER + " " + format + " <" + input}, "", {},
        output);
    Parsed parsed;
    parsed.status = wait_child(pid, 10000ms);
    std::string text = read_file(output);
    // A last line without a line feed is taken whole, and setting the position to the text's size
    // then ends the loop.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Each line is family, type, sample and value. In "qel_links gauge qel_links{} 3" the
        // spaces are at 9, 15 and 27, which gives the type "gauge", the sample "qel_links{}" and
        // the value "3". The value is split off at the last space, so spaces inside a label value
        // stay in the sample's name.
        size_t first = line.find(' '), second = line.find(' ', first + 1), last = line.rfind(' ');
        if (first == std::string::npos || second == std::string::npos || last <= second) {
            // A line with fewer than three spaces isn't a sample; it is kept to be shown when the
            // reader fails.
            parsed.errors += line + "\n";
            continue;
        }
        parsed.types[line.substr(0, first)] = line.substr(first + 1, second - first - 1);
        parsed.values[line.substr(second + 1, last - second - 1)] = line.substr(last + 1);
    }
    return parsed;
}

// The accept argument is either empty or a whole header line with its CRLF, because the CRLF added
// after it ends the headers. The proxy is a process of its own here, so this blocks instead of
// driving it as fetch does. An answer without a blank line, or none, gives an empty string.
std::string http_get(unsigned port, const std::string& accept) {
    Peer scraper = Peer::connect_to(port);
    scraper.send_all("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + accept + "\r\n");
    wait_closed_blocking(scraper, 5000ms);
    size_t body = scraper.pending.find("\r\n\r\n");
    return body == std::string::npos ? "" : scraper.pending.substr(body + 4);
}

} // namespace

// A scripted run of the real binary: three links to the real IRC server, one ban
// (a client named by a balancer's header), two refusals of it, one upgrade. Both
// formats read with the scraper's parsers give the same values.
TEST(Metrics, ValuesFollowAScriptedRun) {
    REQUIRE_IRC_SERVER();
    if (access(PYTHON, X_OK) != 0) GTEST_SKIP() << "python3 not installed";
    IrcServer server;
    ASSERT_TRUE(server.start());
    ProxyProcess proxy;
    unsigned port = free_port();
    ASSERT_TRUE(
        start_upgradable_proxy(proxy, "D {port} 0 pw\nS boss\nL {dir}/act.log\nF 127.0.0.2\nO " +
                                          std::to_string(port) + "\n"))
        << proxy.console();
    // Holds the peers to the end of the test: one that went out of scope would close its link, and
    // the count of 3 would fall.
    std::vector<Peer> links;
    for (const char* nick : {"one", "two", "three"}) {
        links.push_back(Peer::connect_to(proxy.port));
        links.back().send_all(std::string("NICK ") + nick +
                              "\r\nUSER u 0 * :r\r\nPASS pw\r\nCONN " + "127.0.0.1 " +
                              std::to_string(server.port) + "\r\n");
        // The server's 001 reply proves that the link is up, not just that the proxy took the
        // CONN.
        ASSERT_NE(read_line_containing(links.back(), std::string(" 001 ") + nick), "") << nick;
    }
    auto from_balancer = [&] {
        Peer peer = Peer::connect_from("127.0.0.2", proxy.port);
        peer.send_all("PROXY TCP4 203.0.113.5 127.0.0.1 40000 6667\r\n");
        return peer;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        Peer guesser = from_balancer();
        guesser.send_all("NICK g\r\nUSER a b c d\r\nPASS wrong\r\n");
        ASSERT_NE(read_line_containing(guesser, "Failed Pass!!"), "");
    }
    // The refusals below depend on the ban, so it has to be in force before they connect.
    ASSERT_TRUE(log_has(proxy, "Banned 203.0.113.5"));
    // With the 3 links and the 3 wrong passwords, these 2 make the 8 accepted connections expected
    // below.
    for (int refusal = 0; refusal < 2; ++refusal) {
        Peer refused = from_balancer();
        EXPECT_EQ(read_line_blocking(refused),
                  "ERROR :Too many failed passwords, try again later\n");
    }
    std::string before = http_get(port, "");
    ASSERT_EQ(kill(proxy.pid, SIGUSR2), 0);
    ASSERT_TRUE(log_has(proxy, "QEL upgraded")) << read_file(proxy.dir.file("act.log"));
    // The log line alone doesn't show that the port answers again, so this asks until a body
    // comes.
    ASSERT_TRUE(wait_until([&] { return !http_get(port, "").empty(); }, 5000ms));

    Parsed first = parse_with_scraper(before, "text");
    for (const char* format : {"openmetrics", "text"}) {
        SCOPED_TRACE(format);
        // The Accept header chooses the format of the answer, and it has to agree with the parser
        // the reader is told to use.
        std::string accept = format[0] == 'o' ? "Accept: application/openmetrics-text; "
                                                "version=1.0.0,text/plain;q=0.5\r\n"
                                              : "";
        Parsed parsed = parse_with_scraper(http_get(port, accept), format);
        ASSERT_EQ(parsed.status, 0) << parsed.errors;
        // A sample that is absent reads as an empty string, which fails its comparison.
        auto& v = parsed.values;
        EXPECT_EQ(v["qel_links{}"], "3");
        EXPECT_EQ(v["qel_bans_total{}"], "1");
        EXPECT_EQ(v["qel_bans_in_force{}"], "1");
        EXPECT_EQ(v["qel_connections_refused_total{reason=banned}"], "2");
        EXPECT_EQ(v["qel_connections_refused_total{reason=user_limit}"], "0");
        EXPECT_EQ(v["qel_failed_logins_total{command=PASS}"], "3");
        EXPECT_EQ(v["qel_upgrades_total{outcome=done}"], "1");
        EXPECT_EQ(v["qel_upgrades_total{outcome=refused}"], "0");
        EXPECT_EQ(v["qel_address_records{prefix=ipv4/32}"], "1");
        EXPECT_EQ(v["qel_build_info{version=1.0.0}"], "1");
        // Counted before the upgrade, and carried over it.
        EXPECT_GE(std::stoll(v["qel_connections_accepted_total{listener=plain}"]), 8);
        EXPECT_GT(std::stoll(v["qel_relayed_bytes_total{direction=to_client}"]), 0);
        // The upgraded process reports the start time it had before, so a scraper sees no restart.
        EXPECT_EQ(v["qel_process_start_time_seconds{}"],
                  first.values["qel_process_start_time_seconds{}"]);
        // Types are kept by family, and the parser takes the _total of a counter off the family's
        // name while the samples keep it.
        EXPECT_EQ(parsed.types["qel_connections_closed"], "counter");
        // Only OpenMetrics has the info type; in the text format the same sample is a gauge under
        // its full name.
        if (format[0] == 'o')
            EXPECT_EQ(parsed.types["qel_build"], "info");
        else
            EXPECT_EQ(parsed.types["qel_build_info"], "gauge");
    }
    // The scrape from before the upgrade shows that the 1 above came from this upgrade and that
    // the 3 links were carried over it.
    EXPECT_EQ(first.values["qel_upgrades_total{outcome=done}"], "0");
    EXPECT_EQ(first.values["qel_links{}"], "3");
}

// The gauges are read from their owners when the scrape comes: here a connect
// that waits for its pair's pace.
TEST(Metrics, GaugesTellWhatWaitsNow) {
    InProcessProxy proxy({"O " + std::to_string(free_port()), "R 1 60"});
    unsigned port = metrics_port(proxy);
    Listener upstream;
    // Keeps the first link open, and makes the second CONN to the same upstream one that has to
    // wait.
    LinkedClient first = conn_through(proxy, upstream, "first");
    Peer second = register_client(proxy, "second");
    second.send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n");
    // The reply to the CONN is read first, so the proxy has dealt with it by the time the scrape
    // comes.
    proxy.next_line(second);
    std::string metrics = fetch(proxy, port, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(metrics.find("\nqel_links 1\n"), std::string::npos) << metrics;
    // Two clients are connected, but the linked one counts under qel_links, which leaves the
    // waiting one here.
    EXPECT_NE(metrics.find("\nqel_clients 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("\nqel_paced_connects_waiting 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("\nqel_pairs_cooling 0\n"), std::string::npos);
}
