// SPDX-License-Identifier: MIT
// Fuzz target for the PROXY protocol header reader: the input is what a balancer
// sends first. The first byte picks how the rest is cut into reads; the cut must
// never change the outcome, and no byte past a whole header may be taken.
#define FUZZ_TARGET_NAME "proxy_header_fuzz"
#include "core/proxy_header.h"
#include "fuzz_checks.h"

#include <cstring>
#include <sys/socket.h>

struct Outcome {
    ProxyHeaderStep step;
    size_t taken; // in all
    ProxySource source;
};

// Reads of `chunk` bytes at a time (0: everything at once) until the header ends.
static Outcome read_all(const uint8_t* data, size_t size, size_t chunk) {
    ProxyHeaderReader reader;
    proxy_header_start(&reader);
    Outcome outcome{PROXY_HEADER_MORE, 0, {}};
    while (outcome.step == PROXY_HEADER_MORE && outcome.taken < size) {
        size_t offered = size - outcome.taken;
        if (chunk != 0 && chunk < offered) offered = chunk;
        size_t taken = 0;
        outcome.step =
            proxy_header_take(&reader, data + outcome.taken, offered, &taken, &outcome.source);
        REQUIRE(taken <= offered);
        REQUIRE(outcome.step != PROXY_HEADER_MORE || taken == offered);
        REQUIRE(reader.length <= PROXY_V2_MAX);
        outcome.taken += taken;
        if (taken == 0 && outcome.step == PROXY_HEADER_MORE) break;
    }
    return outcome;
}

static bool same_source(const ProxySource& a, const ProxySource& b) {
    if (a.proxied != b.proxied) return false;
    if (!a.proxied) return true;
    return a.port == b.port && a.address.family == b.address.family &&
           memcmp(a.address.bytes, b.address.bytes, sizeof a.address.bytes) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = data[0] % 17;
    Outcome whole = read_all(data + 1, size - 1, 0);
    Outcome cut = read_all(data + 1, size - 1, chunk == 0 ? 1 : chunk);
    REQUIRE(whole.step == cut.step);
    if (whole.step != PROXY_HEADER_DONE) return 0;
    REQUIRE(whole.taken == cut.taken);
    REQUIRE(same_source(whole.source, cut.source));
    // A whole header is within its version's bound, and names a client by an
    // address of its family.
    bool v1 = data[1] == 'P';
    REQUIRE(whole.taken <= (v1 ? PROXY_V1_MAX : PROXY_V2_MAX));
    if (v1) REQUIRE(data[whole.taken] == '\n' && data[whole.taken - 1] == '\r');
    if (whole.source.proxied)
        REQUIRE(whole.source.address.family == AF_INET || whole.source.address.family == AF_INET6);
    return 0;
}
