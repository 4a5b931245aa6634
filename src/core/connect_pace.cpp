// SPDX-License-Identifier: MIT
#include "core/connect_pace.h"

#include "core/client_protocol.h"
#include "core/handover_record.h"
#include "core/timers.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

int refusal_watches = 0;
int refusal_links_watched = 0;
int quick_close_ms = QUICK_CLOSE_MS;

// Both addresses whole: family and bytes of the local one, then of the server's.
using PairKey = std::array<uint8_t, 2 * (1 + 16)>;

struct QueuedConnect {
    ClientConn* client;
    PendingCommand* command;
    PacedConnect go;
};

struct PacePair {
    NetAddress local;
    NetAddress server;
    std::deque<int64_t> sent; // the latest connects out, oldest first, at most R's count
    std::deque<QueuedConnect> queue;
    Timer release;        // the head of the queue may go, or the pair may be forgotten
    Timer cool;           // the end of the cool-down
    int64_t cool_until;   // monotonic; 0 while not cooling
    time_t refused_at;    // wall clock, for the client and BWHO
    time_t cool_until_at; // wall clock
    int quick_closes;     // links the server closed soon, without a 001, in a row
    char reason[REFUSAL_REASON_SIZE];
};

// Ordered, so that BWHO lists the cooling pairs in a stable order; a pair's
// address stays as others come and go, which its timers need.
static std::map<PairKey, PacePair> pairs;

// What the server said so far on one new link.
struct RefusalWatch {
    PairKey key;
    int64_t started;
    int32_t seen;   // bytes read; past the limit lines are no longer looked at
    bool error;     // an ERROR line came: a close now is a refusal
    int16_t length; // of the line being read, cut at the buffer
    char reason[REFUSAL_REASON_SIZE];
    char line[512];
};
static std::unordered_map<int, RefusalWatch> watches;
// Links read past the watched bytes without a 001: only their close is heeded, and
// the relay no longer looks their bytes up.
static std::unordered_map<int, RefusalWatch> read_past;

static void count_watches() {
    refusal_watches = static_cast<int>(watches.size());
    refusal_links_watched = static_cast<int>(watches.size() + read_past.size());
}
// Which pair's queue each waiting client is in.
static std::unordered_map<const ClientConn*, PacePair*> queued_in;

static PairKey pair_key(const NetAddress* local, const NetAddress* server) {
    PairKey key{};
    key[0] = static_cast<uint8_t>(local->family);
    memcpy(key.data() + 1, local->bytes, 16);
    key[17] = static_cast<uint8_t>(server->family);
    memcpy(key.data() + 18, server->bytes, 16);
    return key;
}

static bool pacing() { return proxy_config != nullptr && proxy_config->pace_connects != 0; }
static int64_t window_ms() { return int64_t(proxy_config->pace_seconds) * 1000; }

static void format_local(const NetAddress* local, char* text, size_t capacity) {
    if (local->family == 0)
        copy_bounded(text, "*", capacity);
    else
        net_format_address(local, text, capacity);
}

static void format_pair(const PacePair* pair, char* local, char* server) {
    format_local(&pair->local, local, ADDRESS_TEXT_SIZE);
    net_format_address(&pair->server, server, ADDRESS_TEXT_SIZE);
}

// Sends older than the window no longer count.
static void forget_old_sends(PacePair* pair, int64_t now) {
    while (!pair->sent.empty() && pair->sent.front() <= now - window_ms())
        pair->sent.pop_front();
}

// When the position-th of the queue may go out, as the pair's sends now stand.
static int64_t slot_of(const PacePair* pair, size_t position, int64_t now) {
    if (!pacing()) return now;
    std::deque<int64_t> times = pair->sent;
    size_t most = proxy_config->pace_connects;
    int64_t slot = now;
    for (size_t i = 0; i <= position; ++i) {
        slot = times.size() < most ? now : times[times.size() - most] + window_ms();
        if (slot < now) slot = now;
        times.push_back(slot);
    }
    return slot;
}

