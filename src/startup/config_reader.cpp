// SPDX-License-Identifier: MIT
#include "startup/config_reader.h"

#include "startup/exit_codes.h"
#include "startup/log_reopen.h"
#include "startup/safe_files.h"
#include "startup/warnings.h"
#include "util/bounded.h"
#include "util/tokens.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

// Turns the config file into a ProxyConfig, one line at a time. read_config takes pieces from
// read_piece, cuts them into tokens with split_config_line and hands them to apply_config_line,
// which tries apply_new_key first and then the older keys. A faulty value is warned about and its
// line skipped, while a failed vhost allocation ends the read. The line number, the requirement
// bits and the lists of skipped lines are file-level state that read_config resets, so
// describe_incomplete speaks of the latest read and must be called before the next one.
static const char CONFIG_SEPARATORS[] = ": \n\r,";
constexpr unsigned REQUIRE_DAEMON = 1;
constexpr unsigned REQUIRE_SUPERVISOR = 2;

constexpr int REPORTED_TOKENS = 20;

bool config_fail_allocations = false;
bool config_check_only = false;
FILE* config_report_stream = nullptr;
// One bit for a valid D line and one for an S line, set while reading. read_config succeeds only
// with both, and describe_incomplete later looks for the missing ones.
static unsigned config_requirements = 0;
// The physical line read_config is at, for warnings; 0 outside read_config.
static int config_line_number = 0;
static const char LOG_FILE[] = "log file";

// The D and S lines that were skipped, so that an incomplete file can say which.
constexpr int NAMED_SKIPS = 8;
// count goes on past NAMED_SKIPS, while numbers holds the first eight: with ten skipped lines
// count is 10, and describe_missing uses the difference for its "and 2 more".
struct SkippedLines {
    int numbers[NAMED_SKIPS];
    int count;
};
static SkippedLines skipped_daemon, skipped_supervisor;

// The bound is tested before the store and the count raised regardless, so a file with many bad
// lines cannot write past the array.
static void note_skipped(SkippedLines* skipped) {
    if (skipped->count < NAMED_SKIPS) skipped->numbers[skipped->count] = config_line_number;
    ++skipped->count;
}

// Has to run before read_config, as reload_config does it: an X line writes the same field and so
// wins over the environment.
void apply_environment(ProxyConfig* config) {
    const char* host = getenv("IRC_HOST");
    if (host != nullptr) copy_bounded(config->default_vhost, host, sizeof config->default_vhost);
}

// Walks to the tail and links a zeroed entry there, which keeps the vhosts in file order and the
// new entry's next null. The list is untouched when nullptr is returned. first must not be null,
// since its next is read at once.
VhostEntry* append_vhost(VhostEntry* first) {
    VhostEntry* last = first;
    while (last->next != nullptr)
        last = last->next;
    if (config_fail_allocations) return nullptr;
    auto* entry = static_cast<VhostEntry*>(calloc(1, sizeof(VhostEntry)));
    if (entry == nullptr) return nullptr;
    last->next = entry;
    return entry;
}

static FILE* report_stream() {
    return config_report_stream != nullptr ? config_report_stream : stdout;
}

void report_option_line(int count, char** tokens) {
    FILE* out = report_stream();
    fprintf(out, "--Option line in error:(%i)\n", count);
    int shown = count < REPORTED_TOKENS ? count : REPORTED_TOKENS;
    for (int i = 0; i < shown; ++i)
        fprintf(out, "    %i:%s\n", i, tokens[i]);
    if (count > shown) fprintf(out, "    ...and %i more\n", count - shown);
}

static void open_log_stream(ProxyConfig* config, const char* path, bool asked) {
    // Kept before the open is tried, so that a path that fails now is still known to log_reopen,
    // which can try it again later.
    copy_bounded(reader_log_path, path, sizeof reader_log_path);
    if (asked && !config_check_only) reader_log_wanted = true;
    if (config_check_only) {
        check_append_file(path, LOG_FILE);
        return;
    }
    // Nothing writes to a replaced stream again, so it is closed.
    if (config->log_stream != nullptr) fclose(config->log_stream);
    config->log_stream = open_append_file(path, LOG_FILE);
}

