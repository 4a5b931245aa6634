// SPDX-License-Identifier: MIT
// The command line: options anywhere, and the config file; later files are ignored.
#pragma once
#include "startup/config_reader.h"

enum class RunMode { Start, Check, HashPassword };

// Exit code of a command line that cannot be read: an unknown option, two modes.
constexpr int EXIT_USAGE = 64;

// Answers -h/--help and -V/--version on standard output and exits 0; names a
// faulty argument with the usage on standard error and exits EXIT_USAGE.
// Otherwise returns the mode and sets *config_argument to the first config file
// given, or nullptr; each later one is named on standard error and ignored.
RunMode read_command_line(int argc, char** argv, const char** config_argument);

// The end of --check after the report: warns about the pid file as a start would,
// without writing it, and exits 0.
[[noreturn]] void end_check(const ProxyConfig* config);
