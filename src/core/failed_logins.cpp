// SPDX-License-Identifier: MIT
#include "core/failed_logins.h"

#include "core/handover.h"
#include "core/timers.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstring>
#include <sys/socket.h>
#include <unordered_map>
#include <unordered_set>

// Limits what one remote address can do: it refuses the address for ban_ms after BAN_FAILURES
// wrong passwords within failure_window_ms, and caps its unregistered connections. address_verdict
// only looks, while count_unregistered and login_failed go through record_of, which makes a
// missing record and may evict an old one for it. Both paths must choose alike, or a newcomer
// would be judged by one record and charged to another. release_unregistered and login_succeeded
// drop a record that holds nothing any more. The table, the overflow record and the set of clients
// counted in it are one shared state.
int failure_window_ms = FAILURE_WINDOW_MS;
int ban_ms = BAN_MS;

struct Failure {
    int64_t at;
    LoginKind kind;
};

struct AddressRecord {
    // Renewed whenever record_of hands the record out; eviction takes the smallest.
    int64_t last_seen;
    int64_t banned_until; // 0: not banned
    // Connections counted and not yet released. Above 0 it keeps the record from eviction, or
    // their release would find nothing to count down.
    int unregistered;
    int failure_count; // the latest failures, oldest first
    Failure failures[BAN_FAILURES];
};

static std::unordered_map<AddressKey, AddressRecord, AddressKeyHash> table;
// Newcomers while every record holds a ban or connections share this one, under the
// same limits: a full table must not switch them off.
static AddressRecord overflow;
// The clients counted in the overflow record: a record of their own address may be
// made meanwhile, and must not be charged for them.
static std::unordered_set<const ClientConn*> counted_in_overflow;
// -1 until an overflow has been logged, so that the first is written whatever the clock reads.
static int64_t overflow_logged_at = -1;

bool address_exempt(const NetAddress* address) {
    return (address->family != AF_INET && address->family != AF_INET6) || net_is_loopback(address);
}

static bool is_mapped(const NetAddress* address) {
    // Ten zero bytes and two of 0xff: the block ::ffff:0:0/96, which carries IPv4 addresses inside
    // IPv6.
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return address->family == AF_INET6 && memcmp(address->bytes, prefix, sizeof prefix) == 0;
}

// What the table counts: an IPv4 address (mapped or not) whole, else the /64.
static NetAddress counted_part(const NetAddress* address) {
    // Zeroed, because the key copies more bytes than an IPv4 address fills: leftovers there would
    // give one address several keys.
    NetAddress part{};
    if (is_mapped(address)) {
        part.family = AF_INET;
        memcpy(part.bytes, address->bytes + 12, 4);
    } else if (address->family == AF_INET6) {
        part.family = AF_INET6;
        // The first 8 bytes are the /64: 2001:db8::1 and 2001:db8::2 share a record.
        memcpy(part.bytes, address->bytes, 8);
    } else {
        part.family = AF_INET;
        memcpy(part.bytes, address->bytes, 4);
    }
    return part;
}

AddressKey address_key(const NetAddress* address) {
    NetAddress part = counted_part(address);
    AddressKey key{};
    key.bytes[0] = static_cast<unsigned char>(part.family);
    memcpy(key.bytes + 1, part.bytes, ADDRESS_KEY_BYTES);
    return key;
}

void format_counted_address(const NetAddress* address, char* text, size_t capacity) {
    NetAddress part = counted_part(address);
    char plain[ADDRESS_TEXT_SIZE];
    net_format_address(&part, plain, sizeof plain);
    format_bounded(text, capacity, part.family == AF_INET6 ? "%s/64" : "%s", plain);
}

static bool banned(const AddressRecord& record, int64_t now) { return record.banned_until > now; }

// Packs what stays to the front, oldest still first; kept never runs ahead of i, so nothing unread
// is overwritten. With now at 700000 and a window of 600000, a failure at 100000 stays and one at
// 99999 goes.
static void forget_failures_before(AddressRecord* record, int64_t moment) {
    int kept = 0;
    for (int i = 0; i < record->failure_count; ++i)
        if (record->failures[i].at >= moment) record->failures[kept++] = record->failures[i];
    record->failure_count = kept;
}

// Holds nothing worth keeping: neither connections, nor recent failures, nor a ban.
static bool idle(AddressRecord* record, int64_t now) {
    // Asking also trims, so that failure_count below speaks only of failures inside the window.
    forget_failures_before(record, now - failure_window_ms);
    return record->unregistered == 0 && record->failure_count == 0 && !banned(*record, now);
}

