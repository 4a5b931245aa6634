// SPDX-License-Identifier: MIT
// Plain workloads: round trips, busy and many links, bulk, set-ups, idle memory, link
// cycles, the negotiated set-up and the small window; and the tables they fill.
#include "harness.h"
#include "workloads.h"

// ---- workload 1: small-line round trips over one link

bool run_round_trips(Relay* relay, int count) {
    // An empty string from measure_round_trips means success. The reason in any other string is
    // dropped here, so the caller learns only that the run failed.
    return measure_round_trips(*relay, PATH_PLAIN, count, &relay->rtt_us).empty();
}

// ---- workload 2: concurrent links, one line in flight on each

bool run_busy_links(Relay* relay) {
    BusyFigures figures = measure_busy(*relay, PATH_PLAIN);
    // A failed run returns before the inserts below, so half-measured samples never join those of
    // the good rounds.
    if (!figures.why.empty()) {
        fprintf(stderr, "%s: 30 links: %s\n", relay->name.c_str(), figures.why.c_str());
        return false;
    }
    // Samples are appended, so calls for several rounds pool their latencies, while busy_rate
    // gains one entry per call.
    relay->busy_us.insert(relay->busy_us.end(), figures.latencies_us.begin(),
                          figures.latencies_us.end());
    relay->busy_rate.push_back(figures.rate);
    return true;
}

// ---- workload 2b: many links at once

bool run_many_links(Relay* relay) {
    // A relay with group 0 has no process group to count descriptors in, so its level is taken as
    // 0. Both counts are read before the first link is opened, because wait_settled needs the
    // level from before this workload.
    int relay_before = relay->group ? group_descriptors(relay->group) : 0;
    int echo_before = group_descriptors(echo_group);
    std::string why;
    {
        // The vector lives in this inner block so that its sockets are destroyed before
        // wait_settled runs. If it moved out of the block, the links would still be held while the
        // descriptor counts are expected to settle.
        std::vector<Socket> sockets;
        why = open_many(*relay, many_links, &sockets);
        if (why.empty()) {
            BusyFigures figures =
                drive_links(sockets, MANY_THREADS, MANY_WARMUP_S, many_line, MANY_LINE_SIZE);
            why = figures.why;
            if (why.empty()) {
                relay->many_us.insert(relay->many_us.end(), figures.latencies_us.begin(),
                                      figures.latencies_us.end());
                relay->many_rate.push_back(figures.rate);
            }
        }
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) return true;
    // Once this is set, many_rate and many_p99_ms give -1 for the relay even if earlier rounds
    // left samples, and its cells in the results table no longer show a number.
    relay->many_failure = why;
    fprintf(stderr, "%s: %d links: %s\n", relay->name.c_str(), many_links, why.c_str());
    return false;
}

// ---- workload 3: bulk transfer over one link

bool run_upload(Relay* relay, long long bytes) {
    Socket link = open_link(*relay, "MODE SINK " + std::to_string(bytes));
    if (link.fd < 0) return false;
    // Static keeps 256 KiB off the stack. Nothing writes to the block, so the payload is all zero
    // bytes.
    static char block[256 * 1024];
    auto start = Clock::now();
    for (long long left = bytes; left > 0;) {
        // The last chunk is whatever is left: 600000 bytes go out as 262144, 262144 and 75712.
        size_t chunk =
            left < static_cast<long long>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
        if (!send_all(link.fd, block, chunk)) return false;
        left -= static_cast<long long>(chunk);
    }
    char done[5];
    // send_all returns when the kernel has taken the bytes, not when they have arrived. Waiting
    // for five bytes back from the far end before reading the clock keeps data still queued on the
    // way from counting as delivered.
    if (!recv_exact(link, done, sizeof done)) return false;
    relay->up_mbs.push_back(static_cast<double>(bytes) / seconds_since(start) / 1e6);
    return true;
}

// Opens the link with open_registered and sends the MODE line itself, where run_upload lets
// open_link send it before the clock starts. Here the request has to fall inside the timed span.
bool run_download(Relay* relay, long long bytes) {
    Socket link = open_registered(*relay);
    if (link.fd < 0) return false;
    static char block[256 * 1024];
    // Timed from the request, so that the upstream's first bytes are counted too.
    auto start = Clock::now();
    if (!send_text(link, "MODE SOURCE " + std::to_string(bytes) + "\n")) return false;
    for (long long left = bytes; left > 0;) {
        // recv may return any part of the block, so progress is counted by what came, not by block
        // size. Zero means the peer closed before all bytes arrived, which fails the run just as
        // an error does.
        ssize_t got = recv(link.fd, block, sizeof block, 0);
        if (got <= 0) return false;
        left -= got;
    }
    relay->down_mbs.push_back(static_cast<double>(bytes) / seconds_since(start) / 1e6);
    return true;
}

