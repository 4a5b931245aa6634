// SPDX-License-Identifier: MIT
// The program's entry point and its console report.
#pragma once
#include "startup/config.h"

void print_config_report(const ProxyConfig* config);
[[noreturn]] void run_proxy(int argc, char** argv);