// Only a record that limits nothing may go: evicting a ban or a count of
// connections would lift it.
static bool evictable(const AddressRecord& record, int64_t now) {
    // Failures short of a ban do not hold a record: when room is needed, they are forgotten with
    // it.
    return record.unregistered == 0 && !banned(record, now);
}

// The pointer outlives insertions and the erasing of other records, since std::unordered_map does
// not move its elements; erasing this one ends it.
static AddressRecord* find(const NetAddress* address) {
    auto found = table.find(address_key(address));
    return found == table.end() ? nullptr : &found->second;
}

// The record may be gone afterwards: callers must not touch it again.
static void drop_if_idle(const NetAddress* address, AddressRecord* record) {
    if (idle(record, clock_now_ms())) table.erase(address_key(address));
}

// The least recently seen record that may go; end() when none may.
static auto eviction_candidate(int64_t now) {
    // Walks the whole table, which callers ask for only when it is full.
    auto oldest = table.end();
    for (auto entry = table.begin(); entry != table.end(); ++entry) {
        if (!evictable(entry->second, now)) continue;
        if (oldest == table.end() || entry->second.last_seen < oldest->second.last_seen)
            oldest = entry;
    }
    return oldest;
}

static bool table_full() { return table.size() >= static_cast<size_t>(ADDRESS_TABLE_SIZE); }

static void log_overflow(const NetAddress* address, int64_t now) {
    // At most one line a minute: after one at 5000, the next can come at 65000.
    if (overflow_logged_at >= 0 && now - overflow_logged_at < 60 * 1000) return;
    overflow_logged_at = now;
    char text[ADDRESS_TEXT_SIZE + 4];
    format_counted_address(address, text, sizeof text);
    format_bounded(log_buffer, sizeof log_buffer,
                   "Address table full: %s and other new addresses share one record", text);
    log_event(proxy_config, log_buffer);
}

// The address's record, made when missing, or the overflow record when every
// record of the full table holds a limit.
static AddressRecord* record_of(const NetAddress* address) {
    int64_t now = clock_now_ms();
    AddressRecord* record = find(address);
    if (record == nullptr) {
        if (table_full()) {
            auto oldest = eviction_candidate(now);
            if (oldest == table.end()) {
                log_overflow(address, now);
                record = &overflow;
                // login_failed takes its moment from last_seen, so the shared record needs it set
                // too.
                record->last_seen = now;
                return record;
            }
            // Erased before the insertion below, which keeps the table within ADDRESS_TABLE_SIZE.
            table.erase(oldest);
        }
        record = &table[address_key(address)];
        *record = AddressRecord{};
    }
    record->last_seen = now;
    return record;
}

// The record a new connection from the address is judged by, without making one;
// nullptr when it would get a fresh record.
static AddressRecord* judged_by(const NetAddress* address, int64_t now) {
    AddressRecord* record = find(address);
    if (record != nullptr || !table_full()) return record;
    // The same choice as in record_of, but nothing is evicted for a connection that may yet be
    // refused.
    return eviction_candidate(now) == table.end() ? &overflow : nullptr;
}

AddressVerdict address_verdict(const NetAddress* address) {
    if (address_exempt(address)) return ADDRESS_ADMITTED;
    int64_t now = clock_now_ms();
    AddressRecord* record = judged_by(address, now);
    if (record == nullptr) return ADDRESS_ADMITTED;
    if (banned(*record, now)) return ADDRESS_BANNED;
    // The newcomer is not in the count yet: with ten counted, the eleventh is refused.
    if (record->unregistered >= UNREGISTERED_PER_ADDRESS) return ADDRESS_CROWDED;
    return ADDRESS_ADMITTED;
}

void count_unregistered(ClientConn* client) {
    if (address_exempt(&client->conn.client.address)) return;
    AddressRecord* record = record_of(&client->conn.client.address);
    ++record->unregistered;
    client->counted_unregistered = true;
    // Remembered by pointer, so the client must be released before its record is freed or reused.
    if (record == &overflow) counted_in_overflow.insert(client);
}

void release_unregistered(ClientConn* client) {
    if (!client->counted_unregistered) return;
    // Cleared first, so that a second release of the same client counts nothing down.
    client->counted_unregistered = false;
    if (counted_in_overflow.erase(client) == 1) {
        --overflow.unregistered;
        return;
    }
    AddressRecord* record = find(&client->conn.client.address);
    if (record == nullptr) return;
    --record->unregistered;
    drop_if_idle(&client->conn.client.address, record);
}

