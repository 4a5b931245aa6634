// SPDX-License-Identifier: MIT
// TLS workloads: TLS in and out, full handshakes, TLS memory and TLS behind; and their
// tables.
#include "harness.h"
#include "workloads.h"

// ---- TLS workloads: TLS in (the generator speaks TLS to the relay's TLS port, the
// relay plain to the upstream) and TLS out (plain to the relay, TLS from it to the
// upstream's TLS port). A relay without the path is skipped; one that fails a
// workload is not loaded with it again.

static const char* path_name(Path path) { return path == PATH_TLS_IN ? "TLS in" : "TLS out"; }

// Stores the reason in the relay's own failure string, which must not be empty: the run functions
// for round trips, busy links, handshakes and TLS behind return early once theirs holds text, and
// the tables print it from there.
static void note_tls_failure(const Relay& relay, const std::string& workload, std::string* failure,
                             const std::string& why) {
    *failure = why;
    fprintf(stderr, "%s, %s: %s\n", relay.name.c_str(), workload.c_str(), why.c_str());
}

// What the relay's TLS port negotiates with the generator, for the report: the same
// client meets every relay, so a difference here is the relay's choice.
static void note_parameters(Relay* relay) {
    // Asked once per relay: later rounds find the string filled and open no extra link. If the
    // probe fails, the string stays empty and the next call tries again.
    if (!relay->tls_parameters.empty()) return;
    // The null argument drops the reason for a failure. A probe that does not get through is not a
    // failed workload; the measurement that follows it reports its own.
    Socket link = open_link(*relay, "MODE ECHO", nullptr, PATH_TLS_IN);
    if (link.tls != nullptr && round_trip(link)) relay->tls_parameters = tls_parameters(link.tls);
}

// True means nothing new went wrong, which includes a path the relay does not offer and a workload
// that failed in an earlier round. False is returned just once per path, in the round that records
// the failure.
bool run_tls_round_trips(Relay* relay, Path path, int count) {
    TlsFigures* figures = tls_figures(relay, path);
    if (!offers(*relay, path) || !figures->rtt_failure.empty()) return true;
    if (path == PATH_TLS_IN) note_parameters(relay);
    // The samples go straight into rtt_us, where tls_rtt_median and tls_rtt_p99 look for them.
    // After a failure both ignore whatever samples earlier rounds left there.
    std::string why = measure_round_trips(*relay, path, count, &figures->rtt_us);
    if (why.empty()) return true;
    note_tls_failure(*relay, std::string(path_name(path)) + " round trip", &figures->rtt_failure,
                     why);
    return false;
}

// Same contract as run_tls_round_trips, but with a failure string of its own, so a relay that
// failed the round trips on this path is still loaded with the busy links.
bool run_tls_busy_links(Relay* relay, Path path) {
    TlsFigures* figures = tls_figures(relay, path);
    if (!offers(*relay, path) || !figures->busy_failure.empty()) return true;
    BusyFigures busy = measure_busy(*relay, path);
    if (busy.why.empty()) {
        // One rate per successful round; the table takes the median over them. A failed round adds
        // no rate.
        figures->busy_rate.push_back(busy.rate);
        return true;
    }
    note_tls_failure(*relay, std::string(path_name(path)) + ", 30 links", &figures->busy_failure,
                     busy.why);
    return false;
}

