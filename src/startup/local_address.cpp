// SPDX-License-Identifier: MIT
#include "startup/local_address.h"

#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

// Answers whether an address could be bound here, trying the tests that settle it without a list
// of interfaces first: the any address, 127.x.x.x, then the kernel's nonlocal setting for that
// family. Only after those does it walk the interfaces for an equal address. A setting that cannot
// be opened or holds no number counts as not allowed, so the walk still decides.
static bool nonlocal_bind_allowed(int family) {
    FILE* file = fopen(family == AF_INET ? "/proc/sys/net/ipv4/ip_nonlocal_bind"
                                         : "/proc/sys/net/ipv6/ip_nonlocal_bind",
                       "r");
    if (file == nullptr) return false;
    int value = 0;
    bool allowed = fscanf(file, "%d", &value) == 1 && value != 0;
    fclose(file);
    return allowed;
}

static bool is_any_address(const NetAddress* address) {
    size_t length = address->family == AF_INET ? 4 : 16;
    for (size_t i = 0; i < length; ++i)
        if (address->bytes[i] != 0) return false;
    return true;
}

static bool same_address(const NetAddress* address, const sockaddr* interface) {
    // An interface may be listed without an address, so the null test has to come before the
    // family is read.
    if (interface == nullptr || interface->sa_family != address->family) return false;
    if (address->family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in*>(interface)->sin_addr, address->bytes,
                      4) == 0;
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(interface)->sin6_addr, address->bytes,
                  16) == 0;
}

bool address_is_on_this_machine(const NetAddress* address) {
    if (is_any_address(address)) return true;
    if (address->family == AF_INET && address->bytes[0] == 127) return true;
    if (nonlocal_bind_allowed(address->family)) return true;
    ifaddrs* interfaces = nullptr;
    // Unknown is not refused: the start itself will say.
    if (getifaddrs(&interfaces) != 0) return true;
    bool found = false;
    // The loop ends at the first match; the list is freed only afterwards, since entry points into
    // it.
    for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next)
        found = same_address(address, entry->ifa_addr);
    freeifaddrs(interfaces);
    return found;
}
