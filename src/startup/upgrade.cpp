// SPDX-License-Identifier: MIT
#include "startup/upgrade.h"

#include "core/admission.h"
#include "core/client_intake.h"
#include "core/client_protocol.h"
#include "core/event_loop.h"
#include "core/handover.h"
#include "core/lists.h"
#include "core/metrics.h"
#include "core/negotiation.h"
#include "core/teardown.h"
#include "protocol/protocol.h"
#include "settings/activity_log.h"
#include "startup/exit_codes.h"
#include "startup/reload.h"
#include "startup/warnings.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/notice.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Replaces the running program by the binary now at its remembered path while plain connections
// stay open. A request runs that binary twice as a child, to check the config and then the
// handover format, while the event loop goes on. A deferred task then writes the state to a memfd
// and execs the binary in the same process, with the needed descriptors left open. The new image
// takes over the listeners first and the connections second, both from the bytes kept in between.
// A refusal at any step puts the old image back to idle.
extern char** environ;

static const char UPGRADE_NOTICE[] = "QEL is being upgraded: please reconnect";
// Descriptors the new image needs of its own before it reads the handover: the
// poller, the signal descriptor, the log, name servers.
constexpr int SPARE_DESCRIPTORS = 16;

enum UpgradeStep {
    UPGRADE_IDLE,
    UPGRADE_CHECKING_CONFIG,
    UPGRADE_CHECKING_FORMAT,
    UPGRADE_CHECKING_HANDOVER,
};

static char binary_path[PATH_MAX];
static UpgradeStep step = UPGRADE_IDLE;
static pid_t check_pid = -1;
static int check_descriptor = -1;
static Watch check_watch;
static Timer check_deadline;
static Timer check_poll;
constexpr int CHECK_POLL_MS = 20;
static Task handover_task;
static Task try_task;
// The dry run's files: a sealed copy of the state, the descriptors it names, and what
// the check says on its standard error. -1 when not open.
constexpr int TRIED_STATE_FD = 3;
static int tried_state = -1;
static int tried_given = -1;
static int check_errors = -1;
// Set by tests (QEL_TEST_HANDOVER_FAULT): this image's reader is given no descriptor,
// so it takes no record over, as a reader that cannot take over would.
static bool reader_fails() { return getenv("QEL_TEST_HANDOVER_FAULT") != nullptr; }
static std::vector<unsigned char> handed; // what the new image read
static ProxyConfig* running_config = nullptr;
int upgrade_check_ms = UPGRADE_CHECK_MS;

const char* reported_version() {
    const char* version = getenv("QEL_TEST_VERSION");
    return version != nullptr && version[0] != '\0' ? version : QEL_VERSION;
}

// A name without a slash was found on PATH, as the shell found it.
static bool search_path(const char* name) {
    const char* path = getenv("PATH");
    while (path != nullptr && *path != '\0') {
        const char* end = strchr(path, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - path) : strlen(path);
        // With PATH "/usr/local/bin:/usr/bin" and the name "qel" this tries "/usr/local/bin/qel",
        // then "/usr/bin/qel".
        format_bounded(binary_path, sizeof binary_path, "%.*s/%s", static_cast<int>(length), path,
                       name);
        // Only an absolute result counts: an entry "bin" gives "bin/qel", which would mean another
        // file after a change of directory.
        if (binary_path[0] == '/' && access(binary_path, X_OK) == 0) return true;
        path = end != nullptr ? end + 1 : nullptr;
    }
    // The last candidate tried is still in the buffer. Empty is what upgrade_requested takes as
    // unknown.
    binary_path[0] = '\0';
    return false;
}

// The path, not what it links to: a package that replaces the file behind a link is
// what runs next.
void remember_binary(const char* argv0) {
    // Each early end without a path leaves it empty: the program runs on, and a later upgrade is
    // refused.
    if (argv0 == nullptr || argv0[0] == '\0') return;
    if (argv0[0] == '/') {
        copy_bounded(binary_path, argv0, sizeof binary_path);
        return;
    }
    if (strchr(argv0, '/') == nullptr) {
        search_path(argv0);
        return;
    }
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof directory) == nullptr) return;
    // Made absolute at once, so a later change of directory does not matter: "./qel" started in
    // /opt becomes "/opt/./qel".
    format_bounded(binary_path, sizeof binary_path, "%s/%s", directory, argv0);
}

