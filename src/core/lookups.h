// SPDX-License-Identifier: MIT
// Name lookups inside the loop, through c-ares: no thread, and no wait on a slow
// name server. The hosts file is read first; a literal address is never asked for.
#pragma once
#include "core/event_loop.h"
#include "util/net.h"

#include <cstdint>

constexpr int REVERSE_LOOKUP_DEADLINE_MS = 5000;
constexpr int FORWARD_LOOKUP_DEADLINE_MS = 10000;
// Deadlines in force; tests shorten them.
extern int reverse_lookup_deadline_ms;
extern int forward_lookup_deadline_ms;

struct Lookup;
using LookupDone = void (*)(void* owner, const Lookup* lookup);
struct LookupQuery;

// One lookup at a time, held inside its owner's record. The answer always arrives
// through the loop, at the end of a turn, never inside the call that asked.
struct Lookup {
    Task delivery;
    Timer deadline;
    LookupQuery* query; // what c-ares still holds; detached when the owner stops caring
    LookupDone done;
    void* owner;
    bool found;
    NetAddress address; // forward: the first address of the name; reverse: the one asked
    char name[256];     // reverse: the address's name
};

void lookup_init(Lookup* lookup, void* owner);
// The first address of a name in the family asked for (AF_INET, AF_INET6, or
// AF_UNSPEC for either); a literal address is taken as it stands.
void lookup_name(Lookup* lookup, const char* name, int family, LookupDone done);
// The name of an address, from the hosts file or a PTR record.
void lookup_address(Lookup* lookup, const NetAddress* address, LookupDone done);
// After lookup_address found a name: whether that name gives the address back
// among all its addresses of the address's family. found tells; name and address
// are kept. A PTR record alone proves nothing: whoever owns the address writes it.
void lookup_confirm(Lookup* lookup, int deadline_ms, LookupDone done);
// The owner goes or stops caring: a late answer touches nothing.
void lookup_cancel(Lookup* lookup);

// Test hook: the name servers c-ares asks, as "host:port,host:port"; 0 when taken.
int lookups_use_servers(const char* servers);
// Drops the channel and every query in flight.
void lookups_reset();