// The length is rounded up to whole seconds: 1500 ms is logged as 2 s.
static void log_ban(const NetAddress* address, bool shared) {
    char text[ADDRESS_TEXT_SIZE + 4];
    format_counted_address(address, text, sizeof text);
    if (shared)
        format_bounded(log_buffer, sizeof log_buffer,
                       "Banned %s and other new addresses (table full) for %i s after failed "
                       "passwords",
                       text, (ban_ms + 999) / 1000);
    else
        format_bounded(log_buffer, sizeof log_buffer, "Banned %s for %i s after failed passwords",
                       text, (ban_ms + 999) / 1000);
    log_event(proxy_config, log_buffer);
}

void login_failed(const NetAddress* address, LoginKind kind) {
    if (address_exempt(address)) return;
    AddressRecord* record = record_of(address);
    int64_t now = record->last_seen;
    // Failures at minutes 0, 4 and 11 do not ban with a ten-minute window: at 11 the first is
    // dropped and two remain. At 0, 4 and 9 the third completes the ban.
    forget_failures_before(record, now - failure_window_ms);
    record->failures[record->failure_count++] = {now, kind};
    if (record->failure_count < BAN_FAILURES) return;
    // Failures from connections made before the ban lengthen it, logged only once.
    bool already = banned(*record, now);
    record->banned_until = now + ban_ms;
    // The ban uses its failures up: the next one needs a full set again.
    record->failure_count = 0;
    if (!already) log_ban(address, record == &overflow);
}

// The overflow record is left alone: one newcomer's right password proves nothing
// of the others it is shared with.
void login_succeeded(const NetAddress* address, LoginKind kind) {
    if (address_exempt(address)) return;
    AddressRecord* record = find(address);
    if (record == nullptr) return;
    // After failures of PASS, MAIN, PASS, a right PASS leaves only the MAIN one. A running ban is
    // not lifted.
    int kept = 0;
    for (int i = 0; i < record->failure_count; ++i)
        if (record->failures[i].kind != kind) record->failures[kept++] = record->failures[i];
    record->failure_count = kept;
    drop_if_idle(address, record);
}

void handover_write_failed_logins(HandoverWriter* writer) {
    int64_t now = clock_now_ms();
    for (auto& [key, record] : table) {
        // Idle records are skipped, not erased: erasing the current one would break this loop.
        if (idle(&record, now)) continue;
        handover_begin(writer, HANDOVER_ADDRESS, {});
        put_bytes(writer, key.bytes, sizeof key.bytes);
        put_i64(writer, now - record.last_seen);
        // With the clock at 90000, a ban until 120000 is written as 30000 left; a reader whose
        // clock says 500 ends it at 30500.
        put_i64(writer, banned(record, now) ? record.banned_until - now : 0);
        put_u32(writer, static_cast<uint32_t>(record.failure_count));
        for (int i = 0; i < record.failure_count; ++i) {
            put_i64(writer, now - record.failures[i].at);
            put_u32(writer, record.failures[i].kind);
        }
        handover_end(writer);
    }
}

bool handover_read_failed_login(HandoverReader* reader) {
    int64_t now = clock_now_ms();
    AddressKey key{};
    size_t length = get_bytes(reader, key.bytes, sizeof key.bytes);
    AddressRecord record{};
    // May fall below zero when the reader's clock is young; the order among records, which
    // eviction needs, still holds.
    record.last_seen = now - get_i64(reader);
    int64_t ban_left = get_i64(reader);
    record.banned_until = ban_left > 0 ? now + ban_left : 0;
    uint32_t count = get_u32(reader);
    if (length != sizeof key.bytes || count > BAN_FAILURES) return false;
    for (uint32_t i = 0; i < count; ++i) {
        record.failures[i].at = now - get_i64(reader);
        record.failures[i].kind = get_u32(reader) == LOGIN_MAIN ? LOGIN_MAIN : LOGIN_PASS;
    }
    record.failure_count = static_cast<int>(count);
    if (reader->short_read) return false;
    if (table_full()) {
        auto oldest = eviction_candidate(now);
        // Every held record limits someone, so the one being read gives way.
        if (oldest == table.end()) return false;
        table.erase(oldest);
    }
    // Replaces a record under the same key, its connection count included: addresses must be read
    // before the clients that are counted against them.
    table[key] = record;
    return true;
}

size_t addresses_held() { return table.size(); }

void failed_logins_reset() {
    table.clear();
    overflow = AddressRecord{};
    counted_in_overflow.clear();
    overflow_logged_at = -1;
    failure_window_ms = FAILURE_WINDOW_MS;
    ban_ms = BAN_MS;
}