// ---- workload 4: connection setup to the first relayed echo

bool run_setup(Relay* relay) {
    // The clock starts before the connect and stops after the first echo, so one sample spans the
    // whole set-up. The link is destroyed at the end of each pass, after its sample is stored, so
    // closing it is not timed. Samples stored before a failure stay in setup_us.
    for (int i = 0; i < SETUP_COUNT; ++i) {
        auto start = Clock::now();
        Socket link = open_link(*relay, "MODE ECHO");
        if (link.fd < 0 || !round_trip(link)) return false;
        relay->setup_us.push_back(seconds_since(start) * 1e6);
    }
    return true;
}

// ---- workload 5: memory with idle links

static double many_idle_kib_per_link(const Relay& relay) {
    return kib_per_link(relay.many_idle_failure, relay.idle_kib, relay.many_links_kib, many_links);
}

// Takes up to three PSS readings of the same process group: with no idle links, with IDLE_LINKS
// and with many_links. A failure among the first IDLE_LINKS links fails the workload; one on the
// way to many_links is only noted in many_idle_failure and the function still returns true, since
// the first two readings stand.
bool run_memory(Relay* relay) {
    {
        // One link first, so that the relay's code for a link is in memory.
        Socket warm = open_link(*relay, "MODE ECHO");
        if (warm.fd < 0 || !round_trip(warm)) return false;
    }
    // The warm-up link has just been closed by leaving its block. The pause gives the relay time
    // to drop it, or the baseline could still include that link's memory.
    usleep(300000);
    relay->idle_kib = group_pss_kib(relay->group);
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::vector<Socket> links;
    for (int i = 0; i < IDLE_LINKS; ++i) {
        links.push_back(open_link(*relay, "MODE ECHO"));
        // The echo shows that the link works end to end and makes the relay carry a line on it, so
        // what is measured is a link that has been used and then gone idle.
        if (links.back().fd < 0 || !round_trip(links.back())) return false;
    }
    usleep(300000);
    relay->links_kib = group_pss_kib(relay->group);
    // Then on to the many idle links, each with one line echoed and nothing in flight.
    relay->many_idle_failure = open_many(*relay, many_links, &links);
    if (relay->many_idle_failure.empty()) {
        usleep(300000);
        relay->many_links_kib = group_pss_kib(relay->group);
    } else {
        fprintf(stderr, "%s: %d idle links: %s\n", relay->name.c_str(), many_links,
                relay->many_idle_failure.c_str());
    }
    // The links have to go before wait_settled, which is given the descriptor counts taken when
    // none of them was open.
    links.clear();
    wait_settled(*relay, relay_before, echo_before);
    return true;
}

// ---- workload 6: link cycles with many links held (the proxy alone)

struct CycleShare {
    const Relay* relay;
    Clock::time_point deadline;
    // Counts cycles handed out, not cycles finished. Each thread takes the next number until
    // CYCLE_COUNT is reached, so a fast thread does more of them. After a good run it stands above
    // CYCLE_COUNT by the number of threads, as each adds one more on finding none left.
    std::atomic<int> next{0};
    // Doubles as the stop signal: after one thread fails, the others finish the cycle in hand and
    // leave the loop.
    std::atomic<bool> failed{false};
    std::mutex lock; // guards why
    std::string why;
};

// Connect, register, CONN, one line echoed through the link, close; one at a time
// per thread, so that connects in flight stay below the listen backlog.
static void drive_cycles(CycleShare* share) {
    while (!share->failed && share->next++ < CYCLE_COUNT) {
        std::string why;
        if (Clock::now() >= share->deadline)
            why = "the cycles took over " + std::to_string(static_cast<int>(CYCLE_LIMIT_S)) + " s";
        if (why.empty()) {
            // Declared inside this block so that the link is closed before the thread takes its
            // next cycle. Closing is part of the work being measured.
            Socket link = open_link(*share->relay, "MODE ECHO", &why);
            if (link.fd >= 0 && !round_trip(link)) why = failure("the cycle's echo");
            // An empty reason means success further down, so a link that failed without giving one
            // gets a text here. Otherwise the cycle would pass as done.
            if (link.fd < 0 && why.empty()) why = "a cycle's link was not made";
        }
        if (!why.empty()) {
            std::lock_guard<std::mutex> hold(share->lock);
            // exchange returns the old value, so only the first thread to fail sees false and
            // stores its reason. Later failures, often consequences of the first, do not overwrite
            // it.
            if (!share->failed.exchange(true)) share->why = why;
            return;
        }
    }
}

