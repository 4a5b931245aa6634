// SPDX-License-Identifier: MIT
#include "core/handshakes.h"

#include "core/failed_logins.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <unordered_map>

// Keeps a total and a per-address count of TLS handshakes, plus a step budget for each loop turn.
// The verdict changes no count: an admitted client must be passed to count_handshake, and later to
// release_handshake. A flag on the client makes a repeated call of either do nothing.
int tls_handshake_deadline_ms = TLS_HANDSHAKE_DEADLINE_MS;
int tls_handshakes_in_flight = TLS_HANDSHAKES_IN_FLIGHT;

static int in_flight = 0;
// Only addresses with a handshake in flight: at most the global bound of them.
static std::unordered_map<AddressKey, int, AddressKeyHash> by_address;
static int steps_taken = 0;
static Task new_turn;
static int64_t address_full_logged_at = -1;
static int64_t all_full_logged_at = -1;

// A negative time means nothing was logged yet, so the first refusal is logged at once; after a
// line at 5000 ms the next is due from 65000 ms.
static bool log_due(int64_t* logged_at) {
    int64_t now = clock_now_ms();
    if (*logged_at >= 0 && now - *logged_at < 60 * 1000) return false;
    *logged_at = now;
    return true;
}

HandshakeVerdict handshake_verdict(const NetAddress* address) {
    // Checked before the exemption, so the total bound holds for exempt addresses too.
    if (in_flight >= tls_handshakes_in_flight) {
        if (log_due(&all_full_logged_at)) {
            format_bounded(log_buffer, sizeof log_buffer,
                           "TLS handshakes at their bound (%i in flight): new TLS clients closed",
                           tls_handshakes_in_flight);
            log_event(proxy_config, log_buffer);
        }
        return HANDSHAKE_ALL_FULL;
    }
    if (address_exempt(address)) return HANDSHAKE_ADMITTED;
    auto found = by_address.find(address_key(address));
    // With nine in flight the tenth is admitted; with ten the next is refused.
    if (found == by_address.end() || found->second < TLS_HANDSHAKES_PER_ADDRESS)
        return HANDSHAKE_ADMITTED;
    if (log_due(&address_full_logged_at)) {
        char text[ADDRESS_TEXT_SIZE + 4];
        format_counted_address(address, text, sizeof text);
        format_bounded(log_buffer, sizeof log_buffer,
                       "TLS handshakes from %s at their bound (%i): new ones closed", text,
                       TLS_HANDSHAKES_PER_ADDRESS);
        log_event(proxy_config, log_buffer);
    }
    return HANDSHAKE_ADDRESS_FULL;
}

void count_handshake(ClientConn* client) {
    if (client->counted_handshake) return;
    client->counted_handshake = true;
    ++in_flight;
    if (!address_exempt(&client->conn.client.address))
        ++by_address[address_key(&client->conn.client.address)];
}

void release_handshake(ClientConn* client) {
    if (!client->counted_handshake) return;
    client->counted_handshake = false;
    --in_flight;
    if (address_exempt(&client->conn.client.address)) return;
    auto found = by_address.find(address_key(&client->conn.client.address));
    // An entry goes with its last handshake, or the map would keep growing with past addresses.
    if (found != by_address.end() && --found->second <= 0) by_address.erase(found);
}

static void turn_over(Task*) { steps_taken = 0; }

bool handshake_step_allowed() {
    // Only the first step queues the reset; later ones see a nonzero count and leave the queued
    // task alone.
    if (steps_taken == 0) {
        task_init(&new_turn, turn_over, nullptr);
        loop_defer(&new_turn);
    }
    if (steps_taken >= HANDSHAKE_STEPS_PER_TURN) return false;
    ++steps_taken;
    return true;
}

int handshakes_in_flight() { return in_flight; }

void handshakes_reset() {
    // With the count back at zero, the next step initialises this task again, so it must not still
    // be queued.
    task_cancel(&new_turn);
    steps_taken = 0;
    in_flight = 0;
    by_address.clear();
    address_full_logged_at = all_full_logged_at = -1;
    tls_handshake_deadline_ms = TLS_HANDSHAKE_DEADLINE_MS;
    tls_handshakes_in_flight = TLS_HANDSHAKES_IN_FLIGHT;
}