// Forces the port into 1025..65534 instead of refusing it: 80 becomes 1025, 70000 becomes 65534
// and 6667 stays.
static uint32_t clamp_conn_port(uint32_t port) {
    if (port < 1025) return 1025;
    if (port > 65534) return 65534;
    return port;
}

// The first vhost is stored inside the record itself and needs no allocation; has_vhosts tells
// whether that place is taken. Later ones are appended on the heap. Returns 1 when memory runs
// out, which makes read_config stop with EXIT_FATAL.
static int add_vhost(ProxyConfig* config, const char* name) {
    if (config->has_vhosts == 0) {
        copy_bounded(config->vhosts.name, name, CONFIG_TEXT_SIZE);
        config->has_vhosts = 1;
        return 0;
    }
    VhostEntry* entry = append_vhost(&config->vhosts);
    if (entry == nullptr) {
        fprintf(report_stream(), "Ram error\n");
        return 1;
    }
    copy_bounded(entry->name, name, CONFIG_TEXT_SIZE);
    return 0;
}

// The values are not named: a forgotten user limit leaves the password in its place.
static bool daemon_values_valid(char** tokens, int32_t* port, int32_t* limit) {
    // The order matters: *port is compared only once read_number has reported a number.
    if (read_number(tokens[1], port) != NUMBER_READ || *port < 1 || *port > 65535) {
        warn("Skipping D line %i: port not within 1..65535", config_line_number);
        return false;
    }
    // Both failures get their own warning, and the reading itself then decides the result, so the
    // caller uses limit only after NUMBER_READ.
    NumberReading reading = read_number(tokens[2], limit);
    if (reading == NUMBER_NO_DIGITS)
        warn("Skipping D line %i: user limit has no digits", config_line_number);
    else if (reading == NUMBER_TOO_LARGE)
        warn("Skipping D line %i: user limit too large", config_line_number);
    return reading == NUMBER_READ;
}

static void apply_daemon_line(ProxyConfig* config, int count, char** tokens) {
    // Both numbers are checked before anything is stored, so a bad D line changes no setting and
    // does not set the requirement bit. It is noted instead, to be named if no other D line turns
    // out valid.
    int32_t port, limit;
    if (!daemon_values_valid(tokens, &port, &limit)) {
        note_skipped(&skipped_daemon);
        return;
    }
    config_requirements |= REQUIRE_DAEMON;
    config->daemon_port = static_cast<uint32_t>(port);
    config->max_users = static_cast<uint32_t>(limit);
    // Tokens are counted with the key: "D 6667 50" has three and names no password, "D 6667 50
    // secret" has four.
    if (count > 3) {
        copy_bounded(config->client_password, tokens[3], CONFIG_TEXT_SIZE);
        config->password_required = 1;
        // Kept as files have always read, but named: it is how a comment after the
        // values reads.
        if (tokens[3][0] == '#')
            warn("D line %i: the client password begins with #: a comment after the values "
                 "is read as the password",
                 config_line_number);
    }
}

// Needs four tokens (key, port, certificate file, key file), which least_tokens has ensured before
// the call. The files are not opened here; only their paths are kept.
static void apply_tls_port_line(ProxyConfig* config, char** tokens) {
    int32_t port;
    if (read_number(tokens[1], &port) != NUMBER_READ || port < 1 || port > 65535) {
        warn("Skipping T line %i: port not within 1..65535", config_line_number);
        return;
    }
    config->tls_port = static_cast<uint32_t>(port);
    copy_bounded(config->tls_cert_file, tokens[2], CONFIG_TEXT_SIZE);
    copy_bounded(config->tls_key_file, tokens[3], CONFIG_TEXT_SIZE);
}

// The prefix length after a slash, within the address's bits; -1 when it is not one.
static int read_prefix(const char* text, int bits) {
    int32_t prefix;
    if (text[0] < '0' || text[0] > '9' || read_number(text, &prefix) != NUMBER_READ) return -1;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return -1;
    // With 32 bits, 8 and 32 are accepted and 33 gives -1.
    return prefix <= bits ? prefix : -1;
}