static bool idle(const PacePair* pair) {
    return pair->queue.empty() && pair->cool_until == 0 && pair->sent.empty();
}

// Armed while the pair holds anything: for the head of its queue, else for the
// moment its last send leaves the window.
static void arm_release(PacePair* pair, int64_t now) {
    if (!pair->queue.empty())
        timer_arm(&pair->release, slot_of(pair, 0, now) - now);
    else if (!pair->sent.empty())
        timer_arm(&pair->release, pair->sent.back() + window_ms() - now);
    else
        timer_cancel(&pair->release);
}

static void forget_pair_if_idle(PacePair* pair) {
    if (!idle(pair)) return;
    timer_cancel(&pair->release);
    timer_cancel(&pair->cool);
    pairs.erase(pair_key(&pair->local, &pair->server));
}

// A client busy with another command (a lookup, a listing) is tried again shortly.
constexpr int BUSY_RETRY_MS = 200;

static void release_due(Timer* timer) {
    auto* pair = static_cast<PacePair*>(timer->owner);
    int64_t now = clock_now_ms();
    forget_old_sends(pair, now);
    // Without an R line now (a reload), whatever waits goes.
    while (!pair->queue.empty() && (!pacing() || pair->sent.size() < proxy_config->pace_connects)) {
        QueuedConnect head = pair->queue.front();
        if (head.client->state != CLIENT_REGISTERING || head.client->command != nullptr) {
            timer_arm(&pair->release, BUSY_RETRY_MS);
            return;
        }
        pair->queue.pop_front();
        queued_in.erase(head.client);
        NetAddress local = pair->local, server = pair->server;
        head.go(head.client, head.command, &local, &server);
    }
    arm_release(pair, now);
    forget_pair_if_idle(pair);
}

static void cool_over(Timer* timer) {
    auto* pair = static_cast<PacePair*>(timer->owner);
    pair->cool_until = 0;
    pair->quick_closes = 0;
    char local[ADDRESS_TEXT_SIZE], server[ADDRESS_TEXT_SIZE];
    format_pair(pair, local, server);
    format_bounded(log_buffer, sizeof log_buffer, "Cool-down of %s -> %s over", local, server);
    log_event(proxy_config, log_buffer);
    forget_pair_if_idle(pair);
}

static PacePair* find_pair(const NetAddress* local, const NetAddress* server, bool make) {
    PairKey key = pair_key(local, server);
    auto found = pairs.find(key);
    if (found != pairs.end()) return &found->second;
    if (!make) return nullptr;
    PacePair* pair = &pairs[key];
    pair->local = *local;
    pair->server = *server;
    timer_init(&pair->release, release_due, pair);
    timer_init(&pair->cool, cool_over, pair);
    return pair;
}

static void fill_cooling(const PacePair* pair, ConnectFailure* failure) {
    failure->kind = UPSTREAM_COOLING;
    copy_bounded(failure->reason, pair->reason, sizeof failure->reason);
    failure->refused_at = pair->refused_at;
    failure->retry_after = pair->cool_until_at;
}

static void log_queued_failure(const ClientConn* client, const PendingCommand* command,
                               const PacePair* pair) {
    char server[ADDRESS_TEXT_SIZE];
    net_format_address(&pair->server, server, sizeof server);
    format_bounded(log_buffer, sizeof log_buffer,
                   "Failed conn to %s port %s%u from %s@%s: %s refused this address", command->text,
                   command->tls ? "+" : "", command->port, client_protocol->session_nick(client),
                   client->peer_host, server);
    log_event(proxy_config, log_buffer);
}

// Those waiting for a pair that now cools down are told at once.
static void fail_queue(PacePair* pair) {
    while (!pair->queue.empty()) {
        QueuedConnect head = pair->queue.front();
        pair->queue.pop_front();
        queued_in.erase(head.client);
        ConnectFailure failure{};
        fill_cooling(pair, &failure);
        failure.server = head.command->text;
        log_queued_failure(head.client, head.command, pair);
        client_protocol->report_connect_failure(head.client, &failure);
        explicit_bzero(head.command, sizeof *head.command);
        free(head.command);
    }
}

