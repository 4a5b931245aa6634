// SPDX-License-Identifier: MIT
// The program's entry point and its console report.
#pragma once
#include "settings/config.h"

void print_config_report(const ProxyConfig* config);
// Turns of the loop until the process ends; a failed wait ends it with exit code 8.
[[noreturn]] void run_event_loop(ProxyConfig* config);
[[noreturn]] void run_proxy(int argc, char** argv);
