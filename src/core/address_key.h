// SPDX-License-Identifier: MIT
// What a remote address is counted as: the key the failed-login table, the password
// checks and the handshake bounds hold it by, at each prefix width.
#pragma once
#include "util/net.h"

#include <cstddef>
#include <functional>
#include <string_view>

// Widths of prefix an address is counted at: itself, then wider, then wider still.
constexpr int TABLE_WIDTHS = 3;
// The prefix lengths of each width, IPv4 then IPv6.
inline constexpr int PREFIX_BITS[2][TABLE_WIDTHS] = {{32, 24, 16}, {64, 48, 32}};
// The bytes of an address that its record is keyed on: 4 of IPv4, 8 of IPv6.
constexpr int ADDRESS_KEY_BYTES = 8;

// The family, the address's first bytes (the whole IPv4 address, or the /64 of an
// IPv6 one) masked to the prefix, and the prefix's length in bits.
struct AddressKey {
    unsigned char bytes[2 + ADDRESS_KEY_BYTES];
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
// The key of the address's prefix of the width: 0 as address_key, 1 its /48 (IPv4
// /24), 2 its /32 (IPv4 /16); and its text, "2001:db8:1::/48".
AddressKey prefix_key(const NetAddress* address, int width);
void format_prefix(const NetAddress* address, int width, char* text, size_t capacity);
// Loopback, and a socket pair of the tests, which has no address: no limit applies.
bool address_exempt(const NetAddress* address);
// What the table counts the address as, for the log: "192.0.2.7", "2001:db8::/64".
void format_counted_address(const NetAddress* address, char* text, size_t capacity);