static void start_cooling(PacePair* pair, const char* reason) {
    if (pair->cool_until != 0 || !pacing()) return;
    int64_t cooldown_ms = int64_t(proxy_config->pace_cooldown) * 1000;
    pair->cool_until = clock_now_ms() + cooldown_ms;
    pair->refused_at = time(nullptr);
    pair->cool_until_at = pair->refused_at + proxy_config->pace_cooldown;
    copy_bounded(pair->reason, reason, sizeof pair->reason);
    timer_arm(&pair->cool, cooldown_ms);
    char local[ADDRESS_TEXT_SIZE], server[ADDRESS_TEXT_SIZE];
    format_pair(pair, local, server);
    format_bounded(log_buffer, sizeof log_buffer, "Cool-down of %s -> %s for %u s: %s", local,
                   server, proxy_config->pace_cooldown, reason);
    log_event(proxy_config, log_buffer);
    fail_queue(pair);
}

static void cool_by_key(const PairKey& key, const char* reason) {
    auto found = pairs.find(key);
    if (found != pairs.end()) start_cooling(&found->second, reason);
}

PaceVerdict pace_connect(ClientConn* client, const NetAddress* local, const NetAddress* server,
                         PacedConnect go, int* wait_seconds, ConnectFailure* failure) {
    if (!pacing()) return PACE_GO;
    // A pair is made only once it holds something.
    PacePair* pair = find_pair(local, server, false);
    if (pair == nullptr) return PACE_GO;
    if (pair->cool_until != 0) {
        fill_cooling(pair, failure);
        return PACE_COOLING;
    }
    int64_t now = clock_now_ms();
    forget_old_sends(pair, now);
    if (pair->queue.empty() && pair->sent.size() < proxy_config->pace_connects) return PACE_GO;
    if (pair->queue.size() >= PACE_QUEUE_LIMIT) return PACE_QUEUE_FULL;
    int64_t slot = slot_of(pair, pair->queue.size(), now);
    pair->queue.push_back({client, client->command, go});
    queued_in[client] = pair;
    client->command = nullptr;
    *wait_seconds = static_cast<int>((slot - now + 999) / 1000);
    arm_release(pair, now);
    return PACE_QUEUED;
}

static void start_watch(int socket, const PairKey& key) {
    RefusalWatch watch{};
    watch.key = key;
    watch.started = clock_now_ms();
    watches[socket] = watch;
    count_watches();
}

void pace_connect_sent(int server_socket, const NetAddress* local, const NetAddress* server) {
    if (!pacing()) return;
    PacePair* pair = find_pair(local, server, true);
    int64_t now = clock_now_ms();
    forget_old_sends(pair, now);
    pair->sent.push_back(now);
    while (pair->sent.size() > proxy_config->pace_connects)
        pair->sent.pop_front();
    if (pair->queue.empty()) arm_release(pair, now);
    start_watch(server_socket, pair_key(local, server));
}

void pace_forget_client(ClientConn* client) {
    auto found = queued_in.find(client);
    if (found == queued_in.end()) return;
    PacePair* pair = found->second;
    queued_in.erase(found);
    for (auto at = pair->queue.begin(); at != pair->queue.end(); ++at) {
        if (at->client != client) continue;
        explicit_bzero(at->command, sizeof *at->command);
        free(at->command);
        pair->queue.erase(at);
        break;
    }
    // Those behind it may go sooner; an idle pair is forgotten by its timer.
    arm_release(pair, clock_now_ms());
    if (idle(pair)) timer_arm(&pair->release, 0);
}

// --- the watch of a new link ---

static void end_watch(std::unordered_map<int, RefusalWatch>::iterator at) {
    watches.erase(at);
    count_watches();
}