// "n1\0n2\0..." read back from a descriptor: the int32 numbers a dry run was given.
static std::vector<int> read_given(int descriptor) {
    std::vector<int> given;
    int32_t number;
    for (;;) {
        ssize_t got = read(descriptor, &number, sizeof number);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof number)) break;
        given.push_back(number);
    }
    return given;
}

void answer_check_handover(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--check-handover") != 0) return;
    int descriptor = argc > 2 ? atoi(argv[2]) : -1;
    std::vector<int> given = reader_fails() ? std::vector<int>{} : read_given(STDIN_FILENO);
    // The client records carry the protocol's session, read through its table.
    use_protocol(&client_line_protocol);
    char reason[300];
    if (descriptor < 0 || !handover_check(descriptor, given.data(), static_cast<int>(given.size()),
                                          reason, sizeof reason)) {
        fprintf(stderr, "%s\n", descriptor < 0 ? "no descriptor given" : reason);
        exit(1);
    }
    printf("handover: every record would be taken over\n");
    exit(0);
}

void answer_handover_format(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--handover-format") != 0) return;
    long asked = argc > 2 ? strtol(argv[2], nullptr, 10) : 0;
    bool readable = asked >= static_cast<long>(HANDOVER_OLDEST_FORMAT) &&
                    asked <= static_cast<long>(HANDOVER_FORMAT);
    printf("handover format %ld: %s\n", asked, readable ? "readable" : "not readable");
    exit(readable ? 0 : 1);
}

// What the old image left open across its exec, before this image opens anything:
// the records may take only these. Without /proc, any they name.
static std::vector<int> inherited;
static bool inherited_known = false;

static void note_inherited(int marker) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        int descriptor = atoi(entry->d_name);
        if (descriptor > 2 && descriptor != marker && descriptor != dirfd(directory))
            inherited.push_back(descriptor);
    }
    closedir(directory);
    inherited_known = true;
}

int take_over_marker(int* argc, char** argv) {
    if (*argc < 3 || strcmp(argv[1], "--take-over") != 0) return NO_SOCKET;
    int descriptor = atoi(argv[2]);
    note_inherited(descriptor);
    for (int i = 3; i <= *argc; ++i)
        argv[i - 2] = argv[i];
    *argc -= 2;
    return descriptor;
}

// --- the checks ---

static void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void refuse(const char* format, ...) {
    char reason[600];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    count_metric(METRIC_UPGRADES_REFUSED);
    format_bounded(log_buffer, sizeof log_buffer, "Upgrade refused: %s", reason);
    warn("%s", log_buffer);
    log_event(running_config, log_buffer);
    step = UPGRADE_IDLE;
}

static void close_file(int* descriptor) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
}

static void end_check() {
    timer_cancel(&check_deadline);
    timer_cancel(&check_poll);
    loop_unwatch(&check_watch);
    close_file(&check_descriptor);
    close_file(&tried_state);
    close_file(&tried_given);
    close_file(&check_errors);
    check_pid = -1;
}

// The whole process group of a check: whatever it started goes with it. Called while
// the check itself is not yet reaped, so that its group cannot be another's.
static void kill_check_group() {
    if (check_pid > 0) kill(-check_pid, SIGKILL);
}

// The child starts with the signals a shell would give it, a quiet console, and a
// process group of its own.
static bool spawn_check(const char* option, const char* argument) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (check_errors >= 0)
        posix_spawn_file_actions_adddup2(&actions, check_errors, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The dry run's: the copy of the state at a number it is told, the descriptors on
    // its standard input. Nothing else of the proxy's reaches it.
    if (tried_state >= 0) {
        posix_spawn_file_actions_adddup2(&actions, tried_given, 0);
        posix_spawn_file_actions_adddup2(&actions, tried_state, TRIED_STATE_FD);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGHUP, SIGTERM, SIGINT, SIGUSR2})
        sigaddset(&defaults, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);
    char* argv[] = {binary_path, const_cast<char*>(option), const_cast<char*>(argument), nullptr};
    int failed = posix_spawn(&check_pid, binary_path, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        refuse("cannot run %s (%s)", binary_path, strerror(failed));
        return false;
    }
    return true;
}

static const char* check_name() {
    if (step == UPGRADE_CHECKING_CONFIG) return "--check";
    return step == UPGRADE_CHECKING_FORMAT ? "--handover-format" : "--check-handover";
}

