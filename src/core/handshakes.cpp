// SPDX-License-Identifier: MIT
#include "core/handshakes.h"

#include "core/address_key.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

// Decides which TLS clients may start a handshake and how much of a loop turn handshakes may use.
// handshake_verdict judges a newcomer by the counts that count_handshake and release_handshake
// keep: a total, and two maps by source, one by address and one by wider prefix. Separately, a
// step is bracketed by handshake_step_allowed and handshake_step_over, and a deferred task clears
// the turn's share.
int tls_handshake_deadline_ms = TLS_HANDSHAKE_DEADLINE_MS;
int tls_handshake_limit = TLS_HANDSHAKES_IN_FLIGHT;
int handshake_turn_budget_us = HANDSHAKE_TURN_BUDGET_US;

static int64_t steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
int64_t (*handshake_clock_us)() = steady_us;

using SourceCounts = std::unordered_map<AddressKey, int, AddressKeyHash>;

// Changes together with both maps and the client's counted_handshake flag, in count_handshake and
// release_handshake; a change to one without the others would skew the verdicts.
static int in_flight = 0;
// Only sources with a handshake in flight, loopback among them: their addresses
// (an IPv6 one by its /64), and their prefixes (/48, IPv4 /24).
static SourceCounts by_address;
static SourceCounts by_prefix;
static int steps_taken = 0;
static int64_t turn_spent_us = 0;
// Negative while no step is being timed.
static int64_t step_started_us = -1;
static HandshakeTurns turns;
static Task new_turn;
static int64_t address_full_logged_at = -1;
static int64_t all_full_logged_at = -1;
static int64_t displaced_logged_at = -1;

static bool log_due(int64_t* logged_at) {
    int64_t now = clock_now_ms();
    // A negative time means nothing was logged yet, so the first event is due at once and later
    // ones only after 60 seconds. Each bound passes its own time, so one cannot silence another.
    if (*logged_at >= 0 && now - *logged_at < 60 * 1000) return false;
    *logged_at = now;
    return true;
}

static SourceCounts* counts_of_width(int width) { return width == 0 ? &by_address : &by_prefix; }

static int held_by(const SourceCounts* counts, const AddressKey& key) {
    auto found = counts->find(key);
    return found == counts->end() ? 0 : found->second;
}

static int most_held(const SourceCounts* counts) {
    int most = 0;
    for (const auto& entry : *counts)
        most = std::max(most, entry.second);
    return most;
}

