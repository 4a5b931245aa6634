// SPDX-License-Identifier: MIT
#include "core/proxy_header.h"

#include <cstring>
#include <sys/socket.h>

static const uint8_t V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                         0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
static const char V1_START[] = "PROXY ";
constexpr size_t V2_FIXED = 16;

void proxy_header_start(ProxyHeaderReader* reader) { reader->length = 0; }

static size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

// What is in so far still agrees with the signature it began.
static bool signature_holds(const ProxyHeaderReader* reader) {
    if (reader->bytes[0] == V2_SIGNATURE[0])
        return memcmp(reader->bytes, V2_SIGNATURE, smaller(reader->length, 12)) == 0;
    return memcmp(reader->bytes, V1_START, smaller(reader->length, sizeof V1_START - 1)) == 0;
}

static void append(ProxyHeaderReader* reader, const uint8_t* bytes, size_t count) {
    memcpy(reader->bytes + reader->length, bytes, count);
    reader->length = static_cast<uint16_t>(reader->length + count);
}

// --- version 1: "PROXY TCP4 src dst sport dport\r\n" ---

// Decimal 0..65535 without leading zeros.
static bool read_port(const char* text, uint16_t* port) {
    size_t length = strlen(text);
    if (length == 0 || length > 5 || (length > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// The fields after "PROXY ", each ended by exactly one space; at most want of them.
static int split_fields(char* line, char** fields, int want) {
    int count = 0;
    char* cursor = line;
    while (count < want) {
        fields[count++] = cursor;
        char* space = strchr(cursor, ' ');
        if (space == nullptr) break;
        *space = '\0';
        cursor = space + 1;
    }
    return count;
}

static ProxyHeaderStep parse_v1(const ProxyHeaderReader* reader, ProxySource* source) {
    size_t length = reader->length;
    // The line ends at its first line feed, which must follow a carriage return.
    if (length < sizeof V1_START + 2 || reader->bytes[length - 2] != '\r')
        return PROXY_HEADER_MALFORMED;
    char line[PROXY_V1_MAX + 1];
    size_t body = length - 2 - (sizeof V1_START - 1);
    memcpy(line, reader->bytes + sizeof V1_START - 1, body);
    line[body] = '\0';
    if (memchr(line, '\0', body) != nullptr || strchr(line, '\r') != nullptr)
        return PROXY_HEADER_MALFORMED;
    // The balancer's own connection: whatever follows the word is skipped.
    if (strncmp(line, "UNKNOWN", 7) == 0 && (line[7] == '\0' || line[7] == ' ')) {
        source->proxied = false;
        return PROXY_HEADER_DONE;
    }
    char* fields[6];
    if (split_fields(line, fields, 6) != 5) return PROXY_HEADER_MALFORMED;
    int family = 0;
    if (strcmp(fields[0], "TCP4") == 0) family = AF_INET;
    if (strcmp(fields[0], "TCP6") == 0) family = AF_INET6;
    NetAddress destination;
    uint16_t destination_port;
    if (family == 0 || !net_parse_family(family, fields[1], &source->address) ||
        !read_port(fields[3], &source->port) || !read_port(fields[4], &destination_port))
        return PROXY_HEADER_MALFORMED;
    // The destination is not used; a sender that writes it in the other family
    // (as a chained nginx can) still names its client right.
    if (!net_parse_family(AF_INET, fields[2], &destination) &&
        !net_parse_family(AF_INET6, fields[2], &destination))
        return PROXY_HEADER_MALFORMED;
    source->proxied = true;
    return PROXY_HEADER_DONE;
}

static ProxyHeaderStep take_v1(ProxyHeaderReader* reader, const uint8_t* bytes, size_t length,
                               size_t* taken, ProxySource* source) {
    size_t room = PROXY_V1_MAX - reader->length;
    const void* end = memchr(bytes, '\n', smaller(length, room));
    *taken = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - bytes) + 1
                            : smaller(length, room);
    append(reader, bytes, *taken);
    if (!signature_holds(reader)) return PROXY_HEADER_NONE;
    if (end != nullptr) return parse_v1(reader, source);
    return reader->length >= PROXY_V1_MAX ? PROXY_HEADER_TOO_LONG : PROXY_HEADER_MORE;
}

// --- version 2: signature, version and command, family and transport, length ---

static size_t v2_length(const ProxyHeaderReader* reader) {
    return static_cast<size_t>(reader->bytes[14]) << 8 | reader->bytes[15];
}

// The address block each family needs: none, IPv4, IPv6, two UNIX paths.
static size_t block_size(int family) {
    static const size_t sizes[4] = {0, 12, 36, 216};
    return sizes[family];
}

static ProxyHeaderStep check_v2_fixed(const ProxyHeaderReader* reader) {
    uint8_t version = reader->bytes[12] >> 4, command = reader->bytes[12] & 0x0F;
    uint8_t family = reader->bytes[13] >> 4, transport = reader->bytes[13] & 0x0F;
    if (version != 2 || command > 1 || family > 3 || transport > 2) return PROXY_HEADER_MALFORMED;
    if (V2_FIXED + v2_length(reader) > PROXY_V2_MAX) return PROXY_HEADER_TOO_LONG;
    if (v2_length(reader) < block_size(family)) return PROXY_HEADER_MALFORMED;
    return PROXY_HEADER_MORE;
}

// Each TLV (type, a 2-byte length, the value) must end within the header; none of
// them matters here.
static bool tlvs_fit(const uint8_t* at, const uint8_t* end) {
    while (at < end) {
        if (end - at < 3) return false;
        size_t value = static_cast<size_t>(at[1]) << 8 | at[2];
        if (static_cast<size_t>(end - at) - 3 < value) return false;
        at += 3 + value;
    }
    return true;
}

static void read_source(const uint8_t* block, int family, ProxySource* source) {
    source->proxied = true;
    source->address = NetAddress{};
    if (family == 1) {
        source->address.family = AF_INET;
        memcpy(source->address.bytes, block, 4);
        source->port = static_cast<uint16_t>(block[8] << 8 | block[9]);
        return;
    }
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(block, mapped, sizeof mapped) == 0) {
        source->address.family = AF_INET;
        memcpy(source->address.bytes, block + 12, 4);
    } else {
        source->address.family = AF_INET6;
        memcpy(source->address.bytes, block, 16);
    }
    source->port = static_cast<uint16_t>(block[32] << 8 | block[33]);
}

static ProxyHeaderStep parse_v2(const ProxyHeaderReader* reader, ProxySource* source) {
    int command = reader->bytes[12] & 0x0F;
    int family = reader->bytes[13] >> 4, transport = reader->bytes[13] & 0x0F;
    const uint8_t* block = reader->bytes + V2_FIXED;
    if (!tlvs_fit(block + block_size(family), reader->bytes + reader->length))
        return PROXY_HEADER_MALFORMED;
    // LOCAL, and what has no TCP address (UNSPEC, datagrams, UNIX): the balancer's own.
    source->proxied = false;
    if (command == 1 && transport == 1 && (family == 1 || family == 2))
        read_source(block, family, source);
    return PROXY_HEADER_DONE;
}

static ProxyHeaderStep take_v2(ProxyHeaderReader* reader, const uint8_t* bytes, size_t length,
                               size_t* taken, ProxySource* source) {
    while (*taken < length) {
        size_t whole = reader->length < V2_FIXED ? V2_FIXED : V2_FIXED + v2_length(reader);
        size_t count = smaller(length - *taken, whole - reader->length);
        append(reader, bytes + *taken, count);
        *taken += count;
        if (!signature_holds(reader)) return PROXY_HEADER_NONE;
        if (reader->length < V2_FIXED) return PROXY_HEADER_MORE;
        if (reader->length == V2_FIXED) {
            ProxyHeaderStep fixed = check_v2_fixed(reader);
            if (fixed != PROXY_HEADER_MORE) return fixed;
        }
        if (reader->length == V2_FIXED + v2_length(reader)) return parse_v2(reader, source);
    }
    return PROXY_HEADER_MORE;
}

ProxyHeaderStep proxy_header_take(ProxyHeaderReader* reader, const uint8_t* bytes, size_t length,
                                  size_t* taken, ProxySource* source) {
    *taken = 0;
    if (length == 0) return PROXY_HEADER_MORE;
    uint8_t first = reader->length > 0 ? reader->bytes[0] : bytes[0];
    if (first == V2_SIGNATURE[0]) return take_v2(reader, bytes, length, taken, source);
    if (first == static_cast<uint8_t>(V1_START[0]))
        return take_v1(reader, bytes, length, taken, source);
    return PROXY_HEADER_NONE;
}
