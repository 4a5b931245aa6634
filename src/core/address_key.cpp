// SPDX-License-Identifier: MIT
#include "core/address_key.h"

#include "util/bounded.h"

#include <cstring>
#include <sys/socket.h>

// Turns a remote address into the form it is counted under. counted_part unmaps and masks the
// address, and both the binary keys and the log text are built from its result, so what is logged
// always matches what is counted. Nothing here checks the width, which must be 0 to TABLE_WIDTHS -
// 1.
bool address_exempt(const NetAddress* address) {
    return (address->family != AF_INET && address->family != AF_INET6) || net_is_loopback(address);
}

static bool is_mapped(const NetAddress* address) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return address->family == AF_INET6 && memcmp(address->bytes, prefix, sizeof prefix) == 0;
}

// What the table counts: an IPv4 address (mapped or not), else the first 8 bytes,
// cut to the prefix of the width.
static NetAddress counted_part(const NetAddress* address, int width, int* bits) {
    NetAddress part{};
    if (is_mapped(address)) {
        part.family = AF_INET;
        // The IPv4 address sits in the last 4 of the 16 bytes, so a mapped client shares its count
        // with the same client over plain IPv4.
        memcpy(part.bytes, address->bytes + 12, 4);
    } else if (address->family == AF_INET6) {
        part.family = AF_INET6;
        memcpy(part.bytes, address->bytes, 8);
    } else {
        part.family = AF_INET;
        memcpy(part.bytes, address->bytes, 4);
    }
    *bits = PREFIX_BITS[part.family == AF_INET6 ? 1 : 0][width];
    for (int bit = *bits; bit < 64; ++bit)
        part.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    return part;
}

static AddressKey key_of_width(const NetAddress* address, int width) {
    int bits = 0;
    NetAddress part = counted_part(address, width, &bits);
    AddressKey key{};
    key.bytes[0] = static_cast<unsigned char>(part.family);
    memcpy(key.bytes + 1, part.bytes, ADDRESS_KEY_BYTES);
    key.bytes[1 + ADDRESS_KEY_BYTES] = static_cast<unsigned char>(bits);
    return key;
}

AddressKey address_key(const NetAddress* address) { return key_of_width(address, 0); }

AddressKey prefix_key(const NetAddress* address, int width) { return key_of_width(address, width); }

static void format_width(const NetAddress* address, int width, char* text, size_t capacity) {
    int bits = 0;
    NetAddress part = counted_part(address, width, &bits);
    char plain[ADDRESS_TEXT_SIZE];
    net_format_address(&part, plain, sizeof plain);
    // Only a whole IPv4 address goes without a suffix; IPv6 shows at least its /64.
    if (part.family == AF_INET && bits == 32)
        copy_bounded(text, plain, capacity);
    else
        format_bounded(text, capacity, "%s/%i", plain, bits);
}

void format_prefix(const NetAddress* address, int width, char* text, size_t capacity) {
    format_width(address, width, text, capacity);
}

void format_counted_address(const NetAddress* address, char* text, size_t capacity) {
    format_width(address, 0, text, capacity);
}