// "F 192.0.2.7", "F 10.0.0.0/8", "F [2001:db8::1]", "F [2001:db8::]/48": the prefix
// may stand inside the brackets or as the token after them.
static void apply_balancer_line(ProxyConfig* config, int count, char** tokens) {
    char address[CONFIG_TEXT_SIZE];
    // The slash is overwritten below to end the address, so this works on a copy and leaves the
    // token whole.
    copy_bounded(address, tokens[1], sizeof address);
    const char* prefix_text = nullptr;
    if (char* slash = strchr(address, '/')) {
        *slash = '\0';
        prefix_text = slash + 1;
    } else if (count > 2 && tokens[2][0] == '/') {
        prefix_text = tokens[2] + 1;
    }
    TrustedBalancer balancer{};
    if (!net_parse_address(address, &balancer.network)) {
        warn("Skipping F line %i: not an address", config_line_number);
        return;
    }
    int bits = balancer.network.family == AF_INET ? 32 : 128;
    balancer.prefix = prefix_text != nullptr ? read_prefix(prefix_text, bits) : bits;
    if (balancer.prefix < 0) {
        warn("Skipping F line %i: prefix length not within 0..%i", config_line_number, bits);
        return;
    }
    // The last check before the append, which keeps balancer_count at or below the array's size.
    // Lines beyond the limit are warned about and the earlier balancers stay.
    if (config->balancer_count >= TRUSTED_BALANCERS_MAX) {
        warn("Skipping F line %i: more than %i balancers", config_line_number,
             TRUSTED_BALANCERS_MAX);
        return;
    }
    config->balancers[config->balancer_count++] = balancer;
}

static void apply_metrics_line(ProxyConfig* config, int count, char** tokens) {
    int32_t port;
    if (read_number(tokens[1], &port) != NUMBER_READ || port < 1 || port > 65535) {
        warn("Skipping O line %i: port not within 1..65535", config_line_number);
        return;
    }
    NetAddress address;
    // Parsed only as a check: the record keeps the address as text. It comes before the stores, so
    // a bad address also leaves the port of an earlier O line in place.
    if (count > 2 && !net_parse_address(tokens[2], &address)) {
        warn("Skipping O line %i: not an address", config_line_number);
        return;
    }
    config->metrics_port = static_cast<uint32_t>(port);
    // An O line without an address stores an empty one, so it also clears the address of an
    // earlier O line.
    copy_bounded(config->metrics_address, count > 2 ? tokens[2] : "", CONFIG_TEXT_SIZE);
}

// N [port]: the ident server, on 113 unless a port is named.
static void apply_ident_line(ProxyConfig* config, int count, char** tokens) {
    int32_t port = 113;
    if (count > 1 && (read_number(tokens[1], &port) != NUMBER_READ || port < 1 || port > 65535)) {
        warn("Skipping N line %i: port not within 1..65535", config_line_number);
        return;
    }
    config->ident_port = static_cast<uint32_t>(port);
}

