// SPDX-License-Identifier: MIT
// An upgrade in place under load, the proxy alone; and its table.
#include "harness.h"
#include "workloads.h"

// ---- workload 7: an upgrade in place under load (the proxy alone)

constexpr double UPGRADE_WARMUP_S = 0.3; // load before the signal

constexpr double UPGRADE_WAIT_S = 30; // for the log line: each of the two checks may take 10 s

constexpr double UPGRADE_AFTER_S = 0.5; // load after the new image says it is up

constexpr double UPGRADE_DRAIN_S = 2; // for the lines still in flight at the end

// Also the resolution of the measured upgrade time, which can come out about one poll late. Over
// UPGRADE_WAIT_S it makes 30 s / 2 ms = 15000 polls.
constexpr int UPGRADE_LOG_POLL_US = 2000;

constexpr double UPGRADE_CHECK_LIMIT_S = 30; // for every idle link's echo after

// A loaded link: one numbered line in flight, compared byte for byte when it comes back.
struct UpgradeLink {
    // Borrowed from the vector of sockets in run_upgrade, which must neither grow nor go away
    // while the workers run.
    const Socket* link = nullptr;
    int index = 0;
    long long sequence = 0;
    int received = 0;
    // True from the sending of a line until its last byte is back. A link still waiting at the end
    // has lost something and is not counted as kept.
    bool waiting = false;
    bool closed = false;
    char sent[LINE_SIZE];
    char got[LINE_SIZE];
    Clock::time_point last_echo;
    double max_gap_ms = 0;
    long long bad_bytes = 0;
};

// The links of one worker thread. Each link is in exactly one share, so its fields need no lock;
// stop is the only thing the threads have in common while they run.
struct UpgradeShare {
    std::vector<UpgradeLink*> links;
    const std::atomic<bool>* stop = nullptr;
    Clock::time_point limit;
};

// The link's number and the line's, so that a lost, doubled or reordered byte shows.
static void number_line(char* text, int size, int link, long long sequence) {
    make_line(text, size);
    char head[64];
    int length = snprintf(head, sizeof head, "PRIVMSG #bench :%d %lld ", link, sequence);
    memcpy(text, head, static_cast<size_t>(std::min(length, size - 2)));
}

static void send_numbered(UpgradeLink* link) {
    number_line(link->sent, LINE_SIZE, link->index, link->sequence++);
    link->received = 0;
    link->waiting = true;
    // waiting stays true when the send fails, so the final count in drive_upgrade charges the
    // whole line as lost.
    if (!link_send(*link->link, link->sent, LINE_SIZE)) link->closed = true;
}

static double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count() * 1000;
}

// Reads one ready link: a complete echo is compared, timed, and answered with the next
// line unless the load is draining. Bytes that come while none is awaited count as bad.
static void take_echo(UpgradeLink* link, bool draining) {
    char scratch[LINE_SIZE];
    char* into = link->waiting ? link->got + link->received : scratch;
    // Never more than the rest of the current line, so got cannot overflow. Surplus bytes stay in
    // the socket and spoil the comparison of the next echo, or land in scratch if no line is
    // awaited.
    size_t room = link->waiting ? static_cast<size_t>(LINE_SIZE - link->received) : sizeof scratch;
    ssize_t got = link_recv(*link->link, into, room);
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
        link->closed = true;
        return;
    }
    if (!link->waiting) {
        link->bad_bytes += got;
        return;
    }
    link->received += static_cast<int>(got);
    if (link->received < LINE_SIZE) return;
    auto now = Clock::now();
    // A single wrong byte charges the whole line, since a shift by one byte would make any finer
    // count meaningless.
    if (memcmp(link->got, link->sent, LINE_SIZE) != 0) link->bad_bytes += LINE_SIZE;
    link->max_gap_ms = std::max(link->max_gap_ms, ms_between(link->last_echo, now));
    link->last_echo = now;
    link->waiting = false;
    if (!draining) send_numbered(link);
}