// Each client is a process of its own: a client's handshake costs more than the
// relay's (it checks the certificate), and threads of one process would wait on
// OpenSSL's locks, so that threads would measure the generator instead of the relay.
bool run_handshakes(Relay* relay) {
    if (!offers(*relay, PATH_TLS_IN) || !relay->handshake_failure.empty()) return true;
    // Both descriptor counts are taken before the first client starts, so they describe the state
    // without this workload's links; wait_settled gets them at the end. A relay with no process
    // group counts as 0 here and has no CPU figure.
    int relay_before = relay->group ? group_descriptors(relay->group) : 0;
    int echo_before = group_descriptors(echo_group);
    std::vector<HandshakeClient> clients(HANDSHAKE_CLIENTS);
    std::vector<pid_t> pids(clients.size(), -1);
    std::vector<int> pipes(clients.size(), -1);
    auto start = Clock::now();
    double cpu_before = relay->group ? group_cpu_s(relay->group) : 0;
    // One window, fixed before any client starts and given to all of them. Because the clients
    // share it, their counts can be added up and divided by a single duration.
    auto measure_from = after(start, HANDSHAKE_WARMUP_S);
    auto end = after(measure_from, HANDSHAKE_MEASURE_S);
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].relay = relay;
        clients[i].measure_from = measure_from;
        clients[i].end = end;
        // The clients run in other processes, so what they count does not appear in this vector by
        // itself: the pipe and the pid are kept for collect_handshake_client. A negative pipe
        // marks a client that did not start.
        pipes[i] = start_handshake_client(&clients[i], &pids[i]);
    }
    // Past the end, a client's last link may take its bounded waits.
    auto limit = after(end, 4.0 * IO_TIMEOUT_S);
    long long count = 0;
    std::string why;
    // The loop goes on after a failed client, because the others that did start still have to be
    // collected. Only the first reason is kept, and one reason is enough to discard the round's
    // rate.
    for (size_t i = 0; i < clients.size(); ++i) {
        if (pipes[i] < 0)
            clients[i].why = "a handshake client did not start";
        else
            collect_handshake_client(&clients[i], pids[i], pipes[i], limit);
        count += clients[i].count;
        if (why.empty()) why = clients[i].why;
    }
    // Whether the relay was the limit: near 1 for a single-threaded one that was.
    if (relay->group)
        relay->handshake_cpu.push_back((group_cpu_s(relay->group) - cpu_before) /
                                       seconds_since(start));
    // The CPU share above is worked out before this wait, which would otherwise dilute it. It
    // spans warm-up, measurement and collecting: 3 CPU seconds over 4 elapsed ones give 0.75.
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) {
        // The divisor is the measuring time alone, without the warm-up, unlike the CPU share,
        // which is taken over everything since start.
        relay->handshake_rate.push_back(static_cast<double>(count) / HANDSHAKE_MEASURE_S);
        return true;
    }
    note_tls_failure(*relay, "TLS handshakes", &relay->handshake_failure, why);
    return false;
}

// Works from the two readings run_tls_memory left, one at rest and one with TLS_IDLE_LINKS links
// open; the failure string goes along so that a failed run can be told from a figure.
static double tls_kib_per_link(const Relay& relay) {
    return kib_per_link(relay.tls_memory_failure, relay.tls_idle_kib, relay.tls_links_kib,
                        TLS_IDLE_LINKS);
}

// As run_memory, with TLS_IDLE_LINKS idle links on the TLS port, on a fresh relay.
bool run_tls_memory(Relay* relay) {
    // Without a process group there is no memory to read, so such a relay is passed over here and
    // tls_results_table prints "-" for it.
    if (!offers(*relay, PATH_TLS_IN) || relay->group == 0) return true;
    std::string why;
    {
        // One echoed link before the first reading, so that what the relay sets up for its first
        // TLS link falls into the idle figure and not into the cost per link. The block ends this
        // link's lifetime before the reading.
        Socket warm = open_link(*relay, "MODE ECHO", &why, PATH_TLS_IN);
        if (warm.fd >= 0 && !round_trip(warm)) why = failure("the first echo");
    }
    if (why.empty()) {
        // The same 0.3 s pause comes before both readings, so that each is taken with the relay at
        // rest and the two can be compared.
        usleep(300000);
        relay->tls_idle_kib = group_pss_kib(relay->group);
        int relay_before = group_descriptors(relay->group);
        int echo_before = group_descriptors(echo_group);
        {
            // The vector has to outlive the second reading, since it holds the links being
            // weighed. Its block ends before wait_settled, which is handed the counts from before
            // these links existed.
            std::vector<Socket> links;
            why = open_many(*relay, TLS_IDLE_LINKS, &links, PATH_TLS_IN);
            if (why.empty()) {
                usleep(300000);
                relay->tls_links_kib = group_pss_kib(relay->group);
            }
        }
        wait_settled(*relay, relay_before, echo_before);
    }
    if (why.empty()) return true;
    note_tls_failure(*relay, std::to_string(TLS_IDLE_LINKS) + " idle TLS links",
                     &relay->tls_memory_failure, why);
    return false;
}