// The first line the check wrote on its standard error, if it was kept; "" otherwise.
static void check_said(char* text, size_t capacity) {
    text[0] = '\0';
    if (check_errors < 0) return;
    ssize_t got = pread(check_errors, text, capacity - 1, 0);
    text[got > 0 ? got : 0] = '\0';
    text[strcspn(text, "\r\n")] = '\0';
}

static void check_too_slow(Timer*) {
    const char* name = check_name();
    kill_check_group();
    waitpid(check_pid, nullptr, 0);
    end_check();
    refuse("%s of the new binary did not finish within %i s", name, upgrade_check_ms / 1000);
}

void end_upgrade_checks() {
    if (step == UPGRADE_IDLE || check_pid <= 0) return;
    kill_check_group();
    waitpid(check_pid, nullptr, 0);
    end_check();
    step = UPGRADE_IDLE;
}

// "SIGSEGV"; the number where the system has no name for it.
static void name_signal(int number, char* text, size_t capacity) {
    const char* name = sigabbrev_np(number);
    if (name != nullptr)
        format_bounded(text, capacity, "SIG%s", name);
    else
        format_bounded(text, capacity, "signal %i", number);
}

// Declared ahead because check_ended starts the second check, whose end comes back to check_ended.
static void start_check(const char* option, const char* argument);

static void check_ended(Watch*) {
    int status = 0;
    // Ended but not reaped yet: what it left running in its group goes first.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(check_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        info.si_pid = check_pid;
    if (info.si_pid == 0) return;
    kill_check_group();
    pid_t done = waitpid(check_pid, &status, 0);
    const char* name = check_name();
    if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        char signal_name[32], said[300];
        check_said(said, sizeof said);
        if (done > 0 && WIFEXITED(status) && said[0] != '\0') {
            refuse("%s of the new binary failed (exit %i): %s", name, WEXITSTATUS(status), said);
        } else if (done > 0 && WIFEXITED(status)) {
            refuse("%s of the new binary failed (exit %i)", name, WEXITSTATUS(status));
        } else if (done > 0 && WIFSIGNALED(status)) {
            name_signal(WTERMSIG(status), signal_name, sizeof signal_name);
            refuse("%s of the new binary did not end normally (%s)", name, signal_name);
        } else {
            refuse("%s of the new binary did not end normally", name);
        }
        end_check();
        return;
    }
    end_check();
    if (step == UPGRADE_CHECKING_CONFIG) {
        step = UPGRADE_CHECKING_FORMAT;
        char format[16];
        format_bounded(format, sizeof format, "%u", HANDOVER_FORMAT);
        start_check("--handover-format", format);
        return;
    }
    // The state as it stands at the end of this turn is what the dry run reads.
    loop_defer(step == UPGRADE_CHECKING_FORMAT ? &try_task : &handover_task);
}

static void poll_check(Timer*);

// Its end is watched through a pidfd, so the loop goes on meanwhile; where the
// system has none (or valgrind hides it), a timer asks now and then.
static void start_check(const char* option, const char* argument) {
    if (!spawn_check(option, argument)) return;
    check_descriptor = static_cast<int>(syscall(SYS_pidfd_open, check_pid, 0));
    if (check_descriptor >= 0) {
        watch_init(&check_watch, check_descriptor, ORDER_LISTENER, check_ended, nullptr);
        loop_watch(&check_watch, WANT_READ);
    } else {
        timer_arm(&check_poll, CHECK_POLL_MS);
    }
    timer_arm(&check_deadline, upgrade_check_ms);
}

static void poll_check(Timer*) {
    UpgradeStep before = step;
    pid_t pid = check_pid;
    check_ended(nullptr);
    // Polling goes on only while the same child is awaited. A refusal or the move to the second
    // check changes the step; the end of the second check leaves the step but sets the pid to -1.
    // A second check that needs polling has armed the timer itself.
    if (step == before && check_pid == pid) timer_arm(&check_poll, CHECK_POLL_MS);
}

// --- the handover ---

static void set_close_on_exec(int descriptor, bool on) {
    int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0) return;
    fcntl(descriptor, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

// Returns -1 when /proc cannot be read; within_limits then leaves the descriptor test out rather
// than refuse.
static int open_descriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    while (readdir(directory) != nullptr)
        ++count;
    closedir(directory);
    return count - 3; // ".", ".." and the directory's own
}

