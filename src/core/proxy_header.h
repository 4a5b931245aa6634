// SPDX-License-Identifier: MIT
// The PROXY protocol header a trusted balancer puts before a client's own bytes:
// version 1 (one text line) or version 2 (binary), told apart by the signature.
// The reader takes only the header's own bytes, so that what follows (IRC lines,
// or a TLS hello) stays for the client's reader.
#pragma once
#include "util/net.h"

#include <cstddef>
#include <cstdint>

// The longest v1 line, CR LF included, and the longest v2 header: 16 bytes, then
// at most the largest address block; TLVs must fit within it.
constexpr size_t PROXY_V1_MAX = 107;
constexpr size_t PROXY_V2_MAX = 16 + 216;

enum ProxyHeaderStep {
    PROXY_HEADER_MORE,      // all taken belongs to a header not yet whole
    PROXY_HEADER_DONE,      // whole and valid: the source says whom it names
    PROXY_HEADER_NONE,      // the bytes begin with neither signature
    PROXY_HEADER_MALFORMED, // a field that breaks the protocol
    PROXY_HEADER_TOO_LONG,  // past the bound of its version
};

struct ProxyHeaderReader {
    uint16_t length;
    uint8_t bytes[PROXY_V2_MAX];
};

// Whom a valid header names: a TCP client over IPv4 or IPv6, or, for a balancer's
// own connection (v1 UNKNOWN, v2 LOCAL, a family it has no address for), nobody.
struct ProxySource {
    bool proxied;
    NetAddress address; // an IPv4 address mapped into IPv6 is given as IPv4
    uint16_t port;
};

void proxy_header_start(ProxyHeaderReader* reader);
// Takes from bytes what belongs to the header, at most length, into the reader;
// *taken says how many. After MORE, call again with the bytes that follow.
ProxyHeaderStep proxy_header_take(ProxyHeaderReader* reader, const uint8_t* bytes, size_t length,
                                  size_t* taken, ProxySource* source);
