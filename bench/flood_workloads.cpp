// SPDX-License-Identifier: MIT
// Handshake floods on the proxy's TLS port, the proxy alone: half-done handshakes and
// a plain link's round trips under handshakes in flight; and their tables.
#include "harness.h"
#include "workloads.h"

// ---- handshake floods on the proxy's TLS port, the proxy alone

// The proxy's bound on handshakes in flight (TLS_HANDSHAKES_IN_FLIGHT); loopback is
// exempt from the bound per address, so one wave from here is what it admits at once.
constexpr int FLOOD_WAVE = 1000;

constexpr int FLOOD_HANDSHAKES = 5000;

constexpr double FLOOD_WAVE_LIMIT_S = 8; // to make a wave and see it held: its deadline is 10 s

constexpr double FLOOD_SETTLE_S = 10; // after the last wave ends, RSS is read again

constexpr int STORM_HELD = 990; // half-done, with the clients below: about 1000

constexpr double STORM_WARMUP_S = 0.2;

constexpr double STORM_MEASURE_S = 3.0; // well within the held handshakes' deadline

constexpr int STORM_QUIET_TRIPS = 2000;

constexpr int STORM_MOST_TRIPS = 200000;

// The first bytes of a ClientHello's record: the handshake has begun, and waits.
static const char HELLO_START[] = "\x16\x03\x01";

static double group_rss_kib(pid_t group) { return group_kib(group, "status", "VmRSS: %lld kB"); }

// Connections on the TLS port, each sent the first bytes of a ClientHello; the reason
// when one cannot be made.
static std::string open_half_done(const Relay& relay, int count, std::vector<Socket>* held) {
    auto limit = after(Clock::now(), FLOOD_WAVE_LIMIT_S);
    std::string why;
    for (int i = 0; i < count; ++i) {
        if (Clock::now() >= limit)
            return format("%d of %d half-done handshakes made in %.0f s", i, count,
                          FLOOD_WAVE_LIMIT_S);
        held->push_back(connect_to(relay.tls_port, &why));
        if (held->back().fd < 0) return "the TLS port, " + why;
        if (!send_all(held->back().fd, HELLO_START, sizeof HELLO_START - 1))
            return failure("sending the first bytes of a ClientHello");
    }
    return "";
}

// Those the proxy has not closed: no end of stream, no error.
static int still_open(const std::vector<Socket>& held) {
    int open = 0;
    for (const Socket& socket : held) {
        pollfd entry = {socket.fd, POLLIN, 0};
        if (poll(&entry, 1, 0) == 0) ++open;
    }
    return open;
}

// Waits (bounded) until the relay holds at least `descriptors`.
static void wait_descriptors(const Relay& relay, int descriptors, double limit_s) {
    auto limit = after(Clock::now(), limit_s);
    while (Clock::now() < limit && group_descriptors(relay.group) < descriptors)
        usleep(20000);
}