// Shared between the prober thread and measure_cycles. Only stop is atomic: max_ms and why are
// written by the prober without a lock, so they may be read only after it has been joined.
struct Probe {
    const Socket* link;
    std::atomic<bool> stop{false};
    double max_ms = 0;
    std::string why;
};

// A round trip every PROBE_GAP_US until told to stop; bounded by CYCLE_LIMIT_S too.
static void drive_probe(Probe* probe) {
    // Five seconds longer than the cycles may take, so the probe still runs while the last workers
    // wind up, yet ends by itself if stop were never set.
    auto end = after(Clock::now(), CYCLE_LIMIT_S + 5);
    while (!probe->stop && Clock::now() < end) {
        auto start = Clock::now();
        if (!round_trip(*probe->link)) {
            probe->why = failure("the probe's round trip");
            return;
        }
        probe->max_ms = std::max(probe->max_ms, seconds_since(start) * 1000);
        usleep(PROBE_GAP_US);
    }
}

// The proxy's CPU ms for CYCLE_COUNT cycles, the probe's worst round trip kept in
// `probe_max_ms`; -1 and the reason in `why` when they could not be run.
static double measure_cycles(const Relay& relay, double* probe_max_ms, std::string* why) {
    // The probe link is opened and has echoed once before any CPU reading, which keeps its set-up
    // out of the figure. It also means that a run with no links held still has this one open.
    Socket probe_link = open_link(relay, "MODE ECHO", why);
    if (probe_link.fd < 0) return -1;
    if (!round_trip(probe_link)) {
        *why = failure("the probe's first echo");
        return -1;
    }
    Probe probe;
    probe.link = &probe_link;
    CycleShare share;
    share.relay = &relay;
    share.deadline = after(Clock::now(), CYCLE_LIMIT_S);
    // The probe's own lines cost the proxy CPU time too and are included, in the run without held
    // links as in the run with them, so the two figures stay comparable.
    double cpu_before = group_cpu_s(relay.group);
    std::thread prober(drive_probe, &probe);
    std::vector<std::thread> workers;
    for (int i = 0; i < SETUP_THREADS; ++i)
        workers.emplace_back(drive_cycles, &share);
    for (auto& worker : workers)
        worker.join();
    // Read after the last worker is done and before the probe is stopped. Going from 1.20 s to
    // 1.55 s of CPU time gives 350 ms.
    double cpu_ms = (group_cpu_s(relay.group) - cpu_before) * 1000;
    probe.stop = true;
    // The join makes the probe's plain fields readable here, and it has to happen before probe and
    // prober go out of scope.
    prober.join();
    if (share.failed)
        *why = share.why;
    else if (!probe.why.empty())
        *why = probe.why;
    // The caller must pass `why` in empty, since a text left over from earlier would turn a good
    // run into -1. On failure probe_max_ms is left as it was.
    if (!why->empty()) return -1;
    *probe_max_ms = std::max(*probe_max_ms, probe.max_ms);
    return cpu_ms;
}

