// The settings a start checks beyond the reader: the TLS files and the listening
// address, each named with its reason when it cannot be used.
#pragma once
#include "startup/config.h"

// 0, or EXIT_CONFIG_INCOMPLETE after a line on the console naming the key.
int prepare_tls_and_address(const ProxyConfig* config);