// Room for the new image to start in; the reason when there is none.
static bool within_limits(const HandoverWriter* writer, char* reason, size_t capacity) {
    // read_handover applies the same bound. Refusing here keeps the old image running, where the
    // new one could only start afresh without the connections.
    if (writer->bytes.size() > HANDOVER_MAX_BYTES) {
        format_bounded(reason, capacity, "the handover would take %zu bytes, more than %zu",
                       writer->bytes.size(), HANDOVER_MAX_BYTES);
        return false;
    }
    rlimit limit{};
    int open = open_descriptors();
    // With a limit of 1024 and 16 to spare, 1008 open descriptors pass and 1009 are refused. The
    // memfd is not open yet and comes out of the spare ones.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && open >= 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(open + SPARE_DESCRIPTORS) > limit.rlim_cur) {
        format_bounded(reason, capacity, "%i descriptors open leave the new image too few of %lu",
                       open, static_cast<unsigned long>(limit.rlim_cur));
        return false;
    }
    return true;
}

// -1 with errno when the memfd cannot be made or filled.
static int write_memfd(const char* name, const void* bytes, size_t length, unsigned flags) {
    int descriptor = static_cast<int>(memfd_create(name, MFD_CLOEXEC | flags));
    if (descriptor < 0) return -1;
    const auto* from = static_cast<const unsigned char*>(bytes);
    size_t done = 0;
    while (done < length) {
        ssize_t wrote = write(descriptor, from + done, length - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            int error = errno;
            close(descriptor);
            errno = error;
            return -1;
        }
        done += static_cast<size_t>(wrote);
    }
    return descriptor;
}

static bool is_tls(const Connection* connection) {
    return connection->client.tls != nullptr || connection->server.tls != nullptr;
}

// Unlinked clients and links sit in separate lists, and both count. A connection with TLS on both
// halves counts once.
static unsigned count_tls() {
    unsigned count = 0;
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        if (is_tls(&client->conn)) ++count;
    for (const RelayLink* link = LinkList.next; link != nullptr; link = link->next)
        if (is_tls(&link->conn)) ++count;
    return count;
}

// A client that cannot take its held bytes now goes without the notice; the caller closes the link
// either way.
static void send_link_notice(RelayLink* link) {
    Half* client = &link->conn.client;
    // The notice must not cut into a line still held for the client.
    if (!half_flush(client) || client->held != nullptr) return;
    int length = frame_notice(link->nick, "%s", UPGRADE_NOTICE);
    half_send(client, notice_buffer, static_cast<size_t>(length));
}

// A connect whose TLS handshake had begun is made again by the new image; every
// other TLS connection is closed here with its goodbye, a TLS client after the notice.
static void close_tls_connections() {
    for (ClientConn* client = ClientList.next; client != nullptr;) {
        // Read before the close, which may take the record out of its list.
        ClientConn* next = client->next;
        if (client->conn.client.tls != nullptr) {
            send_notice(client, UPGRADE_NOTICE);
            close_connection(&client->conn, CLOSE_UPGRADE);
        }
        client = next;
    }
    for (RelayLink* link = LinkList.next; link != nullptr;) {
        RelayLink* next = link->next;
        if (is_tls(&link->conn)) {
            if (link->conn.client.tls != nullptr) send_link_notice(link);
            close_connection(&link->conn, CLOSE_UPGRADE);
        }
        link = next;
    }
    // Freed only when both walks are over.
    free_retired_records();
}

// A negotiation at linking whose server half is TLS cannot move: it fails as a CONN
// fails, the server told goodbye, the client kept unlinked. The count of them.
static unsigned end_tls_negotiations() {
    // A count above zero tells hand_over that the state it has written is out of date.
    unsigned ended = 0;
    for (ClientConn* client = ClientList.next; client != nullptr; client = client->next) {
        if (client->conn.closing || client->state != CLIENT_NEGOTIATING ||
            client->conn.server.tls == nullptr)
            continue;
        ConnectFailure failure = {UPSTREAM_TLS_FAILED, 0, "the proxy is being upgraded", ""};
        abandon_server_phase(client, &failure);
        ++ended;
    }
    return ended;
}

