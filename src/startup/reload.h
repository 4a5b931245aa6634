// SPDX-License-Identifier: MIT
// SIGHUP: the config file is read again into a record of its own and, when it reads
// and checks as a start would, what can change without a new socket is copied into
// the running one. Nobody is dropped.
#pragma once
#include "settings/config.h"

void reload_config(ProxyConfig* running);
// Warns of each listening setting in the file that differs from the running one.
void keep_listeners(const ProxyConfig* running, const ProxyConfig* fresh);