static void drive_upgrade(UpgradeShare* share) {
    int poller = epoll_create1(0);
    for (UpgradeLink* link : share->links) {
        epoll_event event;
        event.events = EPOLLIN;
        event.data.ptr = link;
        epoll_ctl(poller, EPOLL_CTL_ADD, link->link->fd, &event);
        // The first gap is counted from here, so a link that never gets an echo still has a
        // starting point for its gap.
        link->last_echo = Clock::now();
        send_numbered(link);
    }
    bool draining = false;
    Clock::time_point drain_end = share->limit;
    epoll_event ready[64];
    while (Clock::now() < share->limit) {
        if (!draining && share->stop->load()) {
            draining = true;
            // The drain gets its own deadline, but never one past the limit set by run_upgrade.
            drain_end = std::min(share->limit, after(Clock::now(), UPGRADE_DRAIN_S));
        }
        bool awaited = false;
        for (const UpgradeLink* link : share->links)
            if (link->waiting && !link->closed) awaited = true;
        if (draining && (!awaited || Clock::now() >= drain_end)) break;
        // The 20 ms timeout lets the loop notice stop and the end of the drain even when no link
        // has anything to read. Epoll is level-triggered here, so one read per ready link is
        // enough: what is left is reported again.
        int count = epoll_wait(poller, ready, 64, 20);
        for (int i = 0; i < count; ++i) {
            auto* link = static_cast<UpgradeLink*>(ready[i].data.ptr);
            if (link->closed) continue;
            take_echo(link, draining);
            // A closed link would be reported ready at every wait. It is only taken off the
            // poller; its descriptor still belongs to the socket in run_upgrade.
            if (link->closed) epoll_ctl(poller, EPOLL_CTL_DEL, link->link->fd, nullptr);
        }
    }
    // A line never answered is lost, and its link's gap lasts to the end.
    auto now = Clock::now();
    for (UpgradeLink* link : share->links)
        if (link->waiting) {
            // Only the missing part is charged: a line that came back except for its last 10 bytes
            // adds 10.
            link->bad_bytes += LINE_SIZE - link->received;
            link->max_gap_ms = std::max(link->max_gap_ms, ms_between(link->last_echo, now));
        }
    close(poller);
}

// Reads the activity log from `offset` on until the new image's line or a refusal;
// empty when neither came within UPGRADE_WAIT_S.
static std::string wait_upgrade_line(const std::string& path, off_t offset) {
    // Kept across the polls, so a mark split between two reads is still found. The offset moves on
    // with each read, so no byte is added twice.
    std::string text;
    const int polls = static_cast<int>(UPGRADE_WAIT_S * 1e6 / UPGRADE_LOG_POLL_US);
    for (int i = 0; i < polls; ++i) {
        int file = open(path.c_str(), O_RDONLY);
        if (file >= 0) {
            char buffer[8192];
            ssize_t got;
            while ((got = pread(file, buffer, sizeof buffer, offset)) > 0) {
                text.append(buffer, static_cast<size_t>(got));
                offset += got;
            }
            close(file);
        }
        for (const char* mark : {"QEL upgraded", "Upgrade refused"}) {
            size_t at = text.find(mark);
            // The line counts only once its newline is there; until then the polling goes on, so a
            // half-written line is never returned.
            size_t feed = at == std::string::npos ? at : text.find('\n', at);
            if (feed != std::string::npos) return text.substr(at, feed - at);
        }
        usleep(UPGRADE_LOG_POLL_US);
    }
    return "";
}

