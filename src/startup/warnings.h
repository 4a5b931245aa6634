// SPDX-License-Identifier: MIT
// One-line warnings about the configuration and the files, on standard error:
// standard output carries the console report alone.
#pragma once
#include <cstdio>

// Writes the formatted text and a line feed, after flushing standard output so
// that a console that shows both keeps them in order.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: when set, warnings go to this stream instead of standard error.
extern FILE* warning_stream;