// The handover holds passwords and SASL credentials: no copy outlives its use.
static void wipe(std::vector<unsigned char>* bytes) {
    // Must come before clear and shrink_to_fit, after which the bytes are out of reach. A plain
    // memset before a release may be optimised away; explicit_bzero is not.
    if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
    bytes->clear();
    bytes->shrink_to_fit();
}

// Takes the listener settings from the running config, not from the file, which may have been
// edited since. The new image reads the file for itself and then lays these values over it.
static void fill_header(HandoverHeader* header, unsigned tls_closed) {
    *header = HandoverHeader{};
    copy_bounded(header->version, reported_version(), sizeof header->version);
    header->tls_closed = tls_closed;
    header->daemon_port = running_config->daemon_port;
    header->tls_port = running_config->tls_port;
    copy_bounded(header->listen_address, running_config->listen_address,
                 sizeof header->listen_address);
    copy_bounded(header->tls_cert_file, running_config->tls_cert_file,
                 sizeof header->tls_cert_file);
    copy_bounded(header->tls_key_file, running_config->tls_key_file, sizeof header->tls_key_file);
}

// At the end of a turn: nothing is read between the state written and the exec.
// A password check in flight goes over as its line not yet read.
// The state as it stands, within the limits; false once refused.
static bool write_within_limits(HandoverWriter* writer, HandoverHeader* header, unsigned tls) {
    fill_header(header, tls);
    handover_write_state(writer, header);
    char reason[300];
    if (within_limits(writer, reason, sizeof reason)) return true;
    wipe(&writer->bytes);
    refuse("%s", reason);
    return false;
}

static void hand_over(Task*) {
    unsigned tls = count_tls();
    HandoverWriter writer{};
    HandoverHeader header;
    if (!write_within_limits(&writer, &header, tls)) return;
    // Past the last refusal: the negotiations that cannot move end, and the state is
    // written again as it now stands (smaller, so within the limits still).
    if (end_tls_negotiations() > 0) {
        wipe(&writer.bytes);
        writer = HandoverWriter{};
        handover_write_state(&writer, &header);
    }
    int memfd = write_memfd("qel-handover", writer.bytes.data(), writer.bytes.size(), 0);
    wipe(&writer.bytes);
    if (memfd < 0) {
        refuse("cannot write the handover (%s)", strerror(errno));
        return;
    }
    close_tls_connections();
    format_bounded(log_buffer, sizeof log_buffer,
                   "Upgrade to %s: %u TLS connections closed, handing over", binary_path, tls);
    log_event(running_config, log_buffer);
    char number[16];
    format_bounded(number, sizeof number, "%i", memfd);
    char* argv[] = {binary_path, const_cast<char*>("--take-over"), number, config_path, nullptr};
    for (int descriptor : writer.descriptors)
        set_close_on_exec(descriptor, false);
    set_close_on_exec(memfd, false);
    fflush(stdout);
    fflush(stderr);
    execv(binary_path, argv);
    int error = errno;
    for (int descriptor : writer.descriptors)
        set_close_on_exec(descriptor, true);
    close(memfd);
    refuse("cannot run %s (%s)", binary_path, strerror(error));
}

