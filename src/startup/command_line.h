// SPDX-License-Identifier: MIT
// The command line: options anywhere, then at most one config file.
#pragma once
#include "startup/config_reader.h"

enum class RunMode { Start, Check, HashPassword };

// Exit code of a command line that cannot be read: an unknown option, two files.
constexpr int EXIT_USAGE = 64;

// Answers -h/--help and -V/--version on standard output and exits 0; names a
// faulty argument with the usage on standard error and exits EXIT_USAGE.
// Otherwise returns the mode and sets *config_argument to the config file given,
// or nullptr.
RunMode read_command_line(int argc, char** argv, const char** config_argument);

// The end of --check after the report: warns about the pid file as a start would,
// without writing it, and exits 0.
[[noreturn]] void end_check(const ProxyConfig* config);
