// SPDX-License-Identifier: MIT
// Whether a B address could be bound on this machine, asked without a socket, so
// that --check can run beside the proxy that holds the port.
#pragma once
#include "util/net.h"

// True for the any addresses, for 127.0.0.0/8 (all of it is local on Linux), for
// an address of one of the machine's interfaces, and for every address when the
// system allows binding to addresses that are not local (ip_nonlocal_bind).
bool address_is_on_this_machine(const NetAddress* address);
