// SPDX-License-Identifier: MIT
// Load generator: starts the echo upstream and every relay on loopback, runs the
// same workloads through each in interleaved rounds, and writes a markdown table,
// the latency distribution data and a gnuplot script for the chart. The TLS
// workloads use the test certificates of <output dir>/tls (bench/make-test-certs.sh).
//
// usage: qel-loadgen <qel binary> <echo binary> <reference relay binary> <output dir>
// Environment: BENCH_ROUNDS (3), BENCH_BULK_MB (128), BENCH_LINES (20000), BENCH_MANY_LINKS
// (1000), BENCH_CYCLE_LINKS (9000), BENCH_CPU (unset: relays run wherever the scheduler puts
// them), BENCH_ONLY (unset: every workload; else a comma-separated list, see chosen()),
// BENCH_QEL_LINES (config lines added to qel's, "\n" between them).
// Each workload family is a file of its own (plain, TLS, floods, upgrade, declared in
// workloads.h) over the shared harness (harness.h).
#include "harness.h"
#include "workloads.h"

// What BENCH_LINES and BENCH_BULK_MB ask for, read once at the start.
static int line_count = 20000;
static long long bulk_bytes = 128LL * 1000 * 1000;

static bool round_trips(Relay* relay) { return run_round_trips(relay, line_count); }
// A relay that could not carry it once is not loaded with it again.
static bool many_links_while_carried(Relay* relay) {
    return !relay->many_failure.empty() || run_many_links(relay);
}
static bool bulk_up(Relay* relay) { return run_upload(relay, bulk_bytes); }
static bool bulk_down(Relay* relay) { return run_download(relay, bulk_bytes); }
static bool tls_in_round_trips(Relay* relay) {
    return run_tls_round_trips(relay, PATH_TLS_IN, line_count);
}
static bool tls_out_round_trips(Relay* relay) {
    return run_tls_round_trips(relay, PATH_TLS_OUT, line_count);
}
static bool tls_in_busy_links(Relay* relay) { return run_tls_busy_links(relay, PATH_TLS_IN); }
static bool tls_out_busy_links(Relay* relay) { return run_tls_busy_links(relay, PATH_TLS_OUT); }

// The workloads of every round, in their order, by the names BENCH_ONLY takes.
struct RoundWorkload {
    const char* key;
    const char* what;
    bool (*run)(Relay* relay);
};

static const RoundWorkload round_workloads[] = {
    {"round-trips", "round trips", round_trips},
    {"30-links", "30 links", run_busy_links},
    {"many-links", "many links", many_links_while_carried},
    {"bulk-up", "bulk up", bulk_up},
    {"bulk-down", "bulk down", bulk_down},
    {"setup", "setup", run_setup},
    {"tls-in-round-trips", "TLS in round trips", tls_in_round_trips},
    {"tls-out-round-trips", "TLS out round trips", tls_out_round_trips},
    {"tls-in-30-links", "TLS in 30 links", tls_in_busy_links},
    {"tls-out-30-links", "TLS out 30 links", tls_out_busy_links},
    {"handshakes", "TLS handshakes", run_handshakes},
    {"link-cycles", "link cycles", run_cycles},
    {"upgrade", "upgrade", run_upgrade},
    {"cap-setup", "negotiated set-up", run_cap_setup},
    {"tls-behind", "TLS behind", run_tls_behind},
    {"handshake-flood", "half-done handshakes", run_handshake_flood},
    {"handshakes-in-flight", "a plain link under handshakes in flight", run_handshake_storm},
    {"hello-burst", "a plain link under a burst of ClientHellos", run_hello_burst},
    {"small-window", "reader with a 4 KiB window", run_small_window},
};

// ---- the run

static void note_failure(Relay* relay, const char* workload) {
    fprintf(stderr, "%s: %s failed\n", relay->name.c_str(), workload);
}

static int environment_number(const char* name, int fallback) {
    const char* text = getenv(name);
    return text != nullptr && atoi(text) > 0 ? atoi(text) : fallback;
}

