// SPDX-License-Identifier: MIT
#include "harness.h"

// ---- children: each relay runs in its own process group, ended by that group's id

static std::vector<pid_t> child_groups;

// Each group gets SIGTERM, then up to 50 rounds of 20 ms, about one second, to go by itself; what
// is left gets SIGKILL. The list is cleared at the end, so a second call finds nothing to signal.
void end_children() {
    for (pid_t group : child_groups)
        kill(-group, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        bool any = false;
        // Signal 0 delivers nothing and only tells whether the group still has a process in it.
        for (pid_t group : child_groups)
            if (kill(-group, 0) == 0) any = true;
        // An ended child stays in its group until it is reaped, so without this the probe above
        // would go on finding it and the loop would run its full second.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!any) break;
        usleep(20000);
    }
    for (pid_t group : child_groups)
        kill(-group, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    child_groups.clear();
}

// Runs as a signal handler, hence the plain write and _exit: stdio and exit handlers might be
// entered while the interrupted code is in the middle of them. It gives no grace time, unlike
// end_children, and ends with status 3.
void on_run_limit(int) {
    for (pid_t group : child_groups)
        kill(-group, SIGKILL);
    static const char text[] = "load generator: run limit reached\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(3);
}

// Returns the child's pid, which is also its group id, or -1 when the fork fails. A program that
// cannot be executed still yields a pid, as the child only ends with 127 later; start_relay and
// start_echo therefore judge success by the listening port.
pid_t spawn(const std::vector<std::string>& args, const std::string& log_path) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Done here and again in the parent, so that the group exists whichever of the two runs
        // first: the program never starts outside its group, and the parent can signal the group
        // as soon as spawn returns.
        setpgid(0, 0);
        // O_TRUNC empties the log at each start, so whoever needs the reason of a failed start
        // must read it before starting the same relay again. If the log does not open, the child
        // keeps the generator's own output.
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
            close(log);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which stay alive in the child until execvp
        // replaces it; execvp needs the closing null pointer.
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // When the child has already executed its program this call fails, which does no harm, since
    // the child made the group itself before that.
    setpgid(pid, pid);
    child_groups.push_back(pid);
    return pid;
}

// ---- sockets

