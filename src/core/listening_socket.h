// SPDX-License-Identifier: MIT
// A listening socket on a port of the B address, or of every address: the
// listeners' and the ident server's.
#pragma once
#include "settings/config.h"

// Room for a burst of new clients while a turn is busy: with many users, a short
// queue would drop their connects and make them retry seconds later.
constexpr int LISTEN_BACKLOG = 128;

enum ListenResult { LISTEN_OK, LISTEN_NO_SOCKET, LISTEN_NO_BIND, LISTEN_NO_LISTEN };
// A listening socket on the port, on the B address or every address, as the D port's.
ListenResult open_listening_socket(const ProxyConfig* config, unsigned port, int* socket);