// Writes *value only on success, which is why an omitted cool-down can rely on the default set
// before the call.
static bool read_positive(const char* text, uint32_t* value) {
    int32_t number;
    if (read_number(text, &number) != NUMBER_READ || number < 1) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// R <connects> <seconds> [cool-down seconds]
static void apply_pace_line(ProxyConfig* config, int count, char** tokens) {
    // "R 5 60" gives 5 connects, 60 seconds and a cool-down of 600; a fourth token replaces the
    // 600. All numbers are read into locals first, so one bad value leaves the whole earlier
    // pacing unchanged.
    uint32_t connects, seconds, cooldown = 600;
    if (!read_positive(tokens[1], &connects) || !read_positive(tokens[2], &seconds) ||
        (count > 3 && !read_positive(tokens[3], &cooldown))) {
        warn("Skipping R line %i: connects, seconds and cool-down must be numbers above 0",
             config_line_number);
        return;
    }
    config->pace_connects = connects;
    config->pace_seconds = seconds;
    config->pace_cooldown = cooldown;
}

// The counts include the key itself: T needs a port and two files, R two numbers, N nothing more,
// and the other new keys one value.
static int least_tokens(char key) {
    if (key == 'T') return 4;
    if (key == 'R') return 3;
    if (key == 'N') return 1;
    return 2;
}

// The keys that older files never had: TLS, the listening address, balancers,
// metrics, ident and pacing.
static bool apply_new_key(ProxyConfig* config, int count, char** tokens) {
    // Clearing bit 0x20 turns a lower-case ASCII letter into upper case, so "t" and "T" are the
    // same key. Only the token's first character counts.
    char key = static_cast<char>(tokens[0][0] & ~0x20);
    // strchr also finds the terminating NUL of its string, so a key of 0 would pass as known
    // without the second test.
    if (strchr("ABTFONR", key) == nullptr || key == '\0') return false;
    // The handlers index tokens without checking the count for their required values, so short
    // lines must end here. True is returned all the same: the key was recognised, and the older
    // keys need not be tried.
    if (count < least_tokens(key)) {
        report_option_line(count, tokens);
        return true;
    }
    if (key == 'N')
        apply_ident_line(config, count, tokens);
    else if (key == 'R')
        apply_pace_line(config, count, tokens);
    else if (key == 'A')
        copy_bounded(config->extra_ca_file, tokens[1], CONFIG_TEXT_SIZE);
    else if (key == 'B')
        copy_bounded(config->listen_address, tokens[1], CONFIG_TEXT_SIZE);
    else if (key == 'F')
        apply_balancer_line(config, count, tokens);
    else if (key == 'O')
        apply_metrics_line(config, count, tokens);
    else
        apply_tls_port_line(config, tokens);
    return true;
}

// Expects at least one token, as read_config ensures. The result is 0 for skipped and unknown
// lines too; only a vhost that cannot be allocated gives another value and ends the read.
int apply_config_line(ProxyConfig* config, int count, char** tokens) {
    char key = tokens[0][0];
    if (key == '#') return 0;
    if (apply_new_key(config, count, tokens)) return 0;
    if (key == 'C') {
        int32_t port;
        if (count < 2) return 0;
        if (read_number(tokens[1], &port) == NUMBER_TOO_LARGE)
            warn("Skipping C line %i: port too large", config_line_number);
        else
            config->conn_port = clamp_conn_port(static_cast<uint32_t>(port));
        return 0;
    }
    if (key == 'I' || key == 'i') {
        open_log_stream(config, count >= 2 ? tokens[1] : ".ident", false);
        return 0;
    }
    int needed = (key == 'D' || key == 'd') ? 3 : 2;
    if (strchr("DdLlPpSsVvXx", key) == nullptr || key == '\0') {
        fprintf(report_stream(), "Skipping unknown Field in conf file: (%c)\n", key);
        return 0;
    }
    if (count < needed) {
        report_option_line(count, tokens);
        // A D or S line that is too short counts as skipped, so that an incomplete file can be
        // explained by its number.
        if (key == 'D' || key == 'd') note_skipped(&skipped_daemon);
        if (key == 'S' || key == 's') note_skipped(&skipped_supervisor);
        return 0;
    }
    switch (key) {
    case 'D':
    case 'd':
        apply_daemon_line(config, count, tokens);
        return 0;
    case 'L':
    case 'l':
        open_log_stream(config, tokens[1], true);
        // Logging is turned on only with a stream to write to. When the path could not be opened,
        // reader_log_wanted stays true beside a null stream, and log_reopen takes that as the sign
        // to try again.
        if (config->log_stream != nullptr) config->logging = 1;
        return 0;
    case 'P':
    case 'p':
        copy_bounded(config->pid_path, tokens[1], CONFIG_TEXT_SIZE);
        return 0;
    case 'S':
    case 's':
        copy_bounded(config->supervisor_password, tokens[1], CONFIG_TEXT_SIZE);
        config_requirements |= REQUIRE_SUPERVISOR;
        return 0;
    case 'V':
    case 'v':
        return add_vhost(config, tokens[1]);
    default: // X, x
        copy_bounded(config->default_vhost, tokens[1], CONFIG_TEXT_SIZE);
        return 0;
    }
}

// The first byte of a line that is no separator: its key.
static char key_of(const char* line) {
    // The end is tested first because strchr would find the NUL too and the loop would run past
    // the line. A line of separators only gives '\0'.
    while (*line != '\0' && strchr(CONFIG_SEPARATORS, *line) != nullptr)
        ++line;
    return *line;
}

// Lines that name an address keep a bracketed value whole, colons and all, so
// that an IPv6 literal can be written: V [2001:db8::10].
static int split_config_line(char* line, char** tokens) {
    // The key has to be known before the split, since the colon is a separator: a plain split
    // would break 2001:db8::10 apart.
    char key = static_cast<char>(key_of(line) & ~0x20);
    if (strchr("VXBFO", key) == nullptr || key == '\0')
        return split_tokens(line, CONFIG_SEPARATORS, tokens, CONFIG_MAX_TOKENS);
    return split_bracketed_tokens(line, CONFIG_SEPARATORS, tokens, CONFIG_MAX_TOKENS);
}

// A piece that only ends the line it continues, as after a line of exactly 1023
// characters, changes nothing.
static bool only_line_end(const char* piece) {
    return strcmp(piece, "\n") == 0 || strcmp(piece, "\r\n") == 0;
}

// Reads one piece of at most 1023 bytes. Pieces of a longer line are still handled as
// lines of their own, as stored files may rely on, but the line is named once.
static bool read_piece(FILE* file, char* piece, int capacity, bool* continued, bool* named) {
    // fgets ends a full piece in the last byte; a NUL byte read is no end of piece.
    piece[capacity - 1] = 'x';
    if (fgets(piece, capacity, file) == nullptr) return false;
    // Only a piece that starts a new line raises the number, so warnings about later pieces still
    // name the physical line.
    if (!*continued) {
        ++config_line_number;
        *named = false;
    } else if (!*named && !only_line_end(piece)) {
        warn("Line %i is longer than %i characters: read in pieces", config_line_number,
             capacity - 1);
        *named = true;
    }
    *continued = piece[capacity - 1] == '\0' && piece[capacity - 2] != '\n';
    return true;
}

// config must already hold its defaults, since only fields named in the file are written. On
// failure it may be partly filled, so the caller has to treat it as unusable but still release
// what it owns.
int read_config(const char* path, ProxyConfig* config) {
    // Reset before the file is opened, so that even a missing file leaves nothing from an earlier
    // read behind.
    config_requirements = 0;
    skipped_daemon.count = skipped_supervisor.count = 0;
    reader_log_path[0] = '\0';
    reader_log_wanted = false;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return EXIT_CONFIG_MISSING;
    char line[1024];
    char* tokens[CONFIG_MAX_TOKENS];
    bool continued = false, named = false;
    int result = 0;
    config_line_number = 0;
    while (result == 0 && read_piece(file, line, sizeof line, &continued, &named)) {
        int count = split_config_line(line, tokens);
        // Blank lines have no tokens, and apply_config_line reads tokens[0] without a check.
        if (count == 0) continue;
        if (apply_config_line(config, count, tokens) != 0) result = EXIT_FATAL;
    }
    fclose(file);
    config_line_number = 0;
    if (result != 0) return result;
    return config_requirements == (REQUIRE_DAEMON | REQUIRE_SUPERVISOR) ? 0
                                                                        : EXIT_CONFIG_INCOMPLETE;
}

// "no valid D line, lines 2 and 5 skipped"
static void describe_missing(char* text, size_t capacity, const char* what,
                             const SkippedLines* skipped) {
    append_bounded(text, what, capacity);
    if (skipped->count == 0) return;
    append_bounded(text, skipped->count == 1 ? ", line " : ", lines ", capacity);
    int named = skipped->count < NAMED_SKIPS ? skipped->count : NAMED_SKIPS;
    char number[16];
    for (int i = 0; i < named; ++i) {
        if (i > 0) append_bounded(text, i == skipped->count - 1 ? " and " : ", ", capacity);
        format_bounded(number, sizeof number, "%i", skipped->numbers[i]);
        append_bounded(text, number, capacity);
    }
    if (skipped->count > named) {
        format_bounded(number, sizeof number, " and %i more", skipped->count - named);
        append_bounded(text, number, capacity);
    }
    append_bounded(text, " skipped", capacity);
}

void describe_incomplete(char* text, size_t capacity) {
    text[0] = '\0';
    // Skipped D lines are mentioned only when no valid one was found; the S part below works the
    // same way.
    if ((config_requirements & REQUIRE_DAEMON) == 0)
        describe_missing(text, capacity, "no valid D line", &skipped_daemon);
    if ((config_requirements & REQUIRE_SUPERVISOR) == 0) {
        if (text[0] != '\0') append_bounded(text, "; ", capacity);
        describe_missing(text, capacity, "no S line", &skipped_supervisor);
    }
}