unsigned free_port() {
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it
    // was. A failed bind gives 0, the value that elsewhere means there is no such port.
    Socket probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    if (bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return 0;
    socklen_t length = sizeof address;
    getsockname(probe.fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Turns errno into a readable reason, so it has to be called right after the step that failed. For
// example, a refused connection at step "connect" becomes "connect: " and the system's text for
// ECONNREFUSED.
std::string failure(const char* step) {
    // Copied first, because building the strings below may change errno.
    int code = errno;
    std::string cause;
    // Zero is this code's own sign for an orderly close: the receiving functions set errno to 0
    // when a read returns 0, which by itself leaves errno untouched.
    if (code == 0)
        cause = "closed by the relay";
    else if (code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS)
        cause = "no answer within " + std::to_string(IO_TIMEOUT_S) + " s";
    else if (code == EPROTO && !tls_last_error().empty())
        cause = "TLS: " + tls_last_error();
    else
        cause = std::generic_category().message(code);
    return std::string(step) + ": " + cause;
}

static void note_why(std::string* why, const char* step) {
    if (why != nullptr) *why = failure(step);
}

// Tries up to CONNECT_TRIES times with 50 ms between tries, each on a new socket. On failure the
// result has a negative fd and why holds the reason of the last try; on success why is emptied, so
// no reason of an earlier try remains.
Socket connect_to(unsigned port, std::string* why) {
    for (int attempt = 0; attempt < CONNECT_TRIES; ++attempt) {
        if (attempt > 0) usleep(50000);
        Socket link(socket(AF_INET, SOCK_STREAM, 0));
        if (link.fd < 0) {
            // A socket that cannot be created ends the attempts at once; only a failed connect is
            // tried again.
            note_why(why, "socket");
            return link;
        }
        // Set before the connect, so that the send limit bounds the connect as well as later
        // writes. These limits keep a relay that stays silent from blocking the generator for
        // good.
        timeval limit = {IO_TIMEOUT_S, 0};
        setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(link.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address = loopback(port);
        if (connect(link.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            note_why(why, "connect");
            continue;
        }
        // Without TCP_NODELAY a short line could be held back until earlier data is acknowledged,
        // and that wait would show up in the measured round trips.
        int on = 1;
        setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (why != nullptr) why->clear();
        return link;
    }
    return Socket();
}

// The one place that chooses between TLS and the bare socket for sending, as link_recv does for
// receiving; a null tls means a plain link. Code above these two need not know which kind it has.
bool link_send(const Socket& link, const char* bytes, size_t length) {
    return link.tls != nullptr ? tls_send_all(link.tls, bytes, length)
                               : send_all(link.fd, bytes, length);
}

// Callers read the result as that of recv: bytes received, 0 for a closed link, negative for an
// error with errno set.
ssize_t link_recv(const Socket& link, char* bytes, size_t length) {
    return link.tls != nullptr ? tls_recv_some(link.tls, bytes, length)
                               : recv(link.fd, bytes, length, 0);
}

bool send_text(const Socket& link, const std::string& text) {
    return link_send(link, text.data(), text.size());
}

// TCP may deliver the bytes in any number of pieces, so it reads on until the count is complete.
// It never asks for more than is missing, so bytes that follow stay for the next read. A length of
// 0 succeeds without reading.
bool recv_exact(const Socket& link, char* bytes, size_t length) {
    while (length > 0) {
        ssize_t got = link_recv(link, bytes, length);
        // Lets failure() tell a closed link from an error; otherwise it would report whatever
        // errno was left from before.
        if (got == 0) errno = 0;
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Waits for at least the given number of newlines and appends everything it read to text, which
// may be more than asked for: if 2 lines are wanted and one read brings 3, lines falls to -1 and
// the loop ends with all three in text.
bool recv_lines(const Socket& link, int lines, std::string* text) {
    char buffer[2048];
    while (lines > 0) {
        ssize_t got = link_recv(link, buffer, sizeof buffer);
        if (got == 0) errno = 0;
        if (got <= 0) return false;
        text->append(buffer, static_cast<size_t>(got));
        lines -= static_cast<int>(std::count(buffer, buffer + got, '\n'));
    }
    return true;
}

// Polls by connecting, on a new socket each time and with 20 ms between tries, so 50 tries wait
// for about a second. A true result means that something accepts on the port, not which program it
// is.
bool wait_listening(unsigned port, int tries) {
    for (int i = 0; i < tries; ++i) {
        sockaddr_in address = loopback(port);
        Socket probe(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        usleep(20000);
    }
    return false;
}

// ---- relays

unsigned echo_port = 0;

unsigned echo_tls_port = 0; // 0: the upstream speaks no TLS

unsigned echo_register_port = 0; // the upstream as a server that registers its clients

// Null until take_tls_files has made it; open_registered uses it for each link on which the
// generator speaks TLS.
SSL_CTX* tls_client = nullptr;

// A result of 0 means the relay has no such path; offers() relies on that. For qel the port for
// PATH_TLS_OUT is the plain one, as TLS to the server is asked for in the dialogue.
static unsigned path_port(const Relay& relay, Path path) {
    if (path == PATH_TLS_IN) return relay.tls_port;
    if (path == PATH_TLS_OUT) return relay.tls_out_port;
    return relay.port;
}

// Whether the generator itself speaks TLS on the path.
static bool client_speaks_tls(const Relay& relay, Path path) {
    // With group 0 there is no relay process that could take up TLS towards the upstream, so on
    // PATH_TLS_OUT the generator has to do it itself.
    return path == PATH_TLS_IN || (path == PATH_TLS_OUT && relay.group == 0);
}

// Reads the proxy's notices after CONN up to the one that tells how it went, which may
// come after others (a connect over TLS may tell more). False when the link failed.
static bool recv_verdict(const Socket& link, std::string* verdict) {
    std::string text;
    // The limit keeps a proxy that sends notice after notice without an outcome from holding the
    // generator here. All complete lines of one read are looked at, even if they pass the eighth.
    for (int lines = 0; lines < 8;) {
        if (!recv_lines(link, 1, &text)) return false;
        size_t feed;
        // One read may bring several notices or end inside one; complete lines are cut off the
        // front, and an unfinished rest stays in text for the next read to add to.
        while ((feed = text.find('\n')) != std::string::npos) {
            std::string notice = text.substr(0, feed);
            text.erase(0, feed + 1);
            ++lines;
            // The spelling is matched to the letter, here and again in open_registered; the two
            // must stay alike, or a good link would be taken for a refused one.
            if (notice.find("Suceeded connection") != std::string::npos ||
                notice.find("Failed Connection") != std::string::npos) {
                *verdict = notice;
                return true;
            }
        }
    }
    *verdict = "no outcome in its first 8 notices";
    return true;
}

// Brings a link to the point where the upstream sees a client: connect, TLS if the generator
// speaks it, then the registration. A relay with a dialogue is first asked to connect with CONN.
// On failure the result has a negative fd and why, if given, tells the step.
Socket open_registered(const Relay& relay, std::string* why, Path path) {
    Socket link = connect_to(path_port(relay, path), why);
    if (link.fd < 0) {
        if (why != nullptr && path == PATH_TLS_IN) *why = "the TLS port, " + *why;
        return link;
    }
    if (client_speaks_tls(relay, path)) {
        // The handshake comes before any text, since on this path the first bytes have to be those
        // of TLS.
        link.tls = tls_client_session(tls_client, link.fd);
        if (link.tls == nullptr) {
            note_why(why, "the TLS handshake");
            return Socket();
        }
    }
    // A relay without a dialogue passes bytes on unchanged, so the registration goes straight to
    // the upstream and no reply is awaited here.
    if (!relay.dialogue) {
        if (send_text(link, UPSTREAM_REGISTRATION)) return link;
        note_why(why, "sending NICK and USER");
        return Socket();
    }
    std::string reply;
    // The two reply lines are awaited before CONN is sent, which also keeps them out of the
    // notices that recv_verdict examines.
    if (!send_text(link, NICK_USER) || !recv_lines(link, 2, &reply)) {
        note_why(why, "the reply to NICK and USER");
        return Socket();
    }
    // A plus before the port asks the proxy for TLS to the server.
    std::string conn = path == PATH_TLS_OUT ? "CONN 127.0.0.1 +" + std::to_string(echo_tls_port)
                                            : "CONN 127.0.0.1 " + std::to_string(echo_port);
    std::string verdict;
    if (!send_text(link, conn + "\r\n") || !recv_verdict(link, &verdict)) {
        note_why(why, "the reply to CONN");
        return Socket();
    }
    // Covers a refusal as well as the case of no outcome within the limit, since that verdict does
    // not contain the success text either.
    if (verdict.find("Suceeded connection") == std::string::npos) {
        if (why != nullptr) *why = "CONN refused: " + verdict;
        return Socket();
    }
    return link;
}

// BENCH_CAP_LINKS=1: the proxy's plain links are made by clients that negotiate, to
// the upstream that registers them, so that the server's bytes pass the filter of a
// negotiated link.
static bool cap_links() {
    const char* text = getenv("BENCH_CAP_LINKS");
    return text != nullptr && strcmp(text, "1") == 0;
}

// Opens a link ready for a workload: registered, and with the upstream told its mode. The mode
// line is the last thing sent, and no answer to it is awaited, so callers that need proof that the
// link works make a round trip next.
Socket open_link(const Relay& relay, const std::string& mode, std::string* why, Path path) {
    // Negotiation applies only to a plain path of a relay with a dialogue; the other relays and
    // the TLS paths keep the usual registration even when the variable is set.
    bool negotiates = relay.dialogue && path == PATH_PLAIN && cap_links();
    Socket link = negotiates ? open_welcomed(relay, true, why) : open_registered(relay, why, path);
    if (link.fd >= 0 && !send_text(link, mode + "\n")) {
        note_why(why, "sending MODE");
        return Socket();
    }
    return link;
}

char line[LINE_SIZE];

char many_line[MANY_LINE_SIZE];

// Builds a line of exactly size bytes without a terminating zero, so its length must travel with
// it. The head takes 16 bytes and the line end 2, so size must be at least 18; a size of 20 leaves
// two x between them.
void make_line(char* text, int size) {
    memset(text, 'x', static_cast<size_t>(size));
    const char head[] = "PRIVMSG #bench :";
    memcpy(text, head, sizeof head - 1);
    text[size - 2] = '\r';
    text[size - 1] = '\n';
}

// Sends one line and waits until as many bytes have come back. The echo is counted, not compared.
// The size may not exceed the larger of LINE_SIZE and MANY_LINE_SIZE, which is what the buffer
// holds.
bool round_trip(const Socket& link, const char* text, int size) {
    char echoed[MANY_LINE_SIZE > LINE_SIZE ? MANY_LINE_SIZE : LINE_SIZE];
    return link_send(link, text, static_cast<size_t>(size)) &&
           recv_exact(link, echoed, static_cast<size_t>(size));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- round trips and loaded links, plain and TLS alike

std::string measure_round_trips(const Relay& relay, Path path, int count,
                                std::vector<double>* rtt_us) {
    // One line is under way at a time, so the samples are pure latency without queueing. An empty
    // result means success; after a failure the samples taken so far stay in rtt_us.
    std::string why;
    Socket link = open_link(relay, "MODE ECHO", &why, path);
    if (link.fd < 0) return why;
    // These 200 untimed round trips keep the first, slower exchanges of a new link out of the
    // samples.
    for (int i = 0; i < 200; ++i)
        if (!round_trip(link)) return failure("the first round trips");
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (!round_trip(link)) return failure("a round trip");
        rtt_us->push_back(seconds_since(start) * 1e6);
    }
    return "";
}

// One worker thread's loop. Each of its links has one line under way: when the echo is complete,
// its time is recorded and the next line goes out. Any error puts a reason in share->why, which
// ends the loops. The share belongs to this thread alone until it is joined, so no lock is needed.
static void drive_busy(BusyShare* share, Clock::time_point measure_from, Clock::time_point end) {
    int poller = epoll_create1(0);
    for (size_t i = 0; i < share->links.size() && share->why.empty(); ++i) {
        BusyLink* link = &share->links[i];
        epoll_event event;
        event.events = EPOLLIN;
        // epoll hands this pointer back with each event, so share->links must not grow or move
        // while the worker runs.
        event.data.ptr = link;
        epoll_ctl(poller, EPOLL_CTL_ADD, link->link->fd, &event);
        // Taken before the send, so that the time spent in sending counts as part of the round
        // trip.
        link->sent_at = Clock::now();
        if (!link_send(*link->link, share->line, static_cast<size_t>(share->size)))
            share->why = failure("sending a line");
    }
    epoll_event ready[256];
    char buffer[MANY_LINE_SIZE > LINE_SIZE ? MANY_LINE_SIZE : LINE_SIZE];
    while (share->why.empty()) {
        auto now = Clock::now();
        if (now >= end) break;
        // The 100 ms limit lets the loop see that the end has come even when no link has anything
        // to read.
        int count = epoll_wait(poller, ready, 256, 100);
        for (int i = 0; i < count && share->why.empty(); ++i) {
            // The read below asks only for what is missing of the current echo. With a size of 100
            // and 60 bytes received, it takes at most 40, and only then is the echo complete.
            auto* link = static_cast<BusyLink*>(ready[i].data.ptr);
            // The socket does not wait (see drive_links).
            ssize_t got =
                link_recv(*link->link, buffer, static_cast<size_t>(share->size - link->received));
            // Nothing usable yet, as when only part of a TLS record has arrived; the link is left
            // for a later epoll_wait and its received count stays as it is.
            if (got < 0 && errno == EAGAIN) continue;
            if (got == 0) errno = 0;
            if (got <= 0) {
                share->why = failure("waiting for an echo");
                break;
            }
            link->received += static_cast<int>(got);
            if (link->received < share->size) continue;
            auto done = Clock::now();
            // A line counts by the moment its echo is complete: one sent during the warm-up but
            // answered inside the window is counted, one answered at or after the end is not.
            if (done >= measure_from && done < end) {
                ++share->lines;
                share->latencies_us.push_back(
                    std::chrono::duration<double>(done - link->sent_at).count() * 1e6);
            }
            link->received = 0;
            // The same clock reading ends one round trip and starts the next, so no time between
            // the two goes unmeasured.
            link->sent_at = done;
            if (!link_send(*link->link, share->line, static_cast<size_t>(share->size)))
                share->why = failure("sending a line");
        }
    }
    // A line unanswered for long means a link the relay does not serve: its round
    // trips would be missing from the figures instead of counting against them.
    auto now = Clock::now();
    // After an error, links whose first line was never sent may look stalled here too; drive_links
    // uses this count only when no share gave a reason.
    for (const auto& link : share->links)
        if (now - link.sent_at > std::chrono::milliseconds(STALL_MS)) ++share->stalled;
    close(poller);
}

// Takes fractions of a second: 0.5 becomes half a second in the clock's own ticks, with anything
// finer than a tick cut off.
Clock::time_point after(Clock::time_point from, double seconds) {
    return from +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Spreads the links over the threads, runs drive_busy on each share and merges the results after
// the join. The sockets must outlive the call, since the shares only point to them, and they are
// left non-blocking. There must be at least one thread, because the links are dealt out modulo
// their number.
BusyFigures drive_links(const std::vector<Socket>& sockets, int threads, double warmup_s,
                        const char* text, int size) {
    std::vector<BusyShare> shares(static_cast<size_t>(threads));
    for (auto& share : shares) {
        share.line = text;
        share.size = size;
    }
    // Non-blocking from here on, so that a TLS session too returns what it has at once
    // (a TLS record that arrives in parts is read as it completes).
    for (size_t i = 0; i < sockets.size(); ++i) {
        fcntl(sockets[i].fd, F_SETFL, fcntl(sockets[i].fd, F_GETFL) | O_NONBLOCK);
        // Dealt out in turn: with 5 links and 2 threads, the first thread gets links 0, 2 and 4,
        // the second 1 and 3.
        shares[i % shares.size()].links.push_back({&sockets[i], 0, {}});
    }
    // Both moments are fixed once, before any thread starts, so that all threads count over the
    // same window and their lines can be added up.
    auto measure_from = after(Clock::now(), warmup_s);
    auto end = after(measure_from, BUSY_MEASURE_S);
    std::vector<std::thread> workers;
    for (auto& share : shares)
        workers.emplace_back(drive_busy, &share, measure_from, end);
    for (auto& worker : workers)
        worker.join();
    BusyFigures figures;
    long long lines = 0;
    int stalled = 0;
    for (auto& share : shares) {
        // Only the first reason, in the order of the shares, is kept for the report.
        if (!share.why.empty() && figures.why.empty()) figures.why = share.why;
        lines += share.lines;
        stalled += share.stalled;
        figures.latencies_us.insert(figures.latencies_us.end(), share.latencies_us.begin(),
                                    share.latencies_us.end());
    }
    if (figures.why.empty() && stalled > 0)
        figures.why = std::to_string(stalled) + " of " + std::to_string(sockets.size()) +
                      " links had a line unanswered for over " + std::to_string(STALL_MS) + " ms";
    // The rate is the sum over all threads divided by the measured seconds, without the warm-up.
    // It is set only when nothing failed, so a reason in why means there is no rate to use.
    if (figures.why.empty()) figures.rate = static_cast<double>(lines) / BUSY_MEASURE_S;
    return figures;
}

BusyFigures measure_busy(const Relay& relay, Path path) {
    BusyFigures figures;
    std::vector<Socket> sockets;
    for (int i = 0; i < BUSY_LINKS; ++i) {
        // All links are opened and checked by one echo each before any load starts, so a link that
        // never worked is reported as such and not as a stall under load.
        sockets.push_back(open_link(relay, "MODE ECHO", &figures.why, path));
        if (sockets.back().fd < 0) return figures;
        if (!round_trip(sockets.back())) {
            figures.why = failure("the first echo");
            return figures;
        }
    }
    return drive_links(sockets, BUSY_THREADS, BUSY_WARMUP_S, line, LINE_SIZE);
}

// ---- many links at once

int many_links = MANY_LINKS;

static void fail_setup(ManySetup* setup, const std::string& why) {
    // The lock guards the text; exchange makes sure that only the first failure writes it, while
    // the other threads see the flag and stop. The text is read only after the threads are joined.
    std::lock_guard<std::mutex> hold(setup->lock);
    if (!setup->failed.exchange(true)) setup->why = why;
}

// Each set-up thread makes one link at a time, each checked by a round trip. An empty
// reason marks the deadline passed.
static void make_links(ManySetup* setup) {
    while (!setup->failed) {
        if (Clock::now() >= setup->deadline) {
            fail_setup(setup, "");
            return;
        }
        // Each thread claims a number before it makes a link, so that together they make no more
        // than wanted; a number past that only tells the thread to stop.
        int index = setup->next++;
        if (index >= setup->wanted) return;
        std::string why;
        Socket link = open_link(*setup->relay, "MODE ECHO", &why, setup->path);
        if (link.fd >= 0 && !round_trip(link, many_line, MANY_LINE_SIZE))
            why = failure("the first echo");
        if (link.fd < 0 || !why.empty()) {
            // An empty reason is reserved for the deadline, so a failure without a text of its own
            // is given one here.
            fail_setup(setup, why.empty() ? std::string("a link was not made") : why);
            return;
        }
        // Held only while the finished link is added; the slow part, connecting and the first
        // echo, runs in parallel.
        std::lock_guard<std::mutex> hold(setup->lock);
        setup->links->push_back(std::move(link));
    }
}

// Brings links up to count in total, adding to those already there. It returns an empty text on
// success; on failure the links made so far stay in the vector.
std::string open_many(const Relay& relay, int count, std::vector<Socket>* links, Path path) {
    ManySetup setup;
    setup.relay = &relay;
    setup.path = path;
    // With a count of 1000 and 400 links already held, 600 are still to be made.
    setup.wanted = count - static_cast<int>(links->size());
    setup.deadline = after(Clock::now(), MANY_SETUP_LIMIT_S);
    setup.links = links;
    std::vector<std::thread> workers;
    for (int i = 0; i < SETUP_THREADS; ++i)
        workers.emplace_back(make_links, &setup);
    for (auto& worker : workers)
        worker.join();
    if (!setup.failed) return "";
    std::string made =
        std::to_string(links->size()) + " of " + std::to_string(count) + " links made";
    if (setup.why.empty())
        return "only " + made + " within " + std::to_string(static_cast<int>(MANY_SETUP_LIMIT_S)) +
               " s";
    return made + ", then " + setup.why;
}

// Set by start_echo; wait_settled uses it to count the descriptors the upstream still holds.
pid_t echo_group = 0;

// Waits until the relay and the upstream hold no more descriptors than before a workload, so that
// links still being closed do not weigh on the next one. If that does not happen within
// SETTLE_LIMIT_S it returns all the same, without telling the caller.
void wait_settled(const Relay& relay, int relay_before, int echo_before) {
    auto limit = after(Clock::now(), SETTLE_LIMIT_S);
    while (Clock::now() < limit) {
        bool relay_done = relay.group == 0 || group_descriptors(relay.group) <= relay_before;
        if (relay_done && group_descriptors(echo_group) <= echo_before) return;
        usleep(20000);
    }
}

// ---- what /proc tells of a relay's process group

static std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return members;
    while (dirent* entry = readdir(proc)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
        FILE* file = fopen(path.c_str(), "r");
        // A process may end between the listing and the open; it is then simply no longer a
        // member.
        if (file == nullptr) continue;
        char text[1024];
        size_t got = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[got] = '\0';
        // After the command name in parentheses: state, parent, group.
        const char* after = strrchr(text, ')');
        char state;
        int parent, member_group;
        // The search starts from the last closing parenthesis because a command name may itself
        // contain parentheses and spaces: in "12 (a) b) S 1 12" the fields begin at S. Zombies are
        // left out, as they no longer hold memory or descriptors.
        if (after != nullptr &&
            sscanf(after + 1, " %c %d %d", &state, &parent, &member_group) == 3 &&
            member_group == group && state != 'Z')
            members.push_back(pid);
    }
    closedir(proc);
    return members;
}

// Sums user and system time of the processes alive now, so the time of one that has ended drops
// out of the total. To get the cost of a workload, take the difference of two readings.
double group_cpu_s(pid_t group) {
    double ticks = 0;
    for (pid_t pid : group_members(group)) {
        std::string path = "/proc/" + std::to_string(pid) + "/stat";
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr) continue;
        char text[1024];
        size_t got = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[got] = '\0';
        // After the command name: fields 3 to 13, then user and system time.
        const char* after = strrchr(text, ')');
        // Conversions with a star are skipped and not counted, so a result of 2 means that both
        // times were read.
        unsigned long long user = 0, system = 0;
        if (after != nullptr &&
            sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                   &system) == 2)
            ticks += static_cast<double>(user + system);
    }
    // The kernel gives the times in clock ticks: 250 ticks at 100 per second make 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Adds up the matching lines of a /proc file over the whole group. The format must hold exactly
// one %lld; lines it does not match add nothing, and neither does a process whose file cannot be
// opened.
double group_kib(pid_t group, const char* file_name, const char* format) {
    double total = 0;
    for (pid_t pid : group_members(group)) {
        std::string path = "/proc/" + std::to_string(pid) + "/" + file_name;
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr) continue;
        char text[256];
        while (fgets(text, sizeof text, file) != nullptr) {
            long long kib;
            if (sscanf(text, format, &kib) == 1) total += static_cast<double>(kib);
        }
        fclose(file);
    }
    return total;
}

// The proportional size divides shared pages among the processes that use them, so adding up a
// master and its worker does not count those pages twice. The colon in the format keeps out lines
// such as Pss_Anon.
double group_pss_kib(pid_t group) { return group_kib(group, "smaps_rollup", "Pss: %lld kB"); }

int group_descriptors(pid_t group) {
    int total = 0;
    for (pid_t pid : group_members(group)) {
        std::string path = "/proc/" + std::to_string(pid) + "/fd";
        DIR* listing = opendir(path.c_str());
        if (listing == nullptr) continue;
        // Leaves out the entries "." and ".."; the others are one per open descriptor.
        while (dirent* entry = readdir(listing))
            if (entry->d_name[0] != '.') ++total;
        closedir(listing);
    }
    return total;
}

// The growth per link over the idle relay: 2000 KiB idle and 12000 KiB with 1000 links make 10.
// The -1 for a missing figure is what figure() prints as n/a. The count must not be 0.
double kib_per_link(const std::string& failure, double idle_kib, double links_kib, int count) {
    if (!failure.empty() || idle_kib < 0 || links_kib < 0) return -1;
    return (links_kib - idle_kib) / count;
}

// ---- the links the cycles workload holds, and the TLS paths and handshake clients

int cycle_links = CYCLE_LINKS;

int cycle_links_wanted = CYCLE_LINKS;

bool offers(const Relay& relay, Path path) {
    return relay.available && path_port(relay, path) != 0;
}

// Any path other than PATH_TLS_IN gets the figures of tls_out, so it is to be asked for the two
// TLS paths only.
TlsFigures* tls_figures(Relay* relay, Path path) {
    return path == PATH_TLS_IN ? &relay->tls_in : &relay->tls_out;
}

// Link after link on the TLS port: a full handshake (the proxy's dialogue after it),
// one line echoed, closed. The generator keeps no sessions, so none is resumed.
static void drive_handshakes(HandshakeClient* client) {
    // The end is looked at only between links, so the last link may finish after it; the test
    // below then leaves that link out of the count.
    while (Clock::now() < client->end) {
        Socket link = open_link(*client->relay, "MODE ECHO", &client->why, PATH_TLS_IN);
        if (link.fd < 0) return;
        if (!round_trip(link)) {
            client->why = failure("the echo");
            return;
        }
        auto done = Clock::now();
        if (done >= client->measure_from && done < client->end) ++client->count;
    }
}

// Runs drive_handshakes in a process of its own and returns the read end of a pipe, or -1 on
// failure. The child works on a copy of client, so its count and reason reach the parent only
// through the pipe, to be fetched with collect_handshake_client.
int start_handshake_client(HandshakeClient* client, pid_t* pid) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    *pid = fork();
    if (*pid == 0) {
        close(ends[0]);
        drive_handshakes(client);
        // The count comes first, then a newline, then the reason, which is empty when all went
        // well: "57" and a newline stand for 57 handshakes without a failure.
        std::string text = std::to_string(client->count) + "\n" + client->why;
        ssize_t ignored = write(ends[1], text.data(), text.size());
        (void)ignored;
        // Ends without exit handlers and without flushing stdio buffers copied from the parent,
        // which would otherwise be written twice.
        _exit(0);
    }
    // The parent has to let go of the write end, or its reads would never see the end of the pipe
    // after the child has finished.
    close(ends[1]);
    if (*pid > 0) return ends[0];
    close(ends[0]);
    return -1;
}

void collect_handshake_client(HandshakeClient* client, pid_t pid, int from,
                              Clock::time_point limit) {
    std::string text;
    char buffer[512];
    for (;;) {
        // Worked out anew in each round, so that a child that sends in pieces cannot stretch the
        // wait beyond the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
        pollfd entry = {from, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(from);
    // Ends a child that is still running at the limit. One that has already ended is not yet
    // reaped, so its pid cannot have passed to another process, and the signal does nothing;
    // waitpid then frees the entry.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    size_t feed = text.find('\n');
    // The newline shows that the count arrived whole; without it, the digits "12" might be only
    // the start of a longer number.
    if (feed == std::string::npos) {
        client->why = "a handshake client gave no figure";
        return;
    }
    client->count = atoll(text.c_str());
    client->why = text.substr(feed + 1);
}

// ---- starting the relays

std::string temp_dir;

bool write_file(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    fputs(text.c_str(), file);
    fclose(file);
    return true;
}

// The name becomes part of a shell command as it stands, so it has to be a plain program name or
// path. The shell looks it up along PATH, much as execvp does later.
static bool have_program(const char* name) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// With BENCH_CPU=2 the command becomes "taskset -c 2" and the original words. taskset replaces
// itself with the program, so the pid that spawn returns is still the relay's own, and the
// processes it forks inherit the pinning.
std::vector<std::string> pinned(std::vector<std::string> args) {
    const char* cpu = getenv("BENCH_CPU");
    if (cpu == nullptr || *cpu == '\0') return args;
    args.insert(args.begin(), {"taskset", "-c", cpu});
    return args;
}

// Expects relay->port to be set and any configuration to be written already. Availability is
// decided by the plain port alone; start_with_tls looks at the TLS port afterwards.
static void start_relay(Relay* relay, const std::vector<std::string>& args) {
    relay->group = spawn(pinned(args), temp_dir + "/" + relay->name + ".log");
    relay->available = relay->group > 0 && wait_listening(relay->port);
    if (!relay->available) fprintf(stderr, "%s did not start; see its log\n", relay->name.c_str());
}

void stop_group(pid_t group) {
    // Needed for more than tidiness: negated, a group of 0 would signal the generator's own group,
    // and -1 would become the pid 1.
    if (group <= 0) return;
    kill(-group, SIGTERM);
    // Up to 100 rounds of 20 ms, about two seconds. The waitpid inside reaps the group's first
    // process, which would otherwise keep the group in existence after its end.
    for (int i = 0; i < 100 && kill(-group, 0) == 0; ++i) {
        waitpid(group, nullptr, WNOHANG);
        usleep(20000);
    }
    kill(-group, SIGKILL);
    waitpid(group, nullptr, WNOHANG);
    // The id may later be given to another group, so end_children and on_run_limit must no longer
    // know it.
    child_groups.erase(std::remove(child_groups.begin(), child_groups.end(), group),
                       child_groups.end());
}

static void stop_relay(Relay* relay) {
    stop_group(relay->group);
    // Marks that no process is running, so that stopping the relay a second time does nothing.
    relay->group = 0;
    relay->available = false;
}

// Filled by take_tls_files; the relays' configurations and the upstream's arguments refer to these
// paths.
static TlsFiles tls_files;

std::string tls_missing; // why no relay is given TLS; empty when they all are

std::string qel_binary;

std::string reference_binary;

// Used to give the reason for a failed start from a log. Blank lines are passed over and the line
// end is cut off; the result is empty when there is no file or no text.
static std::string last_line(const std::string& path) {
    std::string last;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return last;
    char text[512];
    while (fgets(text, sizeof text, file) != nullptr)
        if (text[0] != '\n') last = text;
    fclose(file);
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r'))
        last.pop_back();
    return last;
}

// Starts the relay with TLS if there is any, and falls back to a start without it, so that a relay
// that fails with TLS can still be measured on its plain path. The start function sets the ports
// for TLS, and these are read only after it has returned.
void start_with_tls(Relay* relay) {
    bool with_tls = tls_missing.empty();
    relay->start(relay, with_tls);
    // The ports open together; the proxy's TLS port may not be there at all.
    if (relay->available && relay->tls_port != 0 && !wait_listening(relay->tls_port, 50))
        fprintf(stderr, "%s: its TLS port is not listening\n", relay->name.c_str());
    // A relay that was given no TLS port failed for some other reason, so a second start without
    // TLS would bring nothing.
    if (relay->available || (relay->tls_port == 0 && relay->tls_out_port == 0)) return;
    // Read before the second start, because spawn empties the log. The second name is where nginx
    // writes its errors.
    std::string why = last_line(temp_dir + "/" + relay->name + ".log");
    if (why.empty()) why = last_line(temp_dir + "/" + relay->name + "-error.log");
    relay->tls_note = "did not start with TLS: " + why;
    stop_relay(relay);
    // A new port, so that the second start does not depend on the first one having released the
    // old.
    relay->port = free_port();
    relay->start(relay, false);
}

void restart_relay(Relay* relay) {
    stop_relay(relay);
    relay->port = free_port();
    start_with_tls(relay);
}

void start_qel(Relay* relay, bool with_tls) {
    std::string text =
        "D " + std::to_string(relay->port) + " 0\nS benchpass\nP " + temp_dir + "/qel.pid\n";
    relay->tls_port = with_tls ? free_port() : 0;
    // TLS to the server is asked for over the plain port, by the plus in CONN, so this path shares
    // that port. Zero would tell offers() that the path does not exist.
    relay->tls_out_port = with_tls ? relay->port : 0;
    if (with_tls)
        text += "T " + std::to_string(relay->tls_port) + " " + tls_files.cert + " " +
                tls_files.key + "\nA " + tls_files.ca + "\n";
    // Lines a comparison adds, "R 100000 60" for the pace and the watch of new links.
    if (const char* extra = getenv("BENCH_QEL_LINES"); extra != nullptr && *extra != '\0')
        text += std::string(extra) + "\n";
    std::string config = temp_dir + "/qel.cfg";
    write_file(config, text);
    // Makes open_registered and open_link hold the proxy's dialogue instead of sending the
    // registration straight through.
    relay->dialogue = true;
    start_relay(relay, {qel_binary, config});
}

void start_reference(Relay* relay, bool) {
    relay->tls_note = "no TLS";
    start_relay(relay, {reference_binary, std::to_string(relay->port), std::to_string(echo_port)});
}

void start_socat(Relay* relay, bool) {
    if (!have_program("socat")) return;
    relay->tls_note = "not measured: a process per link, no single-threaded peer";
    start_relay(relay,
                {"socat",
                 "TCP-LISTEN:" + std::to_string(relay->port) + ",bind=127.0.0.1,reuseaddr,fork",
                 "TCP:127.0.0.1:" + std::to_string(echo_port)});
}

// Each relayed link takes two connections, one on either side of the relay, and 256 are left to
// spare: 1000 links give 2256.
int connection_limit() { return 2 * many_links + 256; }

// TLS in: a frontend that ends TLS, to the plain upstream; TLS out: a plain frontend
// whose server is the upstream's TLS port, its certificate checked against the CA.
static std::string haproxy_tls_lines(Relay* relay) {
    // Sets the relay's ports as well as writing them into the text, so calling it is what makes
    // the two TLS paths exist for offers().
    relay->tls_port = free_port();
    relay->tls_out_port = free_port();
    return "frontend tls_in\n  bind 127.0.0.1:" + std::to_string(relay->tls_port) + " ssl crt " +
           tls_files.full +
           "\n  default_backend echo\n"
           "frontend tls_out\n  bind 127.0.0.1:" +
           std::to_string(relay->tls_out_port) +
           "\n  default_backend echo_tls\n"
           "backend echo_tls\n  server echo 127.0.0.1:" +
           std::to_string(echo_tls_port) + " ssl verify required ca-file " + tls_files.ca +
           " sni str(127.0.0.1)\n";
}

void start_haproxy(Relay* relay, bool with_tls) {
    if (!have_program("haproxy")) return;
    std::string config = temp_dir + "/haproxy.cfg";
    // Cleared first, so that a start without TLS does not keep the ports of an earlier start with
    // it.
    relay->tls_port = relay->tls_out_port = 0;
    write_file(config, "global\n  nbthread 1\n  maxconn " + std::to_string(connection_limit()) +
                           "\n"
                           "defaults\n  mode tcp\n  maxconn " +
                           std::to_string(connection_limit()) +
                           "\n  timeout connect 5s\n"
                           "  timeout client 120s\n  timeout server 120s\n"
                           "frontend relay\n  bind 127.0.0.1:" +
                           std::to_string(relay->port) +
                           "\n  default_backend echo\n"
                           "backend echo\n  server echo 127.0.0.1:" +
                           std::to_string(echo_port) + "\n" +
                           (with_tls ? haproxy_tls_lines(relay) : std::string()));
    // The option -db keeps haproxy in the foreground, so that it remains the child that spawn
    // knows and its group can be measured and stopped.
    start_relay(relay, {"haproxy", "-db", "-f", config});
}

// As haproxy's: a server that ends TLS, and one whose upstream is the TLS port.
static std::string nginx_tls_servers(Relay* relay) {
    relay->tls_port = free_port();
    relay->tls_out_port = free_port();
    // nginx 1.22 offers no TLS 1.3 unless told to, unlike the others.
    return "  server { listen 127.0.0.1:" + std::to_string(relay->tls_port) +
           " ssl; ssl_protocols TLSv1.2 TLSv1.3; ssl_certificate " + tls_files.cert +
           "; ssl_certificate_key " + tls_files.key +
           "; proxy_pass 127.0.0.1:" + std::to_string(echo_port) + "; }\n" +
           "  server { listen 127.0.0.1:" + std::to_string(relay->tls_out_port) +
           "; proxy_pass 127.0.0.1:" + std::to_string(echo_tls_port) +
           "; proxy_ssl on; proxy_ssl_protocols TLSv1.2 TLSv1.3; proxy_ssl_verify on; "
           "proxy_ssl_trusted_certificate " +
           tls_files.ca + "; proxy_ssl_name 127.0.0.1; }\n";
}

void start_nginx(Relay* relay, bool with_tls) {
    // The directory /usr/sbin is often missing from an ordinary user's PATH, so the full path is
    // tried first.
    const char* nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    if (!have_program(nginx)) return;
    relay->tls_port = relay->tls_out_port = 0;
    std::string module = "/usr/lib/nginx/modules/ngx_stream_module.so";
    std::string text;
    // Stream support may be a separate module or built in; the line is written only when the
    // module file is there, since loading a missing one would stop nginx from starting.
    if (access(module.c_str(), R_OK) == 0) text += "load_module " + module + ";\n";
    // As root the workers would switch to nobody: keep them the invoking user.
    if (geteuid() == 0) text += "user root;\n";
    // With the daemon off, the master stays the child that spawn started, and its one worker
    // shares its group, so the group figures cover both.
    text += "worker_processes 1;\ndaemon off;\nmaster_process on;\n";
    text += "pid " + temp_dir + "/nginx.pid;\nerror_log " + temp_dir + "/nginx-error.log;\n";
    text += "events { worker_connections " + std::to_string(connection_limit()) + "; }\n";
    text += "stream {\n  server { listen 127.0.0.1:" + std::to_string(relay->port) +
            "; proxy_pass 127.0.0.1:" + std::to_string(echo_port) + "; }\n";
    if (with_tls) text += nginx_tls_servers(relay);
    text += "}\n";
    std::string config = temp_dir + "/nginx.conf";
    write_file(config, text);
    // The same error log is named on the command line, so that errors from before the
    // configuration is read land there too, where start_with_tls looks for them.
    start_relay(relay, {nginx, "-p", temp_dir, "-c", config, "-e", temp_dir + "/nginx-error.log"});
}

// Copies the certificates under temp_dir and makes the generator's own TLS context from the CA. An
// empty result means success, otherwise it is the reason. temp_dir must be set before.
std::string take_tls_files(const std::string& from) {
    std::filesystem::path to = temp_dir + "/tls";
    std::error_code error;
    std::filesystem::create_directories(to, error);
    const char* names[] = {"ca.pem", "server.pem", "server.key", "server-full.pem"};
    for (const char* name : names) {
        // Without further options copy_file reports an error when the target exists, so this works
        // once for a given temp_dir.
        std::filesystem::copy_file(from + "/" + name, to / name, error);
        if (error) return "no test certificates: " + from + "/" + name + ": " + error.message();
    }
    // The order follows the fields of TlsFiles; the last file is the one haproxy's crt takes,
    // which expects certificate and key together.
    tls_files = {to / "ca.pem", to / "server.pem", to / "server.key", to / "server-full.pem"};
    std::string why;
    tls_client = tls_client_context(tls_files.ca, &why);
    return tls_client == nullptr ? why : "";
}

// To be called before the relays are started, because their configurations contain the ports
// chosen here, and because it may still set tls_missing, which decides whether they get TLS.
bool start_echo(const std::string& binary) {
    echo_port = free_port();
    echo_tls_port = tls_missing.empty() ? free_port() : 0;
    echo_register_port = free_port();
    std::vector<std::string> args = {binary, "-r", std::to_string(echo_register_port),
                                     std::to_string(echo_port), "4"};
    // The TLS port, certificate and key are optional arguments at the end; without them the
    // upstream opens only its two plain ports.
    if (echo_tls_port != 0)
        args.insert(args.end(), {std::to_string(echo_tls_port), tls_files.cert, tls_files.key});
    std::string log = temp_dir + "/echo.log";
    echo_group = spawn(args, log);
    if (wait_listening(echo_port) && wait_listening(echo_register_port) &&
        (echo_tls_port == 0 || wait_listening(echo_tls_port)))
        return true;
    // Without TLS there is nothing left to drop, so the failure is final. This also ends the
    // recursion: the call below finds tls_missing set and starts with echo_tls_port 0.
    if (echo_tls_port == 0) return false;
    tls_missing = "the upstream's TLS port did not open: " + last_line(log);
    stop_group(echo_group);
    return start_echo(binary);
}

// Reads until the needle and the end of its line are there. Text already received is searched
// first, so it may return without reading. Unlike note_why it writes to why without a test, so why
// must not be null.
bool recv_until(const Socket& link, const char* needle, std::string* text, std::string* why) {
    char buffer[2048];
    for (;;) {
        // The whole text is searched again in each round, since the needle may be split between
        // two reads.
        size_t found = text->find(needle);
        if (found != std::string::npos && text->find('\n', found) != std::string::npos) return true;
        // A refused CONN would never bring the needle; seeing it here gives the proxy's own words
        // as the reason instead of a timeout.
        size_t failed = text->find("Failed Connection");
        if (failed != std::string::npos) {
            *why = "CONN refused: " + text->substr(failed, text->find('\n', failed) - failed);
            return false;
        }
        // Keeps an upstream that sends on and on without the needle from filling memory and
        // holding the loop.
        if (text->size() > CAP_READ_LIMIT) {
            *why = std::string("no \"") + needle + "\" in the first " +
                   std::to_string(CAP_READ_LIMIT) + " bytes";
            return false;
        }
        ssize_t got = link_recv(link, buffer, sizeof buffer);
        if (got == 0) errno = 0;
        if (got <= 0) {
            *why = failure(needle);
            return false;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
}

// Opens a plain link through the proxy to the upstream's registering port and returns once the
// registration has visibly gone through. This is the counterpart of open_registered, which goes to
// the echo port and waits only for the outcome of CONN.
Socket open_welcomed(const Relay& relay, bool negotiates, std::string* why) {
    Socket link = connect_to(relay.port, why);
    if (link.fd < 0) return link;
    std::string reply;
    // The negotiating client sends its CAP lines along with NICK and USER and gets three lines
    // back, the other one two; they are read before CONN so that the search below starts afresh.
    if (negotiates ? !send_text(link, CAP_CLIENT_LINES) || !recv_lines(link, 3, &reply)
                   : !send_text(link, NICK_USER) || !recv_lines(link, 2, &reply)) {
        note_why(why, negotiates ? "the reply to CAP, NICK, USER and CAP END"
                                 : "the reply to NICK and USER");
        return Socket();
    }
    std::string text;
    // The text awaited differs: the numeric 001, IRC's welcome, shows that the client is
    // registered, while a negotiating client waits on for the later CAP line.
    if (!send_text(link, "CONN 127.0.0.1 " + std::to_string(echo_register_port) + "\r\n") ||
        !recv_until(link, negotiates ? "CAP bench NEW" : " 001 ", &text, why))
        return Socket();
    return link;
}

// ---- figures

double median(std::vector<double> values) {
    // The list is taken by value because it gets sorted; the caller's order, by round, stays as it
    // was. An even number gives the mean of the middle two: 3, 1, 2, 10 gives 2.5. Empty gives -1,
    // the sign for no figure.
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest position, so the result is a value really measured and not one in
    // between. For 200 values and 0.99, 197.01 plus 0.5 is cut to index 197. The fraction must lie
    // between 0 and 1, or the index leaves the list.
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

std::string figure(double value, int decimals) {
    // Negative values stand for a missing figure throughout the report, so a quantity that can
    // truly be negative cannot be printed with this.
    if (value < 0) return "n/a";
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Works like printf but returns a string; anything beyond 1023 characters is cut off.
std::string format(const char* pattern, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, pattern);
    vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// Returns what the command printed, without the newlines at its end. The exit status is not passed
// on, and a command that could not be started gives an empty text.
std::string command_output(const char* command) {
    std::string result;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) return result;
    char text[512];
    while (fgets(text, sizeof text, pipe) != nullptr)
        result += text;
    pclose(pipe);
    while (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

std::string target_row(const char* what, double proxy, double other, const char* against,
                       bool higher_better, double bound, int decimals) {
    // Also keeps the division below from a zero in other.
    if (proxy < 0 || other <= 0)
        return format("| %s | n/a | n/a | %s | n/a | n/a |\n", what, against);
    double ratio = proxy / other;
    // For 90 against 100 with higher better and a bound of 0.80, the ratio 0.90 is met. The
    // unrounded ratio is compared, so 0.7996 is printed as 0.80 and still counts as missed.
    bool met = higher_better ? ratio >= bound : ratio <= bound;
    return format("| %s | %s | %s | %s | %.2f | %s %s%.2f |\n", what,
                  figure(proxy, decimals).c_str(), figure(other, decimals).c_str(), against, ratio,
                  met ? "met:" : "MISSED:", higher_better ? ">= " : "<= ", bound);
}

// For a workload that qel failed: the row counts as a missed target, whereas target_row would show
// a missing figure as a neutral n/a.
std::string failed_target_row(const char* what, double other, const char* against, int decimals) {
    return format("| %s | failed | %s | %s | n/a | MISSED: qel could not carry it |\n", what,
                  figure(other, decimals).c_str(), against);
}

// This and the next few functions share one signature, so a table can take any of them as its way
// of getting a figure. Each gives -1 when its samples are empty, which is printed as n/a.
double rtt_p99(const Relay& r) { return percentile(r.rtt_us, 0.99); }

double busy_rate(const Relay& r) { return median(r.busy_rate); }

double busy_p99(const Relay& r) { return percentile(r.busy_us, 0.99); }

double up_rate(const Relay& r) { return median(r.up_mbs); }

double down_rate(const Relay& r) { return median(r.down_mbs); }

double setup_median(const Relay& r) { return median(r.setup_us); }

// Null both for an unknown name and for a relay that is not running. The pointer leads into the
// vector, so it holds only as long as the vector is not changed.
const Relay* find_relay(const std::vector<Relay>& relays, const char* name) {
    for (const auto& relay : relays)
        if (relay.name == name && relay.available) return &relay;
    return nullptr;
}

bool chosen(const char* key) {
    const char* only = getenv("BENCH_ONLY");
    if (only == nullptr || *only == '\0') return true;
    // Commas around both the list and the key make only whole entries match: with
    // BENCH_ONLY=busy,many the key "man" is not found. Spaces in the list count as part of an
    // entry.
    std::string list = "," + std::string(only) + ",";
    return list.find("," + std::string(key) + ",") != std::string::npos;
}

// Keeps the order of the rounds, unlike median, so a drift from one round to the next can be seen:
// 12.4, -1 and 13.6 become "12, n/a, 14".
std::string per_round(const std::vector<double>& values) {
    std::string text;
    for (double value : values)
        text += (text.empty() ? "" : ", ") + figure(value, 0);
    return text;
}
