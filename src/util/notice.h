// SPDX-License-Identifier: MIT
// Every message the proxy itself sends to a client: one NOTICE line.
#pragma once
#include <cstdarg>

extern const char notice_prefix[];

// Formats the framed notice into notice_buffer; its length. A notice cut at the
// buffer's end still ends its line.
int format_notice(const char* nick, const char* format, va_list arguments);
// The same, from the format's arguments.
int frame_notice(const char* nick, const char* format, ...) __attribute__((format(printf, 2, 3)));
