#include "core/failed_logins.h"

#include "core/handover.h"
#include "core/timers.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <unordered_map>

int failure_window_ms = FAILURE_WINDOW_MS;
int ban_ms = BAN_MS;

// The family and all sixteen bytes: an IPv4 address leaves the last twelve zero.
struct AddressKey {
    unsigned char bytes[17];
    bool operator==(const AddressKey& other) const = default;
};

struct KeyHash {
    size_t operator()(const AddressKey& key) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
    }
};

struct Failure {
    int64_t at;
    LoginKind kind;
};

struct AddressRecord {
    int64_t last_seen;
    int64_t banned_until; // 0: not banned
    int unregistered;
    int failure_count; // the latest failures, oldest first
    Failure failures[BAN_FAILURES];
};

static std::unordered_map<AddressKey, AddressRecord, KeyHash> table;

// A socket pair of the tests has no address, and counts as loopback does.
static bool exempt(const NetAddress* address) {
    return (address->family != AF_INET && address->family != AF_INET6) || net_is_loopback(address);
}

static AddressKey key_of(const NetAddress* address) {
    AddressKey key{};
    key.bytes[0] = static_cast<unsigned char>(address->family);
    memcpy(key.bytes + 1, address->bytes, sizeof address->bytes);
    return key;
}

static bool banned(const AddressRecord& record, int64_t now) { return record.banned_until > now; }

static void forget_failures_before(AddressRecord* record, int64_t moment) {
    int kept = 0;
    for (int i = 0; i < record->failure_count; ++i)
        if (record->failures[i].at >= moment) record->failures[kept++] = record->failures[i];
    record->failure_count = kept;
}

// Holds nothing worth keeping: neither connections, nor recent failures, nor a ban.
static bool idle(AddressRecord* record, int64_t now) {
    forget_failures_before(record, now - failure_window_ms);
    return record->unregistered == 0 && record->failure_count == 0 && !banned(*record, now);
}

static AddressRecord* find(const NetAddress* address) {
    auto found = table.find(key_of(address));
    return found == table.end() ? nullptr : &found->second;
}

static void drop_if_idle(const NetAddress* address, AddressRecord* record) {
    if (idle(record, clock_now_ms())) table.erase(key_of(address));
}

// Room for one more address: the one least recently seen goes, unless connections
// still count against it. False when every address holds some.
static bool make_room() {
    auto oldest = table.end();
    for (auto entry = table.begin(); entry != table.end(); ++entry) {
        if (entry->second.unregistered > 0) continue;
        if (oldest == table.end() || entry->second.last_seen < oldest->second.last_seen)
            oldest = entry;
    }
    if (oldest == table.end()) return false;
    table.erase(oldest);
    return true;
}

// The address's record, made when missing; nullptr when there is no room.
static AddressRecord* record_of(const NetAddress* address) {
    AddressRecord* record = find(address);
    if (record == nullptr) {
        if (table.size() >= static_cast<size_t>(ADDRESS_TABLE_SIZE) && !make_room()) return nullptr;
        record = &table[key_of(address)];
        *record = AddressRecord{};
    }
    record->last_seen = clock_now_ms();
    return record;
}

AddressVerdict address_verdict(const NetAddress* address) {
    if (exempt(address)) return ADDRESS_ADMITTED;
    AddressRecord* record = find(address);
    if (record == nullptr) return ADDRESS_ADMITTED;
    if (banned(*record, clock_now_ms())) return ADDRESS_BANNED;
    if (record->unregistered >= UNREGISTERED_PER_ADDRESS) return ADDRESS_CROWDED;
    return ADDRESS_ADMITTED;
}

void count_unregistered(ClientConn* client) {
    if (exempt(&client->conn.client.address)) return;
    AddressRecord* record = record_of(&client->conn.client.address);
    if (record == nullptr) return;
    ++record->unregistered;
    client->counted_unregistered = true;
}

void release_unregistered(ClientConn* client) {
    if (!client->counted_unregistered) return;
    client->counted_unregistered = false;
    AddressRecord* record = find(&client->conn.client.address);
    if (record == nullptr) return;
    --record->unregistered;
    drop_if_idle(&client->conn.client.address, record);
}

static void log_ban(const NetAddress* address) {
    char text[ADDRESS_TEXT_SIZE];
    net_format_address(address, text, sizeof text);
    format_bounded(log_buffer, sizeof log_buffer, "Banned %s for %i s after failed passwords", text,
                   (ban_ms + 999) / 1000);
    log_event(proxy_config, log_buffer);
}

void login_failed(const NetAddress* address, LoginKind kind) {
    if (exempt(address)) return;
    AddressRecord* record = record_of(address);
    if (record == nullptr) return;
    int64_t now = record->last_seen;
    forget_failures_before(record, now - failure_window_ms);
    record->failures[record->failure_count++] = {now, kind};
    if (record->failure_count < BAN_FAILURES) return;
    // Failures from connections made before the ban lengthen it, logged only once.
    bool already = banned(*record, now);
    record->banned_until = now + ban_ms;
    record->failure_count = 0;
    if (!already) log_ban(address);
}

void login_succeeded(const NetAddress* address, LoginKind kind) {
    if (exempt(address)) return;
    AddressRecord* record = find(address);
    if (record == nullptr) return;
    int kept = 0;
    for (int i = 0; i < record->failure_count; ++i)
        if (record->failures[i].kind != kind) record->failures[kept++] = record->failures[i];
    record->failure_count = kept;
    drop_if_idle(address, record);
}

void handover_write_failed_logins(HandoverWriter* writer) {
    int64_t now = clock_now_ms();
    for (auto& [key, record] : table) {
        if (idle(&record, now)) continue;
        handover_begin(writer, HANDOVER_ADDRESS, {});
        put_bytes(writer, key.bytes, sizeof key.bytes);
        put_i64(writer, now - record.last_seen);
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
    if (table.size() >= static_cast<size_t>(ADDRESS_TABLE_SIZE) && !make_room()) return false;
    table[key] = record;
    return true;
}

size_t addresses_held() { return table.size(); }

void failed_logins_reset() {
    table.clear();
    failure_window_ms = FAILURE_WINDOW_MS;
    ban_ms = BAN_MS;
}