// The text after a command: its trailing parameter where there is one.
static void take_reason(RefusalWatch* watch, const char* rest, int length) {
    const char* colon = static_cast<const char*>(memchr(rest, ':', static_cast<size_t>(length)));
    if (colon != nullptr) {
        length -= static_cast<int>(colon + 1 - rest);
        rest = colon + 1;
    }
    // Kept as sent: the log and the notices clean it as they show it.
    if (length >= int(sizeof watch->reason)) length = int(sizeof watch->reason) - 1;
    memcpy(watch->reason, rest, static_cast<size_t>(length));
    watch->reason[length] = '\0';
}

static bool is_word(const char* at, int length, const char* word) {
    int size = static_cast<int>(strlen(word));
    return length >= size && memcmp(at, word, static_cast<size_t>(size)) == 0 &&
           (length == size || at[size] == ' ');
}

// Skips the tags and the source; the command, and false when the watch is over.
static bool watch_line(RefusalWatch* watch, const char* line, int length) {
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n'))
        --length;
    for (char lead : {'@', ':'}) {
        if (length == 0 || line[0] != lead) continue;
        const char* space =
            static_cast<const char*>(memchr(line, ' ', static_cast<size_t>(length)));
        if (space == nullptr) return true;
        length -= static_cast<int>(space + 1 - line);
        line = space + 1;
    }
    if (is_word(line, length, "001")) {
        PacePair* pair = nullptr;
        auto found = pairs.find(watch->key);
        if (found != pairs.end()) pair = &found->second;
        if (pair != nullptr) pair->quick_closes = 0;
        return false;
    }
    if (is_word(line, length, "ERROR")) {
        watch->error = true;
        take_reason(watch, line + 5, length - 5);
    } else if (is_word(line, length, "465") || is_word(line, length, "463")) {
        take_reason(watch, line + 3, length - 3);
        cool_by_key(watch->key, watch->reason);
        return false;
    }
    return true;
}

void refusal_watch_bytes(int server_socket, const char* bytes, long length) {
    auto at = watches.find(server_socket);
    if (at == watches.end()) return;
    RefusalWatch* watch = &at->second;
    for (long i = 0; i < length && watch->seen < REFUSAL_WATCH_BYTES; ++i, ++watch->seen) {
        if (watch->length < int(sizeof watch->line)) watch->line[watch->length++] = bytes[i];
        if (bytes[i] != '\n') continue;
        bool goes_on = watch_line(watch, watch->line, watch->length);
        watch->length = 0;
        if (!goes_on) {
            end_watch(at);
            return;
        }
    }
    if (watch->seen < REFUSAL_WATCH_BYTES) return;
    read_past[server_socket] = *watch;
    end_watch(at);
}

// The watch of the socket, taken out of its table; false when it has none.
static bool take_watch(int server_socket, RefusalWatch* watch) {
    for (auto* table : {&watches, &read_past}) {
        auto at = table->find(server_socket);
        if (at == table->end()) continue;
        *watch = at->second;
        table->erase(at);
        count_watches();
        return true;
    }
    return false;
}

void refusal_watch_closed(int server_socket, bool by_server) {
    RefusalWatch watch;
    if (!take_watch(server_socket, &watch)) return;
    if (!by_server) return;
    if (watch.error) {
        cool_by_key(watch.key, watch.reason);
        return;
    }
    if (clock_now_ms() - watch.started >= quick_close_ms) return;
    auto found = pairs.find(watch.key);
    if (found == pairs.end()) return;
    PacePair* pair = &found->second;
    if (++pair->quick_closes >= QUICK_CLOSES_TO_COOL)
        start_cooling(pair, "closed the link 3 times in a row before its welcome");
}

bool pace_cooling_pair(size_t index, CoolingPair* listed) {
    for (const auto& [key, pair] : pairs) {
        if (pair.cool_until == 0) continue;
        if (index-- > 0) continue;
        format_pair(&pair, listed->local, listed->server);
        listed->until = pair.cool_until_at;
        copy_bounded(listed->reason, pair.reason, sizeof listed->reason);
        return true;
    }
    return false;
}

// --- upgrade ---