static off_t file_size(const std::string& path) {
    struct stat info;
    // A log that does not exist yet counts as empty, and the search then starts at its first byte.
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// Each link not loaded echoes one numbered line after the upgrade; how many did.
static int check_idle_links(const std::vector<Socket>& links, int from) {
    // One deadline for all the links together. Those not reached in time are not counted, which
    // the caller sees as links not kept.
    auto limit = after(Clock::now(), UPGRADE_CHECK_LIMIT_S);
    int echoed = 0;
    for (size_t i = static_cast<size_t>(from); i < links.size() && Clock::now() < limit; ++i) {
        char sent[LINE_SIZE], got[LINE_SIZE];
        number_line(sent, LINE_SIZE, static_cast<int>(i), 1);
        if (link_send(links[i], sent, LINE_SIZE) && recv_exact(links[i], got, LINE_SIZE) &&
            memcmp(sent, got, LINE_SIZE) == 0)
            ++echoed;
    }
    return echoed;
}

// many_links links through a proxy of its own that logs to a file, BUSY_LINKS of them
// under the 30-link echo load, then SIGUSR2: the load runs on through the upgrade until
// the new image logs "QEL upgraded", and UPGRADE_AFTER_S after.
bool run_upgrade(Relay* relay) {
    // The relay passed in only says whether to run and receives the results. The process that is
    // upgraded is a separate one, started below with its own port, config and log.
    if (!relay->dialogue || !relay->upgrade_failure.empty()) return true;
    Relay proxy;
    proxy.name = "qel-upgrade";
    proxy.port = free_port();
    proxy.dialogue = true;
    std::string log = temp_dir + "/qel-upgrade-activity.log";
    std::string config = temp_dir + "/qel-upgrade.cfg";
    write_file(config, "D " + std::to_string(proxy.port) + " 0\nS benchpass\nP " + temp_dir +
                           "/qel-upgrade.pid\nL " + log + "\n");
    int echo_before = group_descriptors(echo_group);
    proxy.group = spawn(pinned({qel_binary, config}), temp_dir + "/qel-upgrade.log");
    std::string why;
    UpgradeRound round;
    round.links = many_links;
    if (proxy.group <= 0 || !wait_listening(proxy.port)) why = "the proxy did not start";
    {
        std::vector<Socket> links;
        if (why.empty()) why = open_many(proxy, many_links, &links);
        const int loaded_count = std::min(BUSY_LINKS, many_links);
        // Empty if the links could not be opened, so the loops below never index a socket that is
        // not there. It is sized once, because the shares keep pointers into it.
        std::vector<UpgradeLink> loaded(static_cast<size_t>(why.empty() ? loaded_count : 0));
        std::vector<UpgradeShare> shares(BUSY_THREADS);
        std::atomic<bool> stop{false};
        // A last resort for the workers should stop come late: 0.3 + 30 + 0.5 + 2 + 1 = 33.8 s
        // from here.
        auto limit = after(Clock::now(), UPGRADE_WARMUP_S + UPGRADE_WAIT_S + UPGRADE_AFTER_S +
                                             UPGRADE_DRAIN_S + 1);
        for (size_t i = 0; i < loaded.size(); ++i) {
            // Only the loaded links become non-blocking, for the epoll loop. The idle ones stay as
            // opened for the plain send and receive of check_idle_links.
            fcntl(links[i].fd, F_SETFL, fcntl(links[i].fd, F_GETFL) | O_NONBLOCK);
            loaded[i].link = &links[i];
            loaded[i].index = static_cast<int>(i);
            shares[i % shares.size()].links.push_back(&loaded[i]);
        }
        std::vector<std::thread> workers;
        if (why.empty())
            for (auto& share : shares) {
                share.stop = &stop;
                share.limit = limit;
                workers.emplace_back(drive_upgrade, &share);
            }
        if (why.empty()) {
            usleep(static_cast<useconds_t>(UPGRADE_WARMUP_S * 1e6));
            // Taken before the signal, so that only what is logged from here on can match.
            off_t offset = file_size(log);
            auto signalled = Clock::now();
            // A positive number addresses the one process with that id, not the whole group.
            kill(proxy.group, SIGUSR2);
            std::string said = wait_upgrade_line(log, offset);
            round.signal_ms = ms_between(signalled, Clock::now());
            if (said.rfind("QEL upgraded", 0) != 0)
                why = said.empty() ? "no \"QEL upgraded\" in the log within " +
                                         std::to_string(static_cast<int>(UPGRADE_WAIT_S)) + " s"
                                   : said;
            size_t colon = said.find(": ");
            if (why.empty() && colon != std::string::npos) round.said = said.substr(colon + 2);
            usleep(static_cast<useconds_t>(UPGRADE_AFTER_S * 1e6));
        }
        stop = true;
        // The joins must come before the counters are read and before the links are destroyed at
        // the end of the block, as the workers use both without a lock.
        for (auto& worker : workers)
            worker.join();
        for (const auto& link : loaded) {
            if (!link.closed && !link.waiting) ++round.kept;
            round.bad_bytes += link.bad_bytes;
            round.gaps_ms.push_back(link.max_gap_ms);
        }
        if (why.empty()) round.kept += check_idle_links(links, loaded_count);
    }
    stop_group(proxy.group);
    proxy.group = 0;
    wait_settled(proxy, 0, echo_before);
    // Missing links become the reason only if nothing failed earlier, as an earlier failure skips
    // the idle check and leaves the count low anyway.
    if (why.empty() && round.kept < round.links)
        why = std::to_string(round.kept) + " of " + std::to_string(round.links) + " links kept";
    // Stored for a failed round too, so the table shows how far it got. The failure string set
    // below then keeps later rounds from running.
    relay->upgrade_rounds.push_back(round);
    if (why.empty()) return true;
    relay->upgrade_failure = why;
    fprintf(stderr, "%s: upgrade: %s\n", relay->name.c_str(), why.c_str());
    return false;
}

// ---- the upgrade table

constexpr double UPGRADE_GAP_BOUND_MS = 100; // p99 of the links' longest gaps

std::string upgrade_table(const std::vector<Relay>& relays) {
    const Relay* proxy = find_relay(relays, "qel");
    if (proxy == nullptr || !chosen("upgrade")) return "";
    std::string text = format(
        "\nUpgrade (qel alone, a process of its own with an activity log): %d plain links, "
        "each with one line echoed, %d of them under the echo load (one numbered %d-byte line "
        "in flight on each, %d threads); after %.1f s of it SIGUSR2, the load running on until "
        "the log says \"QEL upgraded\" and %.1f s after; then every other link echoes one "
        "numbered line. Kept: links that still echo every line. Lost or reordered: bytes that "
        "came back other than sent, more than sent, or never. Gap: each loaded link's longest "
        "time between two echoes, median and p99 over the loaded links of every round.\n\n",
        many_links, std::min(BUSY_LINKS, many_links), LINE_SIZE, BUSY_THREADS, UPGRADE_WARMUP_S,
        UPGRADE_AFTER_S);
    if (proxy->upgrade_rounds.empty())
        return text + "Upgrade failed: " + proxy->upgrade_failure + "\n";
    text += "| round | links kept | bytes lost or reordered | signal to \"QEL upgraded\" ms | "
            "longest gap median ms | longest gap p99 ms | the new image's count |\n";
    text += "|---:|---:|---:|---:|---:|---:|---|\n";
    std::vector<double> gaps, signals;
    int fewest_kept = -1;
    long long bad = 0;
    for (size_t i = 0; i < proxy->upgrade_rounds.size(); ++i) {
        const UpgradeRound& round = proxy->upgrade_rounds[i];
        text += format("| %zu | %d of %d | %lld | %s | %s | %s | %s |\n", i + 1, round.kept,
                       round.links, round.bad_bytes, figure(round.signal_ms, 0).c_str(),
                       figure(median(round.gaps_ms), 1).c_str(),
                       figure(percentile(round.gaps_ms, 0.99), 1).c_str(),
                       round.said.empty() ? "-" : round.said.c_str());
        // The gaps of all rounds are pooled, so the overall p99 is taken over every loaded link
        // and is not a mean of the rounds' own values.
        gaps.insert(gaps.end(), round.gaps_ms.begin(), round.gaps_ms.end());
        signals.push_back(round.signal_ms);
        if (fewest_kept < 0 || round.kept < fewest_kept) fewest_kept = round.kept;
        bad += round.bad_bytes;
    }
    text += format("| all | %d of %d (fewest) | %lld | %s (median) | %s | %s | |\n", fewest_kept,
                   many_links, bad, figure(median(signals), 0).c_str(),
                   figure(median(gaps), 1).c_str(), figure(percentile(gaps, 0.99), 1).c_str());
    if (!proxy->upgrade_failure.empty())
        text += "\nUpgrade failed: " + proxy->upgrade_failure + "\n";
    bool all_ran = proxy->upgrade_failure.empty();
    double p99 = percentile(gaps, 0.99);
    text += "\n| target | qel | bound | verdict |\n|---|---:|---:|---|\n";
    text += format("| links kept | %d | = %d | %s |\n", fewest_kept, many_links,
                   all_ran && fewest_kept == many_links ? "met" : "MISSED");
    // This verdict is the only place where bad bytes count against the proxy: run_upgrade does not
    // fail a round for them. As with the other targets, a failed round means MISSED whatever the
    // number says.
    text += format("| bytes lost or reordered | %lld | = 0 | %s |\n", bad,
                   all_ran && bad == 0 ? "met" : "MISSED");
    // A negative p99 is refused as well, so a missing figure cannot pass as a very short gap.
    text += format("| longest gap per link, p99 ms | %s | <= %.0f | %s |\n", figure(p99, 1).c_str(),
                   UPGRADE_GAP_BOUND_MS,
                   all_ran && p99 >= 0 && p99 <= UPGRADE_GAP_BOUND_MS ? "met" : "MISSED");
    return text;
}
