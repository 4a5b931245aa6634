// The outbound connection to an IRC server, and the name of a new client.
#pragma once
#include <cstdint>

constexpr int UPSTREAM_UNRESOLVED = -1;
constexpr int UPSTREAM_FAILED = -2;
constexpr int UPSTREAM_BIND_FAILED = -9;

// A connected socket (>= 0), or one of the UPSTREAM_ codes. vhost may be null or empty.
int connect_upstream(const char* vhost, const char* server, unsigned port);
// The peer's reverse name, or its dotted quad; the text lives until the next call.
const char* host_of_address(uint32_t address);