// A copy no one can change: the dry run reads exactly what was written.
static int sealed_memfd(const char* name, const void* bytes, size_t length) {
    int descriptor = write_memfd(name, bytes, length, MFD_ALLOW_SEALING);
    if (descriptor < 0) return -1;
    if (fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0) {
        int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    // Read from the start by the dry run, which shares this offset.
    lseek(descriptor, 0, SEEK_SET);
    return descriptor;
}

// The last check, before anything is closed: the new binary reads the state as it
// stands now with the reader its take-over runs, on a sealed copy, while the loop
// goes on. Only when it would take every record over does the exec follow, with the
// state written again as it then stands.
static void try_hand_over(Task*) {
    HandoverWriter writer{};
    HandoverHeader header;
    if (!write_within_limits(&writer, &header, count_tls())) return;
    std::vector<int32_t> given(writer.descriptors.begin(), writer.descriptors.end());
    tried_state = sealed_memfd("qel-handover-copy", writer.bytes.data(), writer.bytes.size());
    wipe(&writer.bytes);
    if (tried_state >= 0)
        tried_given =
            sealed_memfd("qel-handover-given", given.data(), given.size() * sizeof(int32_t));
    if (tried_given >= 0)
        check_errors = static_cast<int>(memfd_create("qel-check-errors", MFD_CLOEXEC));
    if (check_errors < 0) {
        int error = errno;
        end_check();
        refuse("cannot write the handover (%s)", strerror(error));
        return;
    }
    step = UPGRADE_CHECKING_HANDOVER;
    char number[16];
    format_bounded(number, sizeof number, "%i", TRIED_STATE_FD);
    start_check("--check-handover", number);
}

void upgrade_requested(int) {
    running_config = proxy_config;
    if (step != UPGRADE_IDLE) {
        log_event(running_config, "Upgrade already under way: SIGUSR2 ignored");
        return;
    }
    task_init(&handover_task, hand_over, nullptr);
    task_init(&try_task, try_hand_over, nullptr);
    timer_init(&check_deadline, check_too_slow, nullptr);
    timer_init(&check_poll, poll_check, nullptr);
    step = UPGRADE_CHECKING_CONFIG;
    format_bounded(log_buffer, sizeof log_buffer, "Upgrade to %s requested", binary_path);
    log_event(running_config, log_buffer);
    if (binary_path[0] == '\0') {
        refuse("the path this binary was started from is not known");
        return;
    }
    struct stat info;
    if (stat(binary_path, &info) != 0) {
        refuse("%s: %s", binary_path, strerror(errno));
        return;
    }
    if (!S_ISREG(info.st_mode) || access(binary_path, X_OK) != 0) {
        refuse("%s is not an executable file", binary_path);
        return;
    }
    start_check("--check", config_path);
}

// --- the new image ---

static HandoverHeader header;

bool take_over_listeners(int descriptor, ProxyConfig* config) {
    bool read = handover_load(descriptor, &handed);
    close(descriptor);
    if (!read || handover_read_header(handed.data(), handed.size(), &header) != HANDOVER_READ) {
        warn("Upgrade: the handover cannot be read: starting afresh");
        wipe(&handed);
        return false;
    }
    // The listeners stay as they were opened, as on SIGHUP.
    ProxyConfig opened = *config;
    opened.daemon_port = header.daemon_port;
    opened.tls_port = header.tls_port;
    copy_bounded(opened.listen_address, header.listen_address, sizeof opened.listen_address);
    keep_listeners(&opened, config);
    config->daemon_port = header.daemon_port;
    copy_bounded(config->listen_address, header.listen_address, sizeof config->listen_address);
    if (config->tls_port != header.tls_port) {
        config->tls_port = header.tls_port;
        copy_bounded(config->tls_cert_file, header.tls_cert_file, sizeof config->tls_cert_file);
        copy_bounded(config->tls_key_file, header.tls_key_file, sizeof config->tls_key_file);
    }
    return true;
}

void take_over_connections(ProxyConfig* config, bool tls_ready) {
    running_config = config;
    HandoverOutcome outcome;
    HandoverGiven given = {inherited_known ? inherited.data() : nullptr,
                           static_cast<int>(inherited.size())};
    static const int none = NO_SOCKET;
    if (reader_fails()) given = {&none, 0};
    handover_restore(handed.data(), handed.size(), given, &outcome);
    wipe(&handed);
    count_metric(METRIC_UPGRADES_DONE);
    // Without its certificate the T port cannot serve: it closes, the rest goes on.
    if (outcome.tls_listener >= 0 && !tls_ready) {
        log_event(config, "Upgrade: the T port's certificate cannot be used: the T port is closed");
        close_unadmitted(outcome.tls_listener);
        outcome.tls_listener = NO_SOCKET;
        config->tls_port = 0;
    }
    adopt_listeners(outcome.listener, outcome.tls_listener);
    if (outcome.dropped > 0) {
        format_bounded(log_buffer, sizeof log_buffer,
                       "Upgrade: %u handed-over records could not be restored", outcome.dropped);
        log_event(config, log_buffer);
    }
    format_bounded(log_buffer, sizeof log_buffer,
                   "QEL upgraded from %s to %s: %u links and %u clients kept, %u TLS connections "
                   "closed",
                   outcome.header.version, reported_version(), outcome.links, outcome.clients,
                   outcome.header.tls_closed);
    log_event(config, log_buffer);
    // As after a reload: standard output stays quiet once the proxy has started.
    warn("%s", log_buffer);
}