// A pair as it crosses: moments as ages, deadlines as time left, a queued client
// by its socket, which the new image holds as the same number.
struct CarriedQueued {
    int socket;
    PendingCommand command;
};

struct CarriedPair {
    NetAddress local;
    NetAddress server;
    std::vector<int64_t> sent_ages; // oldest first
    int64_t cool_left;              // 0 when not cooling
    int64_t refused_age;            // seconds
    char reason[REFUSAL_REASON_SIZE];
    int32_t quick_closes;
    std::vector<CarriedQueued> queue;
};

constexpr FieldRow<CarriedQueued> queued_fields[] = {
    field<&CarriedQueued::socket>(1),
    {2,
     [](FieldBytes* out, uint16_t tag, const CarriedQueued* queued) {
         put_command_block(out, tag, &queued->command);
     },
     [](FieldIn field, CarriedQueued* queued) {
         return get_command_block(field, &queued->command);
     }},
};
static_assert(fields_valid(queued_fields));

static void put_sent(FieldBytes* out, uint16_t tag, const CarriedPair* carried) {
    field_put(out, tag, carried->sent_ages.data(), carried->sent_ages.size() * sizeof(int64_t));
}

static bool get_sent(FieldIn field, CarriedPair* carried) {
    if (field.length % sizeof(int64_t) != 0 || field.length / sizeof(int64_t) > 1u << 20)
        return false;
    carried->sent_ages.resize(field.length / sizeof(int64_t));
    if (field.length > 0) memcpy(carried->sent_ages.data(), field.at, field.length);
    for (int64_t age : carried->sent_ages)
        if (!handover_span(age)) return false;
    return true;
}

// The queue, in order: a block of one field (tag 1) for each queued client.
static void put_queue(FieldBytes* out, uint16_t tag, const CarriedPair* carried) {
    size_t opened = field_open(out, tag);
    for (const CarriedQueued& queued : carried->queue) {
        size_t entry = field_open(out, 1);
        fields_write(out, queued_fields, &queued);
        field_close(out, entry);
    }
    field_close(out, opened);
}

static bool get_queue(FieldIn field, CarriedPair* carried) {
    uint16_t tag;
    FieldIn entry;
    FieldNext next;
    while ((next = field_next(&field, &tag, &entry)) == FIELD_GOT) {
        if (tag != 1) continue;
        if (carried->queue.size() >= PACE_QUEUE_LIMIT) return false;
        CarriedQueued queued = {NO_SOCKET, {}};
        bool read = fields_read(entry, queued_fields, &queued);
        carried->queue.push_back(queued);
        explicit_bzero(&queued, sizeof queued);
        if (!read) return false;
    }
    return next == FIELD_DONE;
}

constexpr FieldRow<CarriedPair> pair_fields[] = {
    {1,
     [](FieldBytes* out, uint16_t tag, const CarriedPair* carried) {
         put_address(out, tag, &carried->local);
     },
     [](FieldIn field, CarriedPair* carried) { return get_address(field, &carried->local); }},
    {2,
     [](FieldBytes* out, uint16_t tag, const CarriedPair* carried) {
         put_address(out, tag, &carried->server);
     },
     [](FieldIn field, CarriedPair* carried) { return get_address(field, &carried->server); }},
    {3, put_sent, get_sent},
    field<&CarriedPair::cool_left>(4),
    field<&CarriedPair::refused_age>(5),
    field<&CarriedPair::reason>(6),
    field<&CarriedPair::quick_closes>(7),
    {8, put_queue, get_queue},
};
static_assert(fields_valid(pair_fields));

// The commands are secrets (a server password): no copy outlives its use.
static void wipe_carried(CarriedPair* carried) {
    for (CarriedQueued& queued : carried->queue)
        explicit_bzero(&queued, sizeof queued);
}