// ---- TLS behind: links one after another through the relay to the upstream's TLS
// port, each a TLS handshake from the relay; the relays resume sessions

constexpr int BEHIND_WARMUP = 20; // the first link leaves a session to resume

// The warm-up is not part of this number: the loop in run_tls_behind makes at most 20 + 5000 =
// 5020 links.
constexpr int BEHIND_MOST = 5000; // links counted at most

// A relay at 8000 links a second stops on the count, after about 0.6 s; one at 800 a second stops
// on the time, after about 800 links.
constexpr double BEHIND_MEASURE_S = 1.0; // or for this long, whichever ends first

// Running totals as the upstream reports them, so they mean something only as the difference of
// two readings.
struct HandshakeCounts {
    unsigned long full = 0;
    unsigned long resumed = 0;
};

// The upstream's TLS handshakes so far, in full and resumed; false if it did not say.
static bool upstream_handshakes(HandshakeCounts* counts) {
    // The probe goes to echo_port directly and not through the relay, so asking does not make the
    // relay open a link behind.
    Socket probe = connect_to(echo_port);
    std::string reply;
    if (probe.fd < 0 || !send_text(probe, "MODE COUNTS\n") || !recv_lines(probe, 1, &reply))
        return false;
    // Both numbers must be there: "TLS 12 480" gives 12 full and 480 resumed, while a reply with
    // one number, or none, returns false and the counts must not be used.
    return sscanf(reply.c_str(), "TLS %lu %lu", &counts->full, &counts->resumed) == 2;
}

// Links are made strictly one at a time, so the rate reflects how long one link takes from opening
// to echo and close, not how many the relay can carry side by side.
bool run_tls_behind(Relay* relay) {
    if (relay->group == 0 || !offers(*relay, PATH_TLS_OUT) || !relay->behind_failure.empty())
        return true;
    // The variable named after hides the time helper after() in this function, so a deadline
    // cannot be computed with that helper here.
    HandshakeCounts before, after;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    int count = 0;
    Clock::time_point start;
    bool counted = false;
    for (int i = 0; i < BEHIND_WARMUP + BEHIND_MOST && why.empty(); ++i) {
        // Reached once, after links 0 to 19. The upstream is asked before the clock starts, so the
        // question costs no measured time. If it does not answer, the rate is still measured and
        // only the resumed share is lost.
        if (i == BEHIND_WARMUP) {
            counted = upstream_handshakes(&before);
            start = Clock::now();
        }
        // The first test keeps start from being read before it is set, during the warm-up, and
        // lets link 20, the first counted one, be tried whatever the time.
        if (i > BEHIND_WARMUP && seconds_since(start) >= BEHIND_MEASURE_S) break;
        // The link lives for one pass of the loop, so it is gone before the next one is opened.
        Socket link = open_link(*relay, "MODE ECHO", &why, PATH_TLS_OUT);
        if (link.fd < 0) break;
        if (!round_trip(link)) why = failure("the echo");
        // A link counts only once its echo has come back, because a connection accepted by the
        // relay says nothing yet about the TLS handshake behind it.
        if (why.empty() && i >= BEHIND_WARMUP) ++count;
    }
    // Taken before wait_settled so that settling is not measured. With no counted link it is 0,
    // which avoids reading a start that may never have been set and sends the run to the failure
    // branch.
    double elapsed = count > 0 ? seconds_since(start) : 0;
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty() && elapsed > 0) {
        relay->behind_rate.push_back(count / elapsed);
        // If the upstream's totals go from 1 full and 19 resumed to 3 and 867, done is 2 + 848 =
        // 850 and the share 848 / 850, about 0.998. Without two usable readings, or with no
        // handshake between them, -1 is stored, which behind_table shows as "n/a".
        unsigned long done = 0;
        if (counted && upstream_handshakes(&after))
            done = (after.full - before.full) + (after.resumed - before.resumed);
        relay->behind_resumed.push_back(
            done > 0 ? double(after.resumed - before.resumed) / double(done) : -1);
        return true;
    }
    // An empty reason would read as success everywhere the string is tested, so a run that ends
    // with no counted link and no error is given one.
    if (why.empty()) why = "no link made";
    note_tls_failure(*relay, "TLS behind", &relay->behind_failure, why);
    return false;
}

