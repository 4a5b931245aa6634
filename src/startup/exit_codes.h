// SPDX-License-Identifier: MIT
// Numbered exit codes and the one way of ending on a fatal error.
#pragma once

constexpr int EXIT_CONFIG_MISSING = 1;
constexpr int EXIT_CONFIG_INCOMPLETE = 2;
constexpr int EXIT_SOCKET = 3;
constexpr int EXIT_BIND = 4;
constexpr int EXIT_LISTEN = 5;
constexpr int EXIT_BACKGROUND = 7;
constexpr int EXIT_SELECT = 8;
constexpr int EXIT_SUPERVISOR = 9;
constexpr int EXIT_FATAL = 255;

extern char config_path[256];
extern const char* invocation_name;

// The message fatal_exit prints for a code, formatted into text.
void exit_message(int code, char* text, int capacity);
[[noreturn]] void fatal_exit(int code);
