// SPDX-License-Identifier: MIT
#include "core/failed_logins.h"

#include "core/handover_record.h"
#include "core/metric_counters.h"
#include "core/timers.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unordered_map>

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

// The members a prefix's record has seen prove themselves, each counted once.
struct Members {
    int count;
    AddressKey keys[PREFIX_MEMBERS_KEPT];
};

struct AddressRecord {
    int64_t last_seen;
    int64_t banned_until; // 0: not banned
    int width;            // 0: an address of its own; 1, 2: a prefix; the overflow's is 0
    int unregistered;
    int failure_count; // the latest failures, oldest first
    Failure failures[PREFIX_BAN_FAILURES_LIMIT];
    Members registered; // a prefix's: members seen registering
    Members logged_in;  // a prefix's: members seen logging in
};

static std::unordered_map<AddressKey, AddressRecord, AddressKeyHash> table;
static size_t held_of_width[TABLE_WIDTHS];
// Newcomers while every width is full of records that hold a ban or connections
// share this one, under an address's limits: a full table must not switch them off.
static AddressRecord overflow;
// The clients counted in a prefix's record or the overflow's (the overflow's key
// is all zero): a record of their own address may be made meanwhile, and must not
// be charged for them.
static std::unordered_map<const ClientConn*, AddressKey> counted_elsewhere;
static int64_t full_logged_at = -1;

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

// A prefix's limits grow with the members that proved themselves there.
static int unregistered_limit(const AddressRecord& record) {
    if (record.width == 0) return UNREGISTERED_PER_ADDRESS;
    return std::min(PREFIX_UNREGISTERED_LIMIT,
                    UNREGISTERED_PER_ADDRESS * (1 + record.registered.count));
}