// ---- the TLS tables

static const TlsFigures& figures_of(const Relay& r, Path path) {
    return path == PATH_TLS_IN ? r.tls_in : r.tls_out;
}

// -1 means there is no figure. One failed round hides the samples of the earlier ones as well, so
// a relay gets no number for a workload it could not carry every time.
static double tls_rtt_median(const Relay& r, Path path) {
    return figures_of(r, path).rtt_failure.empty() ? median(figures_of(r, path).rtt_us) : -1;
}

// This and its two neighbours have the same signature on purpose: tls_target_row takes any of them
// as its value function.
static double tls_rtt_p99(const Relay& r, Path path) {
    return figures_of(r, path).rtt_failure.empty() ? percentile(figures_of(r, path).rtt_us, 0.99)
                                                   : -1;
}

static double tls_busy_rate(const Relay& r, Path path) {
    return figures_of(r, path).busy_failure.empty() ? median(figures_of(r, path).busy_rate) : -1;
}

static double handshake_rate(const Relay& r) {
    return r.handshake_failure.empty() ? median(r.handshake_rate) : -1;
}

// "-" for a path the relay does not offer, "failed" for a workload it could not carry.
static std::string tls_cell(const Relay& r, Path path, const std::string& why, double value,
                            int decimals) {
    // The missing path is tested before the failure, so a relay that does not offer it shows "-"
    // in every case.
    if (!offers(r, path)) return "-";
    return why.empty() ? figure(value, decimals) : "failed";
}

// Returns an empty string when nothing failed, which lets the caller leave out the heading.
// Failures of TLS behind are not listed here; behind_table prints those.
static std::string tls_failures(const Relay& r) {
    std::string text;
    const Path paths[] = {PATH_TLS_IN, PATH_TLS_OUT};
    for (Path path : paths) {
        const TlsFigures& figures = figures_of(r, path);
        if (!figures.rtt_failure.empty())
            text += format("- %s, %s round trip: %s\n", r.name.c_str(), path_name(path),
                           figures.rtt_failure.c_str());
        if (!figures.busy_failure.empty())
            text += format("- %s, %s, 30 links: %s\n", r.name.c_str(), path_name(path),
                           figures.busy_failure.c_str());
    }
    if (!r.handshake_failure.empty())
        text += format("- %s, TLS handshakes: %s\n", r.name.c_str(), r.handshake_failure.c_str());
    if (!r.tls_memory_failure.empty())
        text += format("- %s, %d idle TLS links: %s\n", r.name.c_str(), TLS_IDLE_LINKS,
                       r.tls_memory_failure.c_str());
    return text;
}

