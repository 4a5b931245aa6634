// SPDX-License-Identifier: MIT
// Failed logins per remote address: a few wrong passwords refuse the address for a
// while, and one address may hold only so many unregistered connections. Keyed on
// the address, never its reverse name, which whoever owns the address controls: an
// IPv4 address whole, an IPv6 one by its /64, which one holder usually gets whole.
// Loopback is exempt: every local user of the machine shares it, so one could lock
// the others out, and the tarpit already bounds each of them.
//
// A full table degrades by prefix: a newcomer that can have no record of its own
// is counted in a record of its wider prefix (an IPv6 /48, then /32; an IPv4 /24,
// then /16), and only when those are full too in the one overflow record. A flood
// from one prefix then shuts out that prefix, not the world. A prefix's record
// grows its limits with the members (/64s, IPv4 addresses) it has seen register or
// log in, so real users earn room in it while silent floods do not.
#pragma once
#include "core/address_key.h"
#include "core/lists.h"
#include "util/field_table.h"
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
// A prefix's record: its unlinked connections are capped at 10 more for each member
// seen registering (or linking), and its failures ban after 3 more for each member
// seen logging in, up to these.
constexpr int PREFIX_UNREGISTERED_LIMIT = 100;
constexpr int PREFIX_BAN_FAILURES_LIMIT = 30;
constexpr int PREFIX_MEMBERS_KEPT = 9; // as many as the limits can grow by
// Addresses held at once, in memory only, for each width: the addresses themselves
// (IPv6 /64s and IPv4 addresses), then /48s and /24s, then /32s and /16s. The one
// least recently seen among those that hold neither a ban nor connections makes
// room; when none may go, a newcomer goes to the next width.
constexpr int ADDRESS_TABLE_SIZE = 1024;
constexpr int PREFIX_TABLE_SIZES[] = {ADDRESS_TABLE_SIZE, 256, 64};
// In force; tests shorten them.
extern int failure_window_ms;
extern int ban_ms;

enum LoginKind { LOGIN_PASS, LOGIN_MAIN };

enum AddressVerdict { ADDRESS_ADMITTED, ADDRESS_BANNED, ADDRESS_CROWDED };
// Whether a new connection from the address may be admitted. The address is the
// client's as the caller knows it, never read again from the socket.
AddressVerdict address_verdict(const NetAddress* address);

// An admitted client counts against its address until it links, becomes supervisor
// or goes.
void count_unregistered(ClientConn* client);
void release_unregistered(ClientConn* client);
// The client registered (NICK, USER and a required PASS): its prefixes' records
// count it as a member that did.
void address_registered(const NetAddress* address);

// A wrong password from the address; the failure that completes a ban logs it.
void login_failed(const NetAddress* address, LoginKind kind);
// A right one forgets the address's failures of that password: a user who knows the
// client password has not proved the supervisor's.
void login_succeeded(const NetAddress* address, LoginKind kind);

// Upgrade: every address with its failures and ban, as records of the handover,
// their moments as ages and time left; and one such record read back, into the
// table when keep (the check only reads). Connections counted against an address
// are counted again as their clients are restored.
struct HandoverWriter;
void handover_write_failed_logins(HandoverWriter* writer);
bool handover_read_failed_login(FieldIn payload, bool keep);

// What the table holds now: bans in force, and records by family and width.
struct AddressCensus {
    uint64_t bans;
    uint64_t records[2][TABLE_WIDTHS]; // IPv4, then IPv6
    int bits[2][TABLE_WIDTHS];         // the prefix length of each
    uint64_t overflow;                 // 1 while the shared overflow record holds anything
};
AddressCensus address_census();

// Every address record holds a ban or connections: a newcomer gets none of its own.
bool address_table_full();

// Records held now, of every width (tests).
size_t addresses_held();
// Records held of one width: 0 the addresses, 1 and 2 the prefixes (tests).
size_t addresses_held_of_width(int width);
// Forgets every address and restores the durations.
void failed_logins_reset();