// Connections the proxy holds in the cycles workload: both sides of every held link,
// with room for the cycles, the probe and links of other workloads closing meanwhile.
static int cycle_connection_limit(int links) { return 2 * links + 256; }

// Raised before any child starts, so that the relays and the upstream inherit it: with
// every link of the many-link workload open, a relay holds two sockets per link and
// the upstream and this program one each. When even the hard limit is too low for
// the cycles' held links, they are cut to what fits. Returns the limit in force.
static long raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    int most = std::max(connection_limit(), cycle_connection_limit(cycle_links));
    rlim_t wanted = static_cast<rlim_t>(2 * most + 1024);
    if (limit.rlim_cur < wanted) {
        rlimit raised = {wanted, limit.rlim_max < wanted ? wanted : limit.rlim_max};
        // Past the hard limit only as root; else up to the hard limit.
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {limit.rlim_max < wanted ? limit.rlim_max : wanted, limit.rlim_max};
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < static_cast<rlim_t>(connection_limit()))
        fprintf(stderr, "open-files limit %ld is below the %d descriptors %d links need\n",
                static_cast<long>(limit.rlim_cur), connection_limit(), many_links);
    // The proxy, with two sockets per link, is the first to run out.
    long fits = (static_cast<long>(limit.rlim_cur) - 256) / 2;
    if (fits < cycle_links) {
        cycle_links = fits > 0 ? static_cast<int>(fits) : 0;
        fprintf(stderr, "open-files limit %ld: the link cycles hold %d links, not %d\n",
                static_cast<long>(limit.rlim_cur), cycle_links, cycle_links_wanted);
    }
    return static_cast<long>(limit.rlim_cur);
}

// The upstream's own port as "direct", then every relay, started with its TLS lines
// where there are test certificates.
static std::vector<Relay> start_relays() {
    std::vector<Relay> relays(6);
    const char* names[] = {"direct", "qel", "reference", "socat", "haproxy", "nginx"};
    Starter starters[] = {nullptr,     start_qel,     start_reference,
                          start_socat, start_haproxy, start_nginx};
    for (size_t i = 0; i < relays.size(); ++i) {
        relays[i].name = names[i];
        relays[i].port = free_port();
        relays[i].start = starters[i];
    }
    relays[0].port = echo_port;
    relays[0].available = true;
    relays[0].tls_port = relays[0].tls_out_port = echo_tls_port;
    for (size_t i = 1; i < relays.size(); ++i)
        start_with_tls(&relays[i]);
    for (size_t i = 3; i < relays.size(); ++i)
        relays[i].is_peer = true;
    return relays;
}

// Memory first, on fresh processes: pools grown by the busy workload would hide
// what idle links cost.
static void run_memory_first(std::vector<Relay>& relays) {
    for (auto& relay : relays)
        if (chosen("memory") && relay.available && relay.group && !run_memory(&relay))
            note_failure(&relay, "memory");
    // TLS memory on fresh processes too: the thousand links just made have grown pools
    // that TLS links would otherwise take from unseen.
    for (auto& relay : relays) {
        if (!chosen("tls-memory") || relay.group == 0 || !offers(relay, PATH_TLS_IN)) continue;
        restart_relay(&relay);
        if (!run_tls_memory(&relay)) note_failure(&relay, "TLS memory");
    }
    usleep(300000);
}

static void run_rounds(std::vector<Relay>& relays, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        fprintf(stderr, "round %d of %d, load %s\n", round + 1, rounds,
                command_output("cut -d' ' -f1-3 /proc/loadavg").c_str());
        // Each workload visits every relay before the next starts, in an order that
        // turns from round to round.
        for (const RoundWorkload& workload : round_workloads) {
            if (!chosen(workload.key)) continue;
            for (size_t k = 0; k < relays.size(); ++k) {
                Relay* relay = &relays[(k + static_cast<size_t>(round)) % relays.size()];
                if (!relay->available) continue;
                if (!workload.run(relay)) note_failure(relay, workload.what);
                // Let links just closed be torn down before the next relay is measured.
                usleep(50000);
            }
        }
    }
}