std::string tls_results_table(const std::vector<Relay>& relays) {
    std::string text;
    text += format("| relay | TLS in round trip median µs | TLS in round trip p99 µs | TLS in 30 "
                   "links lines/s | TLS out round trip median µs | TLS out round trip p99 µs | "
                   "TLS out 30 links lines/s | TLS handshakes/s | PSS per idle TLS link of %d "
                   "KiB |\n",
                   TLS_IDLE_LINKS);
    text += "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    // Collected while the rows are written and appended after the loop, because any other line
    // between the rows would end the Markdown table.
    std::string failures, notes, parameters, cpu;
    for (const auto& r : relays) {
        if (!r.available) {
            text += "| " + r.name + " | not available ||||||||\n";
            continue;
        }
        text += "| " + r.name;
        const Path paths[] = {PATH_TLS_IN, PATH_TLS_OUT};
        // The order of the paths and of the three cells must match the header: TLS in first, then
        // TLS out, each with median, p99 and 30 links. Median and p99 share one failure string, so
        // they fail together.
        for (Path path : paths) {
            const TlsFigures& figures = figures_of(r, path);
            text += " | " + tls_cell(r, path, figures.rtt_failure, tls_rtt_median(r, path), 1);
            text += " | " + tls_cell(r, path, figures.rtt_failure, tls_rtt_p99(r, path), 1);
            text += " | " + tls_cell(r, path, figures.busy_failure, tls_busy_rate(r, path), 0);
        }
        text += " | " + tls_cell(r, PATH_TLS_IN, r.handshake_failure, handshake_rate(r), 0);
        text += " | " +
                (r.group ? tls_cell(r, PATH_TLS_IN, r.tls_memory_failure, tls_kib_per_link(r), 2)
                         : std::string("-"));
        text += " |\n";
        failures += tls_failures(r);
        if (!r.tls_note.empty()) notes += "- " + r.name + ": " + r.tls_note + "\n";
        if (!r.tls_parameters.empty()) parameters += "- " + r.name + ": " + r.tls_parameters + "\n";
        // run_handshakes stores a CPU share even for a round that failed, so the failure string
        // has to be tested as well before the median is shown.
        if (!r.handshake_cpu.empty() && r.handshake_failure.empty())
            cpu += format("- %s: %.2f\n", r.name.c_str(), median(r.handshake_cpu));
    }
    if (!tls_missing.empty()) text += "\nNo TLS workloads: " + tls_missing + "\n";
    if (!parameters.empty()) text += "\nNegotiated on the TLS port:\n\n" + parameters;
    if (!cpu.empty())
        text += "\nCPUs the relay kept busy during the handshakes (1.00: one CPU all the "
                "time):\n\n" +
                cpu;
    if (!notes.empty()) text += "\nRelays without TLS rows:\n\n" + notes;
    if (!failures.empty()) text += "\nTLS workloads a relay could not carry:\n\n" + failures;
    return text;
}

// A TLS figure of the proxy against haproxy's: failed when the proxy could not carry
// the workload or offers no such path.
static std::string tls_target_row(const char* what, const Relay& proxy, const Relay& haproxy,
                                  Path path, const std::string& why,
                                  double (*value)(const Relay&, Path), bool higher_better,
                                  int decimals) {
    // Only the proxy's path and failure decide here. A haproxy failure arrives as the -1 its value
    // function returns.
    if (!offers(proxy, path) || !why.empty())
        return failed_target_row(what, value(haproxy, path), "haproxy", decimals);
    return target_row(what, value(proxy, path), value(haproxy, path), "haproxy", higher_better, 1.0,
                      decimals);
}

// The unused Path gives the function the type tls_target_row expects; tls_kib_on does the same for
// the memory figure.
static double handshake_rate_on(const Relay& r, Path) { return handshake_rate(r); }

static double tls_kib_on(const Relay& r, Path) { return tls_kib_per_link(r); }

std::string tls_targets_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    const Relay* haproxy = find_relay(relays, "haproxy");
    std::string text;
    text += "| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    // The placeholder rows keep all six columns, so the table stays well formed when one side is
    // absent from the list.
    if (proxy == nullptr) return text + "| qel did not run | | | | | |\n";
    if (haproxy == nullptr) return text + "| haproxy did not run | | | | | |\n";
    const Path paths[] = {PATH_TLS_IN, PATH_TLS_OUT};
    for (Path path : paths) {
        const TlsFigures& figures = figures_of(*proxy, path);
        std::string what = std::string(path_name(path)) + " round trip median µs";
        text += tls_target_row(what.c_str(), *proxy, *haproxy, path, figures.rtt_failure,
                               tls_rtt_median, false, 1);
        what = std::string(path_name(path)) + " round trip p99 µs";
        text += tls_target_row(what.c_str(), *proxy, *haproxy, path, figures.rtt_failure,
                               tls_rtt_p99, false, 1);
        what = std::string(path_name(path)) + " 30 links lines/s";
        text += tls_target_row(what.c_str(), *proxy, *haproxy, path, figures.busy_failure,
                               tls_busy_rate, true, 0);
    }
    text += tls_target_row("TLS handshakes/s", *proxy, *haproxy, PATH_TLS_IN,
                           proxy->handshake_failure, handshake_rate_on, true, 0);
    std::string what = format("PSS per idle TLS link of %d KiB", TLS_IDLE_LINKS);
    text += tls_target_row(what.c_str(), *proxy, *haproxy, PATH_TLS_IN, proxy->tls_memory_failure,
                           tls_kib_on, false, 2);
    return text;
}

