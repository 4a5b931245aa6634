// SPDX-License-Identifier: MIT
// The settings a start checks beyond the reader: the TLS files and the listening
// address, each named with its reason when it cannot be used.
#pragma once
#include "settings/config.h"
#include "util/tls.h"

#include <cstddef>

// The contexts a config's T and A lines ask for, made and not yet in use.
struct PreparedTls {
    TlsContext* server;
    TlsContext* client;
};

// Checks the B address and makes the contexts: 0, or EXIT_CONFIG_INCOMPLETE with
// the reason ("line T: ...") and nothing made.
int check_tls_and_address(const ProxyConfig* config, PreparedTls* prepared, char* reason,
                          size_t capacity);
void discard_prepared_tls(PreparedTls* prepared);

// At start: the check, then the contexts in use; 0, or EXIT_CONFIG_INCOMPLETE after a
// line on the console naming the key.
int prepare_tls_and_address(const ProxyConfig* config);