static void write_pair(HandoverWriter* writer, const PacePair* pair, int64_t now, time_t wall) {
    CarriedPair carried = {};
    carried.local = pair->local;
    carried.server = pair->server;
    for (int64_t sent : pair->sent)
        carried.sent_ages.push_back(now - sent);
    carried.cool_left = pair->cool_until != 0 ? pair->cool_until - now : 0;
    carried.refused_age = wall - pair->refused_at;
    copy_bounded(carried.reason, pair->reason, sizeof carried.reason);
    carried.quick_closes = pair->quick_closes;
    for (const QueuedConnect& queued : pair->queue)
        carried.queue.push_back({client_socket(queued.client), *queued.command});
    handover_begin(writer, HANDOVER_PACE, {});
    fields_write(&writer->bytes, pair_fields, &carried);
    handover_end(writer);
    wipe_carried(&carried);
}

void handover_write_pace(HandoverWriter* writer) {
    int64_t now = clock_now_ms();
    time_t wall = time(nullptr);
    for (const auto& [key, pair] : pairs)
        write_pair(writer, &pair, now, wall);
}

// The unlinked client that holds the socket, or nullptr.
static ClientConn* client_by_socket(int socket) {
    Half* half = half_of_socket(socket);
    if (half == nullptr || half->watch.owner == nullptr) return nullptr;
    auto* connection = owner_connection(half->watch.owner);
    if (connection->kind != CONNECTION_CLIENT || &connection->client != half) return nullptr;
    return client_of(connection);
}

// A client that did not come through is no longer waiting.
static bool keep_queue(const CarriedPair* carried, PacePair* pair, PacedConnect go) {
    for (const CarriedQueued& queued : carried->queue) {
        ClientConn* client = client_by_socket(queued.socket);
        if (client == nullptr) continue;
        auto* command = static_cast<PendingCommand*>(malloc(sizeof(PendingCommand)));
        if (command == nullptr) return false;
        *command = queued.command;
        pair->queue.push_back({client, command, go});
        queued_in[client] = pair;
    }
    return true;
}

static bool keep_pair(const CarriedPair* carried, PacedConnect go) {
    int64_t now = clock_now_ms();
    if (pairs.count(pair_key(&carried->local, &carried->server)) != 0) return false;
    PacePair* pair = find_pair(&carried->local, &carried->server, true);
    for (int64_t age : carried->sent_ages)
        pair->sent.push_back(now - age);
    pair->refused_at = time(nullptr) - carried->refused_age;
    copy_bounded(pair->reason, carried->reason, sizeof pair->reason);
    pair->quick_closes = carried->quick_closes;
    bool kept = keep_queue(carried, pair, go);
    if (carried->cool_left > 0) {
        pair->cool_until = now + carried->cool_left;
        pair->cool_until_at = time(nullptr) + (carried->cool_left + 999) / 1000;
        timer_arm(&pair->cool, carried->cool_left);
    }
    if (pacing()) {
        while (pair->sent.size() > proxy_config->pace_connects)
            pair->sent.pop_front();
        forget_old_sends(pair, now);
    }
    // The queue goes on from where it stood; without an R line now, it goes at once.
    timer_arm(&pair->release, 0);
    return kept;
}

bool handover_read_pace(FieldIn payload, bool keep, PacedConnect go) {
    CarriedPair carried = {};
    bool read = fields_read(payload, pair_fields, &carried) && handover_span(carried.cool_left) &&
                handover_span_seconds(carried.refused_age);
    if (read && keep) read = keep_pair(&carried, go);
    wipe_carried(&carried);
    return read;
}

size_t pace_connects_waiting() { return queued_in.size(); }

size_t pace_pairs_cooling() {
    size_t cooling = 0;
    for (const auto& [key, pair] : pairs)
        if (pair.cool_until != 0) ++cooling;
    return cooling;
}

size_t pace_pairs_held() { return pairs.size(); }

void pace_reset() {
    for (auto& [key, pair] : pairs) {
        timer_cancel(&pair.release);
        timer_cancel(&pair.cool);
        for (QueuedConnect& queued : pair.queue)
            free(queued.command);
    }
    pairs.clear();
    queued_in.clear();
    watches.clear();
    read_past.clear();
    count_watches();
    quick_close_ms = QUICK_CLOSE_MS;
}