// The machine, its load before and after, and what the run was asked for.
static std::string report_head(int rounds, long descriptor_limit, const std::string& load_before,
                               const std::string& load_after) {
    std::string head = "Machine: " + command_output("nproc") + " CPUs, " +
                       command_output("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed "
                                      "'s/^ //'") +
                       ", kernel " + command_output("uname -r") + "\n\n";
    head += "Load average (1, 5, 15 min) before: " + load_before.substr(0, 14) +
            ", after: " + load_after.substr(0, 14) + "\n\n";
    head += format("Rounds: %d; %d lines per round trip run; bulk %lld MB per direction; "
                   "%d set-ups per round; %d links of %d-byte lines driven by %d threads; "
                   "open-files limit %ld.\n\n",
                   rounds, line_count, bulk_bytes / 1000000, SETUP_COUNT, many_links,
                   MANY_LINE_SIZE, MANY_THREADS, descriptor_limit);
    const char* cpu = getenv("BENCH_CPU");
    head += cpu != nullptr && *cpu != '\0'
                ? "Every relay bound to CPU " + std::string(cpu) + ".\n\n"
                : std::string("Relays not bound to a CPU.\n\n");
    return head;
}

static std::string report_tables(const std::vector<Relay>& relays) {
    std::string tables = results_table(relays) + "\n" + targets_table(relays) +
                         cycles_table(relays) + upgrade_table(relays) + cap_table(relays);
    tables += format("\nTLS: \"in\" is TLS from the client to the relay's TLS port, the relay "
                     "plain to the upstream; \"out\" plain to the relay, TLS from it to the "
                     "upstream's TLS port. Handshakes: %d client processes for %.0f s, each "
                     "link a full handshake and one echoed line. Targets: at least haproxy's "
                     "figures.\n\n",
                     HANDSHAKE_CLIENTS, HANDSHAKE_MEASURE_S);
    tables += tls_results_table(relays) + "\n" + tls_targets_table(relays);
    return tables + behind_table(relays) + flood_table(relays) + storm_table(relays) +
           burst_table(relays);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <qel> <echo upstream> <reference relay> <output dir> [png]\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, on_run_limit);
    alarm(RUN_LIMIT_S);
    const int rounds = environment_number("BENCH_ROUNDS", 3);
    bulk_bytes = static_cast<long long>(environment_number("BENCH_BULK_MB", 128)) * 1000 * 1000;
    line_count = environment_number("BENCH_LINES", line_count);
    many_links = environment_number("BENCH_MANY_LINKS", MANY_LINKS);
    cycle_links = cycle_links_wanted = environment_number("BENCH_CYCLE_LINKS", CYCLE_LINKS);
    const long descriptor_limit = raise_descriptor_limit();
    std::string out_dir = argv[4];
    std::filesystem::create_directories(out_dir);
    std::string png = argc > 5 ? argv[5] : out_dir + "/latency-cdf.png";
    make_line(line, LINE_SIZE);
    make_line(many_line, MANY_LINE_SIZE);

    char pattern[] = "/tmp/qel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    temp_dir = pattern;
    std::string load_before = command_output("cat /proc/loadavg");

    qel_binary = argv[1];
    reference_binary = argv[3];
    tls_missing = take_tls_files(out_dir + "/tls");
    if (!start_echo(argv[2])) {
        fprintf(stderr, "the echo upstream did not start\n");
        end_children();
        return 1;
    }
    if (!tls_missing.empty()) fprintf(stderr, "no TLS workloads: %s\n", tls_missing.c_str());

    std::vector<Relay> relays = start_relays();
    run_memory_first(relays);
    run_rounds(relays, rounds);
    std::string load_after = command_output("cat /proc/loadavg");
    end_children();

    std::string report =
        report_head(rounds, descriptor_limit, load_before, load_after) + report_tables(relays);
    write_file(out_dir + "/results.md", report);
    write_chart_data(relays, out_dir, png);
    fputs(report.c_str(), stdout);
    std::filesystem::remove_all(temp_dir);
    return 0;
}