// The oldest handshake of a source that holds the most at the width: the client
// list is in order of admission, and so of the handshakes' starts.
static ClientConn* oldest_of_most(int width, int most) {
    const SourceCounts* counts = counts_of_width(width);
    // A closing client is passed over because its slot is already on its way to being freed. If
    // that leaves nobody, the result is null and the newcomer is refused.
    for (ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        if (client->counted_handshake && !client->conn.closing &&
            held_by(counts, prefix_key(&client->conn.client.address, width)) == most)
            return client;
    return nullptr;
}

// The handshake whose slot a newcomer takes at the global bound: the oldest of the
// source that holds the most, by /64, or by /48 where the newcomer's own /64 holds
// as many; none when its own source holds the most at both.
static ClientConn* displaced_for(const NetAddress* address, int* width) {
    for (*width = 0; *width < 2; ++*width) {
        const SourceCounts* counts = counts_of_width(*width);
        int most = most_held(counts);
        // Strictly less, so a newcomer whose source ties for the most displaces nobody at that
        // width. If its /64 holds 10 and the most is 10, the /48s decide: with 10 in its own and
        // 40 in another, the oldest of the 40 goes.
        if (held_by(counts, prefix_key(address, *width)) < most)
            return oldest_of_most(*width, most);
    }
    return nullptr;
}

static void log_displaced(const ClientConn* victim, int width) {
    if (!log_due(&displaced_logged_at)) return;
    char source[ADDRESS_TEXT_SIZE + 4];
    format_prefix(&victim->conn.client.address, width, source, sizeof source);
    format_bounded(log_buffer, sizeof log_buffer,
                   "TLS handshakes at their bound (%i in flight): the oldest of %s closed for "
                   "newcomers",
                   tls_handshake_limit, source);
    log_event(proxy_config, log_buffer);
}

static HandshakeVerdict all_full() {
    if (log_due(&all_full_logged_at)) {
        format_bounded(log_buffer, sizeof log_buffer,
                       "TLS handshakes at their bound (%i in flight): new TLS clients closed",
                       tls_handshake_limit);
        log_event(proxy_config, log_buffer);
    }
    return HANDSHAKE_ALL_FULL;
}

static bool address_full(const NetAddress* address) {
    // Exemption lifts only this bound: an exempt client is still counted in all and may be
    // displaced.
    if (address_exempt(address) ||
        held_by(&by_address, address_key(address)) < TLS_HANDSHAKES_PER_ADDRESS)
        return false;
    if (log_due(&address_full_logged_at)) {
        char text[ADDRESS_TEXT_SIZE + 4];
        format_counted_address(address, text, sizeof text);
        format_bounded(log_buffer, sizeof log_buffer,
                       "TLS handshakes from %s at their bound (%i): new ones closed", text,
                       TLS_HANDSHAKES_PER_ADDRESS);
        log_event(proxy_config, log_buffer);
    }
    return true;
}

HandshakeVerdict handshake_verdict(const NetAddress* address, ClientConn** displaced) {
    // The source's own bound comes first, so a source already at it cannot displace anyone.
    // *displaced is written only when the bound in all is reached.
    if (address_full(address)) return HANDSHAKE_ADDRESS_FULL;
    if (in_flight < tls_handshake_limit) return HANDSHAKE_ADMITTED;
    int width = 0;
    *displaced = displaced_for(address, &width);
    if (*displaced == nullptr) return all_full();
    log_displaced(*displaced, width);
    return HANDSHAKE_DISPLACES;
}

HandshakeVerdict handshake_room_made() {
    // Counts afresh instead of trusting the earlier verdict. With 1000 in flight and one released,
    // 999 is below a limit of 1000, but not below one lowered to 500.
    return in_flight < tls_handshake_limit ? HANDSHAKE_ADMITTED : all_full();
}

static void count_source(const NetAddress* address, int change) {
    for (int width = 0; width < 2; ++width) {
        SourceCounts* counts = counts_of_width(width);
        // emplace keeps an existing count and starts a new one at 0. Counts that fall to 0 are
        // erased, so the maps hold only live sources and most_held has no dead entries to walk.
        auto found = counts->emplace(prefix_key(address, width), 0).first;
        found->second += change;
        if (found->second <= 0) counts->erase(found);
    }
}

void count_handshake(ClientConn* client) {
    // The flag makes a repeated call harmless, here and in release_handshake. The client's address
    // must not change between the two, or the wrong source would be counted down.
    if (client->counted_handshake) return;
    client->counted_handshake = true;
    ++in_flight;
    count_source(&client->conn.client.address, 1);
}

void release_handshake(ClientConn* client) {
    if (!client->counted_handshake) return;
    client->counted_handshake = false;
    --in_flight;
    count_source(&client->conn.client.address, -1);
}

static void turn_over(Task*) {
    ++turns.turns;
    turns.most_steps = std::max(turns.most_steps, steps_taken);
    steps_taken = 0;
    turn_spent_us = 0;
}

// Others wait on the loop: links, or clients past their handshake.
static bool others_wait() { return LinkList.next != nullptr || users_held() > unsigned(in_flight); }

bool handshake_step_allowed() {
    // The first step of a turn schedules turn_over, which clears the counters; a turn without
    // steps schedules nothing and is not counted in the statistics.
    if (steps_taken == 0) {
        task_init(&new_turn, turn_over, nullptr);
        loop_defer(&new_turn);
    }
    if (steps_taken >= HANDSHAKE_STEPS_PER_TURN) return false;
    // The time is checked before a step, not during it, so a turn can overrun by one step: with
    // 1900 of 2000 us spent, a step of 1000 us may still start and brings it to 2900. The step
    // bound above holds even when nobody waits.
    if (turn_spent_us >= handshake_turn_budget_us && others_wait()) return false;
    ++steps_taken;
    if (turn_spent_us >= handshake_turn_budget_us) ++turns.past_budget;
    step_started_us = handshake_clock_us();
    return true;
}

void handshake_step_over() {
    // Does nothing when no step is open, so a second call cannot add the same time twice.
    if (step_started_us < 0) return;
    turn_spent_us += handshake_clock_us() - step_started_us;
    step_started_us = -1;
}

HandshakeTurns handshake_turns() { return turns; }

int handshakes_in_flight() { return in_flight; }

void handshakes_reset() {
    // Cancelled first, or a pending turn_over would count a turn in the fresh statistics.
    task_cancel(&new_turn);
    steps_taken = 0;
    turn_spent_us = 0;
    step_started_us = -1;
    turns = HandshakeTurns{};
    in_flight = 0;
    by_address.clear();
    by_prefix.clear();
    address_full_logged_at = all_full_logged_at = displaced_logged_at = -1;
    tls_handshake_deadline_ms = TLS_HANDSHAKE_DEADLINE_MS;
    tls_handshake_limit = TLS_HANDSHAKES_IN_FLIGHT;
    handshake_turn_budget_us = HANDSHAKE_TURN_BUDGET_US;
    handshake_clock_us = steady_us;
}