// Cycles with no link held, then with cycle_links idle links held, on the same process.
bool run_cycles(Relay* relay) {
    // A relay without the dialogue is skipped, and so is one that failed in an earlier round. Both
    // return true, so a failure is reported once and not again each round.
    if (!relay->dialogue || !relay->cycle_failure.empty()) return true;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    double empty_ms = measure_cycles(*relay, &relay->cycle_probe_empty_ms, &why);
    // Stays -1 unless the held run happens, but that value is never stored: when the links cannot
    // be opened, `why` is set and neither figure is pushed.
    double held_ms = -1;
    if (why.empty()) {
        std::vector<Socket> links;
        why = open_many(*relay, cycle_links, &links);
        if (why.empty()) held_ms = measure_cycles(*relay, &relay->cycle_probe_held_ms, &why);
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) {
        // Both figures are pushed together, so the two vectors keep the same length and entry n of
        // each comes from the same round.
        relay->cycle_ms_empty.push_back(empty_ms);
        relay->cycle_ms_held.push_back(held_ms);
        return true;
    }
    relay->cycle_failure = why;
    fprintf(stderr, "%s: link cycles: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- workload 8: the set-up of a client that negotiates capabilities (the proxy alone)

constexpr int CAP_SETUP_COUNT = 200; // set-ups of each kind per round, the two alternating

constexpr int CAP_RTT_COUNT = 2000; // round trips per round, through a link and direct

// The 30 is also written out in the messages of both loops, so a change here has to be made there
// too.
constexpr double CAP_LIMIT_S = 30; // for each loop of a round

// One extra round trip is 1, a second would be 2: the midpoint tells them apart.
constexpr double CAP_RATIO_BOUND = 1.5;

// Round trips of the 64-byte line over a link whose upstream has welcomed it.
static std::string cap_round_trips(const Socket& link, std::vector<double>* rtt_us) {
    if (!send_text(link, "MODE ECHO\n")) return failure("sending MODE");
    // These 200 round trips are left out of the samples, so the timing starts on a path that has
    // already carried lines.
    for (int i = 0; i < 200; ++i)
        if (!round_trip(link)) return failure("the first round trips");
    auto limit = after(Clock::now(), CAP_LIMIT_S);
    for (int i = 0; i < CAP_RTT_COUNT; ++i) {
        if (Clock::now() >= limit) return "the round trips took over 30 s";
        auto start = Clock::now();
        if (!round_trip(link)) return failure("a round trip");
        rtt_us->push_back(seconds_since(start) * 1e6);
    }
    return "";
}

// Returns an empty string on success, otherwise the reason with the failing part named in front.
// Samples gathered before a failure stay in the relay's vectors, and cap_table still shows them.
static std::string measure_cap_setup(Relay* relay) {
    std::string why;
    auto limit = after(Clock::now(), CAP_LIMIT_S);
    // Alternating, the order turning each time, so that drift hits both alike.
    for (int i = 0; i < 2 * CAP_SETUP_COUNT; ++i) {
        if (Clock::now() >= limit) return "the set-ups took over 30 s";
        // For i = 0 to 3 this gives true, false, false, true, and then repeats. Each kind goes
        // first in every second pair, and 400 passes make 200 of each.
        bool negotiates = (i % 2 == 0) == ((i / 2) % 2 == 0);
        auto start = Clock::now();
        Socket link = open_welcomed(*relay, negotiates, &why);
        if (link.fd < 0) return (negotiates ? "negotiating client: " : "plain client: ") + why;
        double us = seconds_since(start) * 1e6;
        (negotiates ? relay->cap_negotiated_us : relay->cap_plain_us).push_back(us);
    }
    {
        // The round trips are timed on a fresh plain link, in a block of its own so that it is
        // closed before the direct connection is made.
        Socket link = open_welcomed(*relay, false, &why);
        if (link.fd < 0) return "the link for round trips: " + why;
        why = cap_round_trips(link, &relay->cap_link_rtt_us);
        if (!why.empty()) return "through the link: " + why;
    }
    // The baseline without the relay: the same registration, sent straight to the upstream. The
    // 001 must have been read before cap_round_trips starts, or it would be taken for part of an
    // echo.
    Socket direct = connect_to(echo_register_port, &why);
    std::string text;
    if (direct.fd < 0 || !send_text(direct, UPSTREAM_REGISTRATION) ||
        !recv_until(direct, " 001 ", &text, &why))
        return "direct to the upstream: " + (why.empty() ? failure("its 001") : why);
    why = cap_round_trips(direct, &relay->cap_direct_rtt_us);
    return why.empty() ? "" : "direct to the upstream: " + why;
}

bool run_cap_setup(Relay* relay) {
    if (!relay->dialogue || !relay->cap_failure.empty()) return true;
    std::string why = measure_cap_setup(relay);
    if (why.empty()) return true;
    relay->cap_failure = why;
    fprintf(stderr, "%s: negotiated set-up: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- the results tables

static double memory_delta(const Relay& relay) {
    // A negative reading stands for one that was not taken, and -1 passes that on so that
    // comparisons can skip the relay. With 2100 KiB idle and 2700 KiB with links, the result is
    // 600.
    if (relay.idle_kib < 0 || relay.links_kib < 0) return -1;
    return relay.links_kib - relay.idle_kib;
}

// A negative value means that no relay has been accepted yet, which is why figures below zero must
// not be stored here.
struct Best {
    double value = -1;
    std::string name = "none";
};

// Picks the best figure among the available peers, reading it through the function passed as
// `value`. With lower better and figures 41.0, -1 and 38.5, the first is taken because best is
// still unset, the second is skipped as no figure, and the third replaces the first. On a tie the
// earlier relay stays.
static Best best_peer(const std::vector<Relay>& relays, double (*value)(const Relay&),
                      bool higher_better, bool single_threaded_only) {
    Best best;
    for (const auto& relay : relays) {
        if (!relay.is_peer || !relay.available) continue;
        if (single_threaded_only && relay.name == "socat") continue;
        double v = value(relay);
        if (v < 0) continue;
        if (best.value < 0 || (higher_better ? v > best.value : v < best.value)) {
            best.value = v;
            best.name = relay.name;
        }
    }
    return best;
}

static double rtt_median(const Relay& r) { return median(r.rtt_us); }

static double many_rate(const Relay& r) {
    return r.many_failure.empty() ? median(r.many_rate) : -1;
}

// In ms: a thousand links in flight through one thread take tens of them.
static double many_p99_ms(const Relay& r) {
    return r.many_failure.empty() ? percentile(r.many_us, 0.99) / 1000 : -1;
}

// A relay that could not carry a workload shows "failed"; socat, which is no
// single-threaded peer, shows "-" instead.
static std::string many_cell(const Relay& r, const std::string& failure, double value,
                             int decimals) {
    if (!failure.empty()) return r.name == "socat" ? "-" : "failed";
    return figure(value, decimals);
}

std::string results_table(const std::vector<Relay>& relays) {
    std::string text;
    text += format("| relay | round trip median µs | round trip p99 µs | 30 links lines/s | "
                   "30 links p99 µs | %d links lines/s | %d links p99 ms | bulk up MB/s | "
                   "bulk down MB/s | setup median µs | PSS idle KiB | PSS +30 links KiB | "
                   "PSS per link of %d idle KiB |\n",
                   many_links, many_links, many_links);
    text += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    // Gathered apart and added after the loop, because a line of text between the rows would end
    // the Markdown table.
    std::string failures;
    for (const auto& r : relays) {
        if (!r.available) {
            // The bars at the end fill up the header's thirteen columns, so a column added above
            // needs one more here.
            text += "| " + r.name + " | not available ||||||||||||\n";
            continue;
        }
        text += format(
            "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(),
            figure(rtt_median(r), 1).c_str(), figure(rtt_p99(r), 1).c_str(),
            figure(busy_rate(r), 0).c_str(), figure(busy_p99(r), 1).c_str(),
            many_cell(r, r.many_failure, many_rate(r), 0).c_str(),
            many_cell(r, r.many_failure, many_p99_ms(r), 1).c_str(), figure(up_rate(r), 0).c_str(),
            figure(down_rate(r), 0).c_str(), figure(setup_median(r), 1).c_str(),
            r.group ? figure(r.idle_kib, 0).c_str() : "-",
            r.group ? figure(memory_delta(r), 0).c_str() : "-",
            r.group ? many_cell(r, r.many_idle_failure, many_idle_kib_per_link(r), 2).c_str()
                    : "-");
        if (!r.many_failure.empty())
            failures +=
                format("- %s, %d links: %s\n", r.name.c_str(), many_links, r.many_failure.c_str());
        if (!r.many_idle_failure.empty())
            failures += format("- %s, %d idle links: %s\n", r.name.c_str(), many_links,
                               r.many_idle_failure.c_str());
    }
    if (!failures.empty()) text += "\nWorkloads a relay could not carry:\n\n" + failures;
    return text;
}

// ---- workload: a reader with a 4 KiB window
//
// Its receive buffer shrinks once the link is made, as a reader short of memory
// does: its window stays below one segment, so every send towards it is smaller
// than one. A relay that waits for the acknowledgement of each such send before
// the next gets a few tens of KB/s.

constexpr int SMALL_WINDOW_BYTES = 4096;

// 2097152 bytes, which at 40 KB/s would take about 52 s.
constexpr long long SMALL_WINDOW_TOTAL = 2ll << 20;

constexpr int SMALL_WINDOW_TIMEOUT_S = 30; // a stuck reader gives up, the run goes on

bool run_small_window(Relay* relay) {
    Socket link = open_registered(*relay);
    if (link.fd < 0) return false;
    // Set before the source is asked for, so all the data arrives under the small buffer. Linux
    // doubles the value given to SO_RCVBUF to allow for its own bookkeeping.
    int window = SMALL_WINDOW_BYTES;
    timeval timeout{SMALL_WINDOW_TIMEOUT_S, 0};
    // The receive timeout applies to each recv, not to the whole transfer. A slow reader that
    // keeps getting bytes goes on past 30 s; one that gets none for 30 s sees recv fail, and the
    // workload returns false.
    if (setsockopt(link.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0 ||
        setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return false;
    static char block[64 * 1024];
    auto start = Clock::now();
    if (!send_text(link, "MODE SOURCE " + std::to_string(SMALL_WINDOW_TOTAL) + "\n")) return false;
    for (long long left = SMALL_WINDOW_TOTAL; left > 0;) {
        ssize_t got = recv(link.fd, block, sizeof block, 0);
        if (got <= 0) return false;
        left -= got;
    }
    relay->small_window_mbs.push_back(static_cast<double>(SMALL_WINDOW_TOTAL) /
                                      seconds_since(start) / 1e6);
    return true;
}

static double small_window_rate(const Relay& r) { return median(r.small_window_mbs); }

// The bound of 0.5 asks for half of haproxy's rate.
static std::string small_window_row(const Relay& proxy, const Relay& haproxy) {
    return target_row("reader with a 4 KiB window MB/s", small_window_rate(proxy),
                      small_window_rate(haproxy), "haproxy", true, 0.5, 2);
}

std::string targets_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    const Relay* reference = find_relay(relays, "reference");
    const Relay* socat = find_relay(relays, "socat");
    const Relay* haproxy = find_relay(relays, "haproxy");
    std::string text;
    text += "| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    // Everything below dereferences proxy, so a run without it ends here with a single row. The
    // other relays are optional, and their rows are left out when they did not run.
    if (proxy == nullptr) return text + "| qel did not run | | | | | |\n";
    // The first flag asks for the lowest figure and the second leaves socat out. Rates further
    // down pass true first, as more is better there.
    Best best = best_peer(relays, rtt_median, false, true);
    text += target_row("round trip median µs", rtt_median(*proxy), best.value, best.name.c_str(),
                       false, 1.0, 1);
    best = best_peer(relays, rtt_p99, false, true);
    text += target_row("round trip p99 µs", rtt_p99(*proxy), best.value, best.name.c_str(), false,
                       1.0, 1);
    best = best_peer(relays, busy_rate, true, true);
    text += target_row("30 links lines/s", busy_rate(*proxy), best.value, best.name.c_str(), true,
                       1.0, 0);
    std::string what = format("%d links lines/s", many_links);
    best = best_peer(relays, many_rate, true, true);
    // many_rate gives -1 after a failure, so the failed case needs a row of its own and does not
    // go through the ratio.
    text += proxy->many_failure.empty()
                ? target_row(what.c_str(), many_rate(*proxy), best.value, best.name.c_str(), true,
                             1.0, 0)
                : failed_target_row(what.c_str(), best.value, best.name.c_str(), 0);
    what = format("%d links p99 ms", many_links);
    best = best_peer(relays, many_p99_ms, false, true);
    text += proxy->many_failure.empty()
                ? target_row(what.c_str(), many_p99_ms(*proxy), best.value, best.name.c_str(),
                             false, 1.0, 1)
                : failed_target_row(what.c_str(), best.value, best.name.c_str(), 1);
    // Done by hand with the same rule as best_peer, except that socat is not left out by name.
    Best least;
    for (const auto& relay : relays) {
        if (!relay.is_peer || !relay.available || memory_delta(relay) < 0) continue;
        if (least.value < 0 || memory_delta(relay) < least.value) {
            least.value = memory_delta(relay);
            least.name = relay.name;
        }
    }
    // Without a figure on both sides the row is dropped altogether.
    if (memory_delta(*proxy) >= 0 && least.value >= 0) {
        // The verdict compares the KiB directly and not the rounded ratio: 450 against 600 is met
        // at 0.75, while equal figures are missed.
        bool met = memory_delta(*proxy) < least.value;
        // A peer that grew by 0 KiB would make this a division by zero, so -1 is passed to figure
        // instead.
        double ratio = least.value > 0 ? memory_delta(*proxy) / least.value : -1;
        text += format("| PSS +30 idle links KiB | %.0f | %.0f | %s | %s | %s < 1.00 |\n",
                       memory_delta(*proxy), least.value, least.name.c_str(),
                       figure(ratio, 2).c_str(), met ? "met:" : "MISSED:");
    }
    if (haproxy != nullptr) {
        what = format("PSS per link of %d idle KiB", many_links);
        double other = many_idle_kib_per_link(*haproxy);
        text += proxy->many_idle_failure.empty()
                    ? target_row(what.c_str(), many_idle_kib_per_link(*proxy), other, "haproxy",
                                 false, 1.0, 2)
                    : failed_target_row(what.c_str(), other, "haproxy", 2);
    }
    if (reference != nullptr) {
        text += target_row("bulk up MB/s", up_rate(*proxy), up_rate(*reference), "reference", true,
                           0.8, 0);
        text += target_row("bulk down MB/s", down_rate(*proxy), down_rate(*reference), "reference",
                           true, 0.8, 0);
    }
    if (haproxy != nullptr) text += small_window_row(*proxy, *haproxy);
    if (socat != nullptr)
        text += target_row("setup median µs", setup_median(*proxy), setup_median(*socat), "socat",
                           false, 1.0, 1);
    return text;
}

// ---- the link cycles table

// Held ÷ none within this: the spread of one relay's figures from run to run.
constexpr double CYCLE_BOUND = 1.10;

std::string cycles_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("link-cycles")) return "";
    std::string text =
        format("\nLink cycles (qel alone): %d cycles of connect, NICK and USER, CONN, MODE ECHO, "
               "one line echoed, close, made by %d threads each one at a time, with no links held "
               "and with %d idle links held",
               CYCLE_COUNT, SETUP_THREADS, cycle_links);
    // cycle_links can end up below the number asked for, and the text says so because the figures
    // then describe fewer held links.
    if (cycle_links != cycle_links_wanted)
        text += format(" (not %d: the open-files limit holds no more)", cycle_links_wanted);
    text += format("; the proxy's CPU time (user + system, /proc/<pid>/stat) for them, and the "
                   "worst round trip of a probe link echoing a line every %d µs meanwhile.\n\n",
                   PROBE_GAP_US);
    // A failure in any round replaces the table, even if earlier rounds stored figures.
    if (!proxy->cycle_failure.empty())
        return text + "Link cycles failed: " + proxy->cycle_failure + "\n";
    text += "| links held | CPU ms, median | CPU ms, each round | probe max round trip ms |\n";
    text += "|---:|---:|---|---:|\n";
    text += format("| 0 | %s | %s | %s |\n", figure(median(proxy->cycle_ms_empty), 0).c_str(),
                   per_round(proxy->cycle_ms_empty).c_str(),
                   figure(proxy->cycle_probe_empty_ms, 1).c_str());
    text += format(
        "| %d | %s | %s | %s |\n", cycle_links, figure(median(proxy->cycle_ms_held), 0).c_str(),
        per_round(proxy->cycle_ms_held).c_str(), figure(proxy->cycle_probe_held_ms, 1).c_str());
    text += "\n| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    std::string what = format("link cycles CPU ms with %d links held", cycle_links);
    // The proxy is compared with itself: 400 ms with none held and 430 ms with links held is
    // 1.075, within the bound, while 450 ms is 1.125 and over it.
    text += target_row(what.c_str(), median(proxy->cycle_ms_held), median(proxy->cycle_ms_empty),
                       "none held", false, CYCLE_BOUND, 0);
    return text;
}

// ---- the negotiated set-up table

std::string cap_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("cap-setup")) return "";
    std::string text = format(
        "\nNegotiated set-up (qel alone, to an upstream that registers its clients and holds "
        "the registration of one that sent CAP LS until its CAP END): from the TCP connect "
        "to the 001 for a plain client (NICK, USER, CONN) and to the CAP NEW after it for one "
        "that negotiates (CAP LS 302, NICK, USER, CAP END in one write, then CONN), %d of each "
        "per round, alternating; and %d round trips of a %d-byte line per round through an "
        "established link to the same upstream and direct to it.\n\n",
        CAP_SETUP_COUNT, CAP_RTT_COUNT, LINE_SIZE);
    if (!proxy->cap_failure.empty())
        text += "Negotiated set-up failed: " + proxy->cap_failure + "\n\n";
    double plain = median(proxy->cap_plain_us);
    double negotiated = median(proxy->cap_negotiated_us);
    double link_rtt = median(proxy->cap_link_rtt_us);
    double direct_rtt = median(proxy->cap_direct_rtt_us);
    text += "| measure | median µs | p90 µs | samples |\n|---|---:|---:|---:|\n";
    const char* names[] = {
        "(a) plain client, connect to 001", "(b) negotiating client, connect to CAP NEW",
        "round trip through an established link", "round trip direct to the upstream"};
    // Runs parallel to names above: the two must keep the same order and length, and the loop
    // below counts to 4.
    const std::vector<double>* values[] = {&proxy->cap_plain_us, &proxy->cap_negotiated_us,
                                           &proxy->cap_link_rtt_us, &proxy->cap_direct_rtt_us};
    for (int i = 0; i < 4; ++i)
        text += format("| %s | %s | %s | %zu |\n", names[i], figure(median(*values[i]), 1).c_str(),
                       figure(percentile(*values[i], 0.9), 1).c_str(), values[i]->size());
    text += "\n| target | qel | bound | verdict |\n|---|---:|---:|---|\n";
    // Three of these medians are divisors below. If any of the four is missing, the target counts
    // as missed and not as skipped.
    bool figures = plain > 0 && negotiated > 0 && link_rtt > 0 && direct_rtt > 0;
    if (!figures) return text + "| (b − a) ÷ round trip | n/a | <= 1.50 | MISSED |\n";
    // The extra time of negotiating, counted in round trips. With 300 µs plain, 420 µs negotiated
    // and 100 µs per round trip through a link it is 1.2 and met; against a direct round trip of
    // 60 µs the same 120 µs is 2.0 and missed.
    double through = (negotiated - plain) / link_rtt;
    double direct = (negotiated - plain) / direct_rtt;
    text += format("| (b − a) ÷ round trip through a link | %.2f | <= %.2f | %s |\n", through,
                   CAP_RATIO_BOUND, through <= CAP_RATIO_BOUND ? "met" : "MISSED");
    text += format("| (b − a) ÷ round trip direct to the upstream | %.2f | <= %.2f | %s |\n",
                   direct, CAP_RATIO_BOUND, direct <= CAP_RATIO_BOUND ? "met" : "MISSED");
    text += format("| b ÷ a | %.2f | - | - |\n", negotiated / plain);
    return text;
}

// Writes one data file of a cumulative distribution per relay, then a gnuplot script that draws
// them all. The picture itself appears only when that script is run.
void write_chart_data(const std::vector<Relay>& relays, const std::string& out_dir,
                      const std::string& png) {
    std::string script = "set terminal pngcairo size 1000,620 noenhanced\n"
                         "set output '" +
                         png +
                         "'\n"
                         "set title 'Round trip of one 64-byte line over one link'\n"
                         "set xlabel 'round trip (µs, log scale)'\n"
                         "set ylabel 'fraction of round trips at or below'\n"
                         "set logscale x\nset grid\nset key right bottom\n"
                         "set yrange [0:1]\n";
    std::string plots;
    for (const auto& relay : relays) {
        if (!relay.available || relay.rtt_us.empty()) continue;
        // A copy is sorted, as the relays are const here.
        std::vector<double> sorted = relay.rtt_us;
        std::sort(sorted.begin(), sorted.end());
        std::string path = out_dir + "/cdf-" + relay.name + ".dat";
        FILE* file = fopen(path.c_str(), "w");
        if (file == nullptr) continue;
        const int steps = 2000;
        for (int i = 0; i <= steps; ++i) {
            // Spreads 2001 points evenly over the sorted samples, whatever their number: with
            // 10001 samples, i = 1000 picks index 5000, the median, and the last i picks the
            // largest. The subtraction cannot wrap, since relays without samples were skipped
            // above.
            size_t index = static_cast<size_t>(static_cast<double>(i) / steps *
                                               static_cast<double>(sorted.size() - 1));
            fprintf(file, "%.3f %.5f\n", sorted[index], static_cast<double>(i) / steps);
        }
        fclose(file);
        // The separator goes in only before a second or later curve, and its backslash continues
        // gnuplot's plot command on the next line.
        if (!plots.empty()) plots += ", \\\n     ";
        plots += "'" + path + "' using 1:2 with lines linewidth 2 title '" + relay.name + "'";
    }
    // A plot command with no curves would be an error in gnuplot, so no script is written then.
    if (plots.empty()) return;
    script += "plot " + plots + "\n";
    write_file(out_dir + "/latency-cdf.gp", script);
}