// On a fresh proxy with one TLS link made and closed: RSS before, while each wave of
// FLOOD_WAVE is held, and FLOOD_SETTLE_S after the last has gone.
bool run_handshake_flood(Relay* relay) {
    if (!relay->dialogue || !offers(*relay, PATH_TLS_IN) || !relay->flood_failure.empty())
        return true;
    restart_relay(relay);
    std::string why;
    if (!offers(*relay, PATH_TLS_IN)) why = "the proxy did not start again with TLS";
    if (why.empty()) {
        Socket warm = open_link(*relay, "MODE ECHO", &why, PATH_TLS_IN);
        if (warm.fd >= 0 && !round_trip(warm)) why = failure("the first echo");
    }
    double before = -1, peak = -1;
    int fewest_held = -1;
    if (why.empty()) {
        usleep(300000);
        before = peak = group_rss_kib(relay->group);
    }
    int base = why.empty() ? group_descriptors(relay->group) : 0;
    for (int made = 0; why.empty() && made < FLOOD_HANDSHAKES; made += FLOOD_WAVE) {
        std::vector<Socket> wave;
        why = open_half_done(*relay, std::min(FLOOD_WAVE, FLOOD_HANDSHAKES - made), &wave);
        if (!why.empty()) break;
        wait_descriptors(*relay, base + static_cast<int>(wave.size()), 2);
        peak = std::max(peak, group_rss_kib(relay->group));
        int held = still_open(wave);
        if (fewest_held < 0 || held < fewest_held) fewest_held = held;
        wave.clear();
        // The next wave would find the bound still taken.
        auto limit = after(Clock::now(), FLOOD_WAVE_LIMIT_S);
        while (Clock::now() < limit && group_descriptors(relay->group) > base)
            usleep(20000);
    }
    if (why.empty()) {
        usleep(static_cast<useconds_t>(FLOOD_SETTLE_S * 1e6));
        relay->flood_rss_before.push_back(before);
        relay->flood_rss_peak.push_back(peak);
        relay->flood_rss_after.push_back(group_rss_kib(relay->group));
        relay->flood_held.push_back(fewest_held);
        return true;
    }
    relay->flood_failure = why;
    fprintf(stderr, "%s: half-done handshakes: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// Round trips on the link until `count` or `end`; the reason when one fails.
static std::string timed_round_trips(const Socket& link, int count, Clock::time_point end,
                                     std::vector<double>* rtt_us) {
    for (int i = 0; i < count && Clock::now() < end; ++i) {
        auto start = Clock::now();
        if (!round_trip(link)) return failure("a round trip");
        rtt_us->push_back(seconds_since(start) * 1e6);
    }
    return "";
}

// A link in MODE ECHO, warmed up by 200 round trips, then STORM_QUIET_TRIPS of them
// timed while all is quiet; the reason when one fails.
static std::string quiet_link(const Relay& relay, Socket* link, std::vector<double>* quiet_us) {
    std::string why;
    *link = open_link(relay, "MODE ECHO", &why);
    for (int i = 0; link->fd >= 0 && why.empty() && i < 200; ++i)
        if (!round_trip(*link)) why = failure("the first round trips");
    if (why.empty())
        why = timed_round_trips(*link, STORM_QUIET_TRIPS, after(Clock::now(), 30), quiet_us);
    return why;
}

// A plain link's round trips, quiet, then with STORM_HELD half-done handshakes held and
// HANDSHAKE_CLIENTS processes making full ones on the TLS port again and again.
bool run_handshake_storm(Relay* relay) {
    if (!relay->dialogue || !offers(*relay, PATH_TLS_IN) || !relay->storm_failure.empty())
        return true;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    relay->storm_quiet_us.emplace_back();
    relay->storm_loaded_us.emplace_back();
    {
        Socket link;
        why = quiet_link(*relay, &link, &relay->storm_quiet_us.back());
        std::vector<Socket> held;
        if (why.empty()) why = open_half_done(*relay, STORM_HELD, &held);
        if (why.empty()) {
            // Forked with copies of the held sockets: they go with the clients, below.
            std::vector<HandshakeClient> clients(HANDSHAKE_CLIENTS);
            std::vector<pid_t> pids(clients.size(), -1);
            std::vector<int> pipes(clients.size(), -1);
            auto measure_from = after(Clock::now(), STORM_WARMUP_S);
            auto end = after(measure_from, STORM_MEASURE_S);
            for (size_t i = 0; i < clients.size(); ++i) {
                clients[i].relay = relay;
                clients[i].measure_from = measure_from;
                clients[i].end = end;
                pipes[i] = start_handshake_client(&clients[i], &pids[i]);
            }
            while (Clock::now() < measure_from)
                usleep(1000);
            why = timed_round_trips(link, STORM_MOST_TRIPS, end, &relay->storm_loaded_us.back());
            relay->storm_held.push_back(still_open(held));
            auto limit = after(end, 4.0 * IO_TIMEOUT_S);
            long long count = 0;
            for (size_t i = 0; i < clients.size(); ++i) {
                if (pipes[i] < 0)
                    clients[i].why = "a handshake client did not start";
                else
                    collect_handshake_client(&clients[i], pids[i], pipes[i], limit);
                count += clients[i].count;
                if (relay->storm_note.empty() && !clients[i].why.empty())
                    relay->storm_note = "a handshake client stopped early: " + clients[i].why;
            }
            relay->storm_handshake_rate.push_back(static_cast<double>(count) / STORM_MEASURE_S);
        }
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) return true;
    relay->storm_failure = why;
    fprintf(stderr, "%s: handshakes in flight: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// A burst of whole ClientHellos on the TLS port, never finished: each costs the proxy
// its part of the handshake (a signature among it), none costs the sender any.
constexpr int BURST_HELLOS = 1000;

constexpr double BURST_MEASURE_S = 0.2; // after the last is sent

constexpr double BURST_LIMIT_S = 8.0; // for the burst: the handshakes' deadline is 10 s

// One ClientHello as a client of the generator's would send it first.
static std::string client_hello() {
    SSL* session = SSL_new(tls_client);
    if (session == nullptr) return "";
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(session, in, out);
    SSL_set_connect_state(session);
    SSL_do_handshake(session);
    char* bytes = nullptr;
    long length = BIO_get_mem_data(out, &bytes);
    std::string hello(bytes != nullptr ? bytes : "", length > 0 ? static_cast<size_t>(length) : 0);
    SSL_free(session);
    return hello;
}

// A plain link's round trips, quiet, then while BURST_HELLOS connections to the TLS
// port each send a whole ClientHello at once and nothing more.
bool run_hello_burst(Relay* relay) {
    if (!relay->dialogue || !offers(*relay, PATH_TLS_IN) || !relay->burst_failure.empty())
        return true;
    int relay_before = group_descriptors(relay->group);
    int echo_before = group_descriptors(echo_group);
    std::string why;
    std::string hello = client_hello();
    if (hello.empty()) why = "no ClientHello made";
    relay->burst_quiet_us.emplace_back();
    relay->burst_loaded_us.emplace_back();
    {
        Socket link;
        if (why.empty()) why = quiet_link(*relay, &link, &relay->burst_quiet_us.back());
        std::vector<Socket> hellos;
        int sent = 0;
        if (why.empty()) {
            // The proxy takes a few dozen connections a turn: the burst lasts until the
            // last is sent, and the round trips go on BURST_MEASURE_S past it.
            auto limit = after(Clock::now(), BURST_LIMIT_S);
            std::atomic<bool> done{false};
            std::thread burst([&] {
                for (int i = 0; i < BURST_HELLOS && Clock::now() < limit; ++i) {
                    hellos.push_back(connect_to(relay->tls_port));
                    if (hellos.back().fd >= 0 &&
                        send_all(hellos.back().fd, hello.data(), hello.size()))
                        ++sent;
                }
                done = true;
            });
            while (why.empty() && !done && Clock::now() < limit)
                why = timed_round_trips(link, 1, limit, &relay->burst_loaded_us.back());
            if (why.empty())
                why =
                    timed_round_trips(link, STORM_MOST_TRIPS, after(Clock::now(), BURST_MEASURE_S),
                                      &relay->burst_loaded_us.back());
            burst.join();
        }
        relay->burst_sent.push_back(sent);
    }
    wait_settled(*relay, relay_before, echo_before);
    if (why.empty()) return true;
    relay->burst_failure = why;
    fprintf(stderr, "%s: ClientHello burst: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- the tables of the handshake floods

constexpr double FLOOD_RSS_BOUND = 2.0; // RSS after ÷ before

std::string flood_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("handshake-flood")) return "";
    std::string text = format(
        "\nHalf-done handshakes (qel alone, a fresh process each round with one TLS link made "
        "and closed): %d connections to the TLS port from 127.0.0.1, each sent the first 3 "
        "bytes of a ClientHello and held, in waves of %d (the proxy's bound on handshakes in "
        "flight; loopback is exempt from the bound per address), each wave closed and gone "
        "before the next; the proxy's RSS (VmRSS) before, at the peak (read while each wave "
        "is held) and %.0f s after the last wave has gone.\n\n",
        FLOOD_HANDSHAKES, FLOOD_WAVE, FLOOD_SETTLE_S);
    if (proxy->flood_rss_before.empty())
        return text + "Half-done handshakes failed: " + proxy->flood_failure + "\n";
    text +=
        "| round | RSS before KiB | RSS at the peak KiB | RSS 10 s after KiB | after ÷ before | "
        "held at once, fewest of a wave |\n|---:|---:|---:|---:|---:|---:|\n";
    double worst = -1;
    for (size_t i = 0; i < proxy->flood_rss_before.size(); ++i) {
        double before = proxy->flood_rss_before[i], later = proxy->flood_rss_after[i];
        double ratio = before > 0 ? later / before : -1;
        worst = std::max(worst, ratio);
        text += format("| %zu | %.0f | %.0f | %.0f | %s | %d of %d |\n", i + 1, before,
                       proxy->flood_rss_peak[i], later, figure(ratio, 2).c_str(),
                       proxy->flood_held[i], FLOOD_WAVE);
    }
    if (!proxy->flood_failure.empty())
        text += "\nHalf-done handshakes failed: " + proxy->flood_failure + "\n";
    bool met = proxy->flood_failure.empty() && worst >= 0 && worst <= FLOOD_RSS_BOUND;
    text += "\n| target | qel | bound | verdict |\n|---|---:|---:|---|\n";
    text += format("| RSS 10 s after ÷ before, worst round | %s | <= %.2f | %s |\n",
                   figure(worst, 2).c_str(), FLOOD_RSS_BOUND, met ? "met" : "MISSED");
    return text;
}

std::string storm_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("handshakes-in-flight")) return "";
    std::string text = format(
        "\nHandshakes in flight (qel alone): a plain link's round trip of one %d-byte line, %d "
        "times quiet, then for %.0f s with %d half-done handshakes held on the TLS port and %d "
        "client processes making full ones (each with the dialogue and one echoed line) one "
        "after another: about %d in flight.\n\n",
        LINE_SIZE, STORM_QUIET_TRIPS, STORM_MEASURE_S, STORM_HELD, HANDSHAKE_CLIENTS,
        STORM_HELD + HANDSHAKE_CLIENTS);
    if (!proxy->storm_failure.empty())
        text += "Handshakes in flight failed: " + proxy->storm_failure + "\n\n";
    if (!proxy->storm_note.empty()) text += proxy->storm_note + "\n\n";
    text += "| round | quiet p50 µs | quiet p99 µs | under handshakes p50 µs | under handshakes "
            "p99 µs | under handshakes max µs | round trips under them | half-done still held "
            "at the end | full handshakes made | full handshakes/s |\n"
            "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::vector<double> quiet, loaded;
    for (size_t i = 0; i < proxy->storm_loaded_us.size(); ++i) {
        const std::vector<double>& calm = proxy->storm_quiet_us[i];
        const std::vector<double>& busy = proxy->storm_loaded_us[i];
        quiet.insert(quiet.end(), calm.begin(), calm.end());
        loaded.insert(loaded.end(), busy.begin(), busy.end());
        bool whole = i < proxy->storm_held.size();
        text += format("| %zu | %s | %s | %s | %s | %s | %zu | %s | %s | %s |\n", i + 1,
                       figure(median(calm), 1).c_str(), figure(percentile(calm, 0.99), 1).c_str(),
                       figure(median(busy), 1).c_str(), figure(percentile(busy, 0.99), 1).c_str(),
                       figure(percentile(busy, 1.0), 1).c_str(), busy.size(),
                       whole ? format("%d of %d", proxy->storm_held[i], STORM_HELD).c_str() : "-",
                       whole ? figure(proxy->storm_handshake_rate[i] * STORM_MEASURE_S, 0).c_str()
                             : "-",
                       whole ? figure(proxy->storm_handshake_rate[i], 0).c_str() : "-");
    }
    text += format("| all | %s | %s | %s | %s | %s | %zu | | | %s (median) |\n",
                   figure(median(quiet), 1).c_str(), figure(percentile(quiet, 0.99), 1).c_str(),
                   figure(median(loaded), 1).c_str(), figure(percentile(loaded, 0.99), 1).c_str(),
                   figure(percentile(loaded, 1.0), 1).c_str(), loaded.size(),
                   figure(median(proxy->storm_handshake_rate), 0).c_str());
    return text;
}

constexpr double BURST_P99_GOAL_MS = 5.0;

std::string burst_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("hello-burst")) return "";
    std::string text = format(
        "\nA burst of ClientHellos (qel alone): a plain link's round trip of one %d-byte line, "
        "%d times quiet, then while %d connections to the TLS port each send one whole "
        "ClientHello as fast as the proxy takes them, and never finish, and %.1f s after: "
        "from loopback (which the per-/64 bound exempts: it stands for 100 /64s of 10). Goal: "
        "p99 under the burst at most %.0f ms.\n\n",
        LINE_SIZE, STORM_QUIET_TRIPS, BURST_HELLOS, BURST_MEASURE_S, BURST_P99_GOAL_MS);
    if (!proxy->burst_failure.empty())
        text += "The ClientHello burst failed: " + proxy->burst_failure + "\n\n";
    text += "| round | quiet p50 µs | quiet p99 µs | under the burst p50 µs | under the burst p99 "
            "µs | under the burst max µs | ClientHellos sent |\n"
            "|---:|---:|---:|---:|---:|---:|---:|\n";
    std::vector<double> quiet, loaded;
    for (size_t i = 0; i < proxy->burst_loaded_us.size(); ++i) {
        const std::vector<double>& calm = proxy->burst_quiet_us[i];
        const std::vector<double>& busy = proxy->burst_loaded_us[i];
        quiet.insert(quiet.end(), calm.begin(), calm.end());
        loaded.insert(loaded.end(), busy.begin(), busy.end());
        text += format(
            "| %zu | %s | %s | %s | %s | %s | %s |\n", i + 1, figure(median(calm), 1).c_str(),
            figure(percentile(calm, 0.99), 1).c_str(), figure(median(busy), 1).c_str(),
            figure(percentile(busy, 0.99), 1).c_str(), figure(percentile(busy, 1.0), 1).c_str(),
            i < proxy->burst_sent.size() ? format("%d", proxy->burst_sent[i]).c_str() : "-");
    }
    double p99 = loaded.empty() ? -1 : percentile(loaded, 0.99) / 1000;
    text += format("| all | %s | %s | %s | %s | %s | |\n\n", figure(median(quiet), 1).c_str(),
                   figure(percentile(quiet, 0.99), 1).c_str(), figure(median(loaded), 1).c_str(),
                   figure(percentile(loaded, 0.99), 1).c_str(),
                   figure(percentile(loaded, 1.0), 1).c_str());
    text += p99 < 0 ? "Under the burst p99: n/a\n"
                    : format("Under the burst p99: %.2f ms, %s: <= %.0f ms\n", p99,
                             p99 <= BURST_P99_GOAL_MS ? "met" : "MISSED", BURST_P99_GOAL_MS);
    return text;
}
