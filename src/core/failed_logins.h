// SPDX-License-Identifier: MIT
// Failed logins per remote address: a few wrong passwords refuse the address for a
// while, and one address may hold only so many unregistered connections. Keyed on
// the address, never its reverse name, which whoever owns the address controls: an
// IPv4 address whole, an IPv6 one by its /64, which one holder usually gets whole.
// Loopback is exempt: every local user of the machine shares it, so one could lock
// the others out, and the tarpit already bounds each of them.
#pragma once
#include "core/lists.h"
#include "util/net.h"

#include <cstddef>
#include <functional>
#include <string_view>

// This many failures within the window refuse the address for the ban.
constexpr int BAN_FAILURES = 3;
constexpr int FAILURE_WINDOW_MS = 10 * 60 * 1000;
constexpr int BAN_MS = 60 * 1000;
// Connections from one address that have not linked yet, registered or not; a
// supervisor does not count.
constexpr int UNREGISTERED_PER_ADDRESS = 10;
// Addresses held at once, in memory only. The one least recently seen among those
// that hold neither a ban nor connections makes room; when none may go, newcomers
// share one overflow record under the same limits.
constexpr int ADDRESS_TABLE_SIZE = 1024;
// The bytes of an address that its record is keyed on: 4 of IPv4, 8 of IPv6.
constexpr int ADDRESS_KEY_BYTES = 8;
// In force; tests shorten them.
extern int failure_window_ms;
extern int ban_ms;

// The family, then the whole IPv4 address or the /64 of an IPv6 one: whoever holds
// one address of a /64 usually holds all of it.
struct AddressKey {
    unsigned char bytes[1 + ADDRESS_KEY_BYTES];
    bool operator==(const AddressKey& other) const = default;
};
struct AddressKeyHash {
    size_t operator()(const AddressKey& key) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
    }
};
// What the address is counted as: an IPv4 address (mapped or not) whole, else the /64.
AddressKey address_key(const NetAddress* address);
// Loopback, and a socket pair of the tests, which has no address: no limit applies.
bool address_exempt(const NetAddress* address);

enum LoginKind { LOGIN_PASS, LOGIN_MAIN };

enum AddressVerdict { ADDRESS_ADMITTED, ADDRESS_BANNED, ADDRESS_CROWDED };
// Whether a new connection from the address may be admitted.
AddressVerdict address_verdict(const NetAddress* address);

// An admitted client counts against its address until it links, becomes supervisor
// or goes.
void count_unregistered(ClientConn* client);
void release_unregistered(ClientConn* client);

// A wrong password from the address; the failure that completes a ban logs it.
void login_failed(const NetAddress* address, LoginKind kind);
// A right one forgets the address's failures of that password: a user who knows the
// client password has not proved the supervisor's.
void login_succeeded(const NetAddress* address, LoginKind kind);

// What the table counts the address as, for the log: "192.0.2.7", "2001:db8::/64".
void format_counted_address(const NetAddress* address, char* text, size_t capacity);
// Upgrade: every address with its failures and ban, as records of the handover,
// their moments as ages and time left; and one such record read back. Connections
// counted against an address are counted again as their clients are restored.
struct HandoverWriter;
struct HandoverReader;
void handover_write_failed_logins(HandoverWriter* writer);
bool handover_read_failed_login(HandoverReader* reader);

// Addresses held now (tests).
size_t addresses_held();
// Forgets every address and restores the durations.
void failed_logins_reset();
