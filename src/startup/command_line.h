// SPDX-License-Identifier: MIT
// The command line: a config file, or --check, --help or --version.
#pragma once
#include "startup/config.h"

enum class RunMode { Start, Check };

// Answers --help and --version on standard output and exits 0. Otherwise returns the
// mode and sets *config_argument to the config file given, or nullptr.
RunMode read_command_line(int argc, char** argv, const char** config_argument);

// The end of --check after the report: warns about the pid file as a start would,
// without writing it, and exits 0.
[[noreturn]] void end_check(const ProxyConfig* config);