static int ban_failures(const AddressRecord& record) {
    if (record.width == 0) return BAN_FAILURES;
    return std::min(PREFIX_BAN_FAILURES_LIMIT, BAN_FAILURES * (1 + record.logged_in.count));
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

static AddressRecord* find_key(const AddressKey& key) {
    auto found = table.find(key);
    return found == table.end() ? nullptr : &found->second;
}

static void erase(std::unordered_map<AddressKey, AddressRecord, AddressKeyHash>::iterator entry) {
    --held_of_width[entry->second.width];
    table.erase(entry);
}

static void drop_if_idle(const AddressKey& key, AddressRecord* record) {
    if (record == &overflow || !idle(record, clock_now_ms())) return;
    erase(table.find(key));
}

// The least recently seen record of the width that may go; end() when none may.
static auto eviction_candidate(int width, int64_t now) {
    auto oldest = table.end();
    for (auto entry = table.begin(); entry != table.end(); ++entry) {
        if (entry->second.width != width || !evictable(entry->second, now)) continue;
        if (oldest == table.end() || entry->second.last_seen < oldest->second.last_seen)
            oldest = entry;
    }
    return oldest;
}

// Room for one more record of the width, made by evicting when needed.
static bool make_room(int width, int64_t now) {
    if (held_of_width[width] < static_cast<size_t>(PREFIX_TABLE_SIZES[width])) return true;
    auto oldest = eviction_candidate(width, now);
    if (oldest == table.end()) return false;
    erase(oldest);
    return true;
}

static bool room_for(int width, int64_t now) {
    return held_of_width[width] < static_cast<size_t>(PREFIX_TABLE_SIZES[width]) ||
           eviction_candidate(width, now) != table.end();
}

static void log_full(const NetAddress* address, int width, int64_t now) {
    if (full_logged_at >= 0 && now - full_logged_at < 60 * 1000) return;
    full_logged_at = now;
    char text[ADDRESS_TEXT_SIZE + 4];
    format_counted_address(address, text, sizeof text);
    if (width == TABLE_WIDTHS) {
        format_bounded(log_buffer, sizeof log_buffer,
                       "Address table full: %s and other new addresses share one record", text);
    } else {
        char prefix[ADDRESS_TEXT_SIZE + 4];
        format_prefix(address, width, prefix, sizeof prefix);
        format_bounded(log_buffer, sizeof log_buffer,
                       "Address table full: %s and other new addresses of %s share its record",
                       text, prefix);
    }
    log_event(proxy_config, log_buffer);
}

// Where a newcomer from the address is counted: the first width that has its
// record or room for one; TABLE_WIDTHS for the overflow record.
static int width_for(const NetAddress* address, int64_t now, AddressKey* key) {
    for (int width = 0; width < TABLE_WIDTHS; ++width) {
        *key = prefix_key(address, width);
        if (find_key(*key) != nullptr || room_for(width, now)) return width;
    }
    *key = AddressKey{};
    return TABLE_WIDTHS;
}

// The record the address is counted in, made when missing; its key in *key.
static AddressRecord* record_of(const NetAddress* address, AddressKey* key) {
    int64_t now = clock_now_ms();
    int width = width_for(address, now, key);
    AddressRecord* record = width < TABLE_WIDTHS ? find_key(*key) : &overflow;
    if (width > 0) log_full(address, width, now);
    if (record == nullptr && make_room(width, now)) {
        record = &table[*key];
        *record = AddressRecord{};
        record->width = width;
        ++held_of_width[width];
    } else if (record == nullptr) {
        *key = AddressKey{};
        record = &overflow;
    }
    record->last_seen = now;
    return record;
}

// The record a new connection from the address is judged by, without making one;
// nullptr when it would get a fresh record.
static AddressRecord* judged_by(const NetAddress* address, int64_t now) {
    AddressKey key;
    int width = width_for(address, now, &key);
    return width < TABLE_WIDTHS ? find_key(key) : &overflow;
}

AddressVerdict address_verdict(const NetAddress* address) {
    if (address_exempt(address)) return ADDRESS_ADMITTED;
    int64_t now = clock_now_ms();
    AddressRecord* record = judged_by(address, now);
    if (record == nullptr) return ADDRESS_ADMITTED;
    if (banned(*record, now)) return ADDRESS_BANNED;
    if (record->unregistered >= unregistered_limit(*record)) return ADDRESS_CROWDED;
    return ADDRESS_ADMITTED;
}

void count_unregistered(ClientConn* client) {
    if (address_exempt(&client->conn.client.address)) return;
    AddressKey key;
    AddressRecord* record = record_of(&client->conn.client.address, &key);
    ++record->unregistered;
    client->counted_unregistered = true;
    if (record == &overflow || record->width > 0) counted_elsewhere[client] = key;
}

void release_unregistered(ClientConn* client) {
    if (!client->counted_unregistered) return;
    client->counted_unregistered = false;
    AddressKey key = address_key(&client->conn.client.address);
    auto elsewhere = counted_elsewhere.find(client);
    if (elsewhere != counted_elsewhere.end()) {
        key = elsewhere->second;
        counted_elsewhere.erase(elsewhere);
    }
    AddressRecord* record = key == AddressKey{} ? &overflow : find_key(key);
    if (record == nullptr) return;
    --record->unregistered;
    drop_if_idle(key, record);
}

// Each prefix record of the address that exists notes the member once.
static void note_member(const NetAddress* address, Members AddressRecord::*members) {
    if (address_exempt(address)) return;
    AddressKey member = address_key(address);
    for (int width = 1; width < TABLE_WIDTHS; ++width) {
        AddressRecord* record = find_key(prefix_key(address, width));
        if (record == nullptr) continue;
        Members* seen = &(record->*members);
        if (std::find(seen->keys, seen->keys + seen->count, member) != seen->keys + seen->count)
            continue;
        if (seen->count < PREFIX_MEMBERS_KEPT) seen->keys[seen->count++] = member;
    }
}

void address_registered(const NetAddress* address) {
    note_member(address, &AddressRecord::registered);
}

static void log_ban(const NetAddress* address, const AddressRecord* record) {
    char text[ADDRESS_TEXT_SIZE + 4];
    int seconds = (ban_ms + 999) / 1000;
    if (record == &overflow) {
        format_counted_address(address, text, sizeof text);
        format_bounded(log_buffer, sizeof log_buffer,
                       "Banned %s and other new addresses (table full) for %i s after failed "
                       "passwords",
                       text, seconds);
    } else {
        format_prefix(address, record->width, text, sizeof text);
        format_bounded(log_buffer, sizeof log_buffer, "Banned %s for %i s after failed passwords",
                       text, seconds);
    }
    log_event(proxy_config, log_buffer);
}

void login_failed(const NetAddress* address, LoginKind kind) {
    count_metric(kind == LOGIN_PASS ? METRIC_FAILED_PASS : METRIC_FAILED_MAIN);
    if (address_exempt(address)) return;
    AddressKey key;
    AddressRecord* record = record_of(address, &key);
    int64_t now = record->last_seen;
    forget_failures_before(record, now - failure_window_ms);
    if (record->failure_count == PREFIX_BAN_FAILURES_LIMIT) {
        memmove(record->failures, record->failures + 1,
                sizeof(Failure) * (PREFIX_BAN_FAILURES_LIMIT - 1));
        --record->failure_count;
    }
    record->failures[record->failure_count++] = {now, kind};
    if (record->failure_count < ban_failures(*record)) return;
    // Failures from connections made before the ban lengthen it, logged only once.
    bool already = banned(*record, now);
    record->banned_until = now + ban_ms;
    record->failure_count = 0;
    if (already) return;
    count_metric(METRIC_BANS);
    log_ban(address, record);
}

// The overflow record is left alone: one newcomer's right password proves nothing
// of the others it is shared with. A prefix's record forgets no failure either, but
// counts the member, which raises the failures it takes to ban.
void login_succeeded(const NetAddress* address, LoginKind kind) {
    if (address_exempt(address)) return;
    note_member(address, &AddressRecord::logged_in);
    AddressKey key = address_key(address);
    AddressRecord* record = find_key(key);
    if (record == nullptr) return;
    int kept = 0;
    for (int i = 0; i < record->failure_count; ++i)
        if (record->failures[i].kind != kind) record->failures[kept++] = record->failures[i];
    record->failure_count = kept;
    drop_if_idle(key, record);
}

// An address or prefix as it crosses: its moments as ages and time left. Its
// connections are not written: they are counted again as their clients come back.
struct CarriedAddress {
    AddressKey key;
    int64_t age;      // of its last sight
    int64_t ban_left; // 0 when not banned
    int width;
    int failure_count;
    int64_t failure_ages[PREFIX_BAN_FAILURES_LIMIT];
    uint32_t failure_kinds[PREFIX_BAN_FAILURES_LIMIT];
    Members registered;
    Members logged_in;
    bool overflow; // the record newcomers share when every width is full: it has no key
};

// Each failure is its age (i64) and its kind (u32).
constexpr size_t FAILURE_BYTES = sizeof(int64_t) + sizeof(uint32_t);

static void put_failures(FieldBytes* out, uint16_t tag, const CarriedAddress* carried) {
    size_t opened = field_open(out, tag);
    for (int i = 0; i < carried->failure_count; ++i) {
        const auto* age = reinterpret_cast<const unsigned char*>(&carried->failure_ages[i]);
        const auto* kind = reinterpret_cast<const unsigned char*>(&carried->failure_kinds[i]);
        out->insert(out->end(), age, age + sizeof(int64_t));
        out->insert(out->end(), kind, kind + sizeof(uint32_t));
    }
    field_close(out, opened);
}

static bool get_failures(FieldIn field, CarriedAddress* carried) {
    if (field.length % FAILURE_BYTES != 0 ||
        field.length / FAILURE_BYTES > PREFIX_BAN_FAILURES_LIMIT)
        return false;
    carried->failure_count = static_cast<int>(field.length / FAILURE_BYTES);
    for (int i = 0; i < carried->failure_count; ++i) {
        const unsigned char* at = field.at + FAILURE_BYTES * static_cast<size_t>(i);
        memcpy(&carried->failure_ages[i], at, sizeof(int64_t));
        memcpy(&carried->failure_kinds[i], at + sizeof(int64_t), sizeof(uint32_t));
    }
    return true;
}

// The members a prefix has seen, their keys one after another.
template <Members CarriedAddress::*Seen>
constexpr FieldRow<CarriedAddress> members_field(uint16_t tag) {
    return {tag,
            [](FieldBytes* out, uint16_t tag, const CarriedAddress* carried) {
                const Members& members = carried->*Seen;
                field_put(out, tag, members.keys,
                          sizeof members.keys[0] * static_cast<size_t>(members.count));
            },
            [](FieldIn field, CarriedAddress* carried) {
                Members& members = carried->*Seen;
                size_t each = sizeof members.keys[0];
                if (field.length % each != 0 || field.length / each > PREFIX_MEMBERS_KEPT)
                    return false;
                members.count = static_cast<int>(field.length / each);
                memcpy(members.keys, field.at, field.length);
                return true;
            }};
}

constexpr FieldRow<CarriedAddress> address_fields[] = {
    {1,
     [](FieldBytes* out, uint16_t tag, const CarriedAddress* carried) {
         field_put_value(out, tag, carried->key.bytes);
     },
     [](FieldIn field, CarriedAddress* carried) {
         return field_get_value(field, &carried->key.bytes);
     }},
    field<&CarriedAddress::age>(2),
    field<&CarriedAddress::ban_left>(3),
    {4, put_failures, get_failures},
    field<&CarriedAddress::width>(5),
    members_field<&CarriedAddress::registered>(6),
    members_field<&CarriedAddress::logged_in>(7),
    field<&CarriedAddress::overflow>(8),
};
static_assert(fields_valid(address_fields));

static void write_address(HandoverWriter* writer, const AddressKey* key,
                          const AddressRecord* record, int64_t now) {
    CarriedAddress carried = {};
    if (key != nullptr) carried.key = *key;
    carried.overflow = key == nullptr;
    carried.age = now - record->last_seen;
    carried.ban_left = banned(*record, now) ? record->banned_until - now : 0;
    carried.width = record->width;
    carried.failure_count = record->failure_count;
    for (int i = 0; i < record->failure_count; ++i) {
        carried.failure_ages[i] = now - record->failures[i].at;
        carried.failure_kinds[i] = record->failures[i].kind;
    }
    carried.registered = record->registered;
    carried.logged_in = record->logged_in;
    handover_begin(writer, HANDOVER_ADDRESS, {});
    fields_write(&writer->bytes, address_fields, &carried);
    handover_end(writer);
}

void handover_write_failed_logins(HandoverWriter* writer) {
    int64_t now = clock_now_ms();
    for (auto& [key, record] : table)
        if (!idle(&record, now)) write_address(writer, &key, &record, now);
    if (!idle(&overflow, now)) write_address(writer, nullptr, &overflow, now);
}

// A key of its family, cut to the prefix of its width.
static bool holds_together(const CarriedAddress* carried) {
    if (!handover_span(carried->age) || !handover_span(carried->ban_left)) return false;
    for (int i = 0; i < carried->failure_count; ++i)
        if (!handover_span(carried->failure_ages[i])) return false;
    if (carried->overflow) return carried->width == 0;
    const unsigned char* key = carried->key.bytes;
    if ((key[0] != AF_INET && key[0] != AF_INET6) || carried->width < 0 ||
        carried->width >= TABLE_WIDTHS)
        return false;
    int family = key[0] == AF_INET6 ? 1 : 0;
    return key[1 + ADDRESS_KEY_BYTES] == PREFIX_BITS[family][carried->width];
}

bool handover_read_failed_login(FieldIn payload, bool keep) {
    CarriedAddress carried = {};
    if (!fields_read(payload, address_fields, &carried) || !holds_together(&carried)) return false;
    if (!keep) return true;
    int64_t now = clock_now_ms();
    AddressRecord record{};
    record.last_seen = now - carried.age;
    record.banned_until = carried.ban_left > 0 ? now + carried.ban_left : 0;
    record.width = carried.width;
    for (int i = 0; i < carried.failure_count; ++i)
        record.failures[i] = {now - carried.failure_ages[i],
                              carried.failure_kinds[i] == LOGIN_MAIN ? LOGIN_MAIN : LOGIN_PASS};
    record.failure_count = carried.failure_count;
    record.registered = carried.registered;
    record.logged_in = carried.logged_in;
    if (carried.overflow) {
        overflow = record;
        return true;
    }
    if (find_key(carried.key) != nullptr || !make_room(record.width, now)) return false;
    table[carried.key] = record;
    ++held_of_width[record.width];
    return true;
}

AddressCensus address_census() {
    AddressCensus census{};
    memcpy(census.bits, PREFIX_BITS, sizeof census.bits);
    int64_t now = clock_now_ms();
    for (const auto& [key, record] : table) {
        if (banned(record, now)) ++census.bans;
        ++census.records[key.bytes[0] == AF_INET6 ? 1 : 0][record.width];
    }
    if (banned(overflow, now)) ++census.bans;
    if (overflow.unregistered > 0 || overflow.failure_count > 0 || banned(overflow, now))
        census.overflow = 1;
    return census;
}

bool address_table_full() { return !room_for(0, clock_now_ms()); }

size_t addresses_held() { return table.size(); }

size_t addresses_held_of_width(int width) { return held_of_width[width]; }

void failed_logins_reset() {
    table.clear();
    for (size_t& held : held_of_width)
        held = 0;
    overflow = AddressRecord{};
    counted_elsewhere.clear();
    full_logged_at = -1;
    failure_window_ms = FAILURE_WINDOW_MS;
    ban_ms = BAN_MS;
}