static double behind_rate(const Relay& r) {
    return r.behind_failure.empty() ? median(r.behind_rate) : -1;
}

std::string behind_table(const std::vector<Relay>& relays) {
    // An empty string when the workload was not chosen, so that appending the result adds nothing
    // to the report.
    if (!chosen("tls-behind")) return "";
    std::string text = format(
        "\nTLS behind: links made one after another, plain from the generator to the relay "
        "(qel: NICK, USER, CONN 127.0.0.1 +<port>; the others: their TLS out port), TLS from "
        "the relay to the upstream's TLS port, its certificate checked, sessions resumed as "
        "each relay resumes them; each link one line echoed, then closed. %d links first, "
        "then counted for %.1f s (at most %d): links, each a handshake behind the relay, per "
        "second; and the share of those handshakes the upstream saw resumed.\n\n",
        BEHIND_WARMUP, BEHIND_MEASURE_S, BEHIND_MOST);
    text += "| relay | TLS behind handshakes/s, median | each round | resumed, median |\n"
            "|---|---:|---|---:|\n";
    std::string failures;
    for (const auto& r : relays) {
        // Relays that run_tls_behind passes over get no row at all, unlike in tls_results_table,
        // where they show "-".
        if (!r.available || r.group == 0 || !offers(r, PATH_TLS_OUT)) continue;
        // Negative covers both no round at all and a median of rounds without a share. A share of
        // 0.95 is printed as "95 %".
        double resumed = r.behind_resumed.empty() ? -1 : median(r.behind_resumed);
        text += format("| %s | %s | %s | %s |\n", r.name.c_str(),
                       r.behind_failure.empty() ? figure(behind_rate(r), 0).c_str() : "failed",
                       per_round(r.behind_rate).c_str(),
                       resumed < 0 ? "n/a" : format("%.0f %%", 100 * resumed).c_str());
        if (!r.behind_failure.empty())
            failures += format("- %s: %s\n", r.name.c_str(), r.behind_failure.c_str());
    }
    if (!failures.empty()) text += "\nTLS behind, not carried:\n\n" + failures;
    const Relay* proxy = find_relay(relays, "qel");
    const Relay* haproxy = find_relay(relays, "haproxy");
    if (proxy == nullptr || haproxy == nullptr) return text;
    text += "\n| target | qel | compared with | which | qel ÷ it | verdict |\n";
    text += "|---|---:|---:|---|---:|---|\n";
    text +=
        offers(*proxy, PATH_TLS_OUT) && proxy->behind_failure.empty()
            ? target_row("TLS behind: handshakes/s", behind_rate(*proxy), behind_rate(*haproxy),
                         "haproxy", true, 1.0, 0)
            : failed_target_row("TLS behind: handshakes/s", behind_rate(*haproxy), "haproxy", 0);
    // A second comparison, added only if nginx ran and offers TLS out. It is held to a factor of
    // 0.8 where haproxy's row has 1.0.
    const Relay* nginx = find_relay(relays, "nginx");
    if (nginx != nullptr && nginx->available && offers(*nginx, PATH_TLS_OUT))
        text +=
            offers(*proxy, PATH_TLS_OUT) && proxy->behind_failure.empty()
                ? target_row("TLS behind: handshakes/s", behind_rate(*proxy), behind_rate(*nginx),
                             "nginx", true, 0.8, 0)
                : failed_target_row("TLS behind: handshakes/s", behind_rate(*nginx), "nginx", 0);
    return text;
}
