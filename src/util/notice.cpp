// SPDX-License-Identifier: MIT
#include "util/notice.h"

#include "util/bounded.h"
#include "util/buffers.h"

#include <cstdio>

const char notice_prefix[] = ":Qel!system@qel.proxy";

int format_notice(const char* nick, const char* format, va_list arguments) {
    char text[SHARED_BUFFER_SIZE];
    vsnprintf(text, sizeof text, format, arguments);
    int length = format_bounded(notice_buffer, sizeof notice_buffer, "%s NOTICE %s :%s\n",
                                notice_prefix, nick, text);
    // A cut notice still ends its line, or the client would glue the next one to it.
    if (length > 0 && notice_buffer[length - 1] != '\n') notice_buffer[length - 1] = '\n';
    return length;
}

int frame_notice(const char* nick, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = format_notice(nick, format, arguments);
    va_end(arguments);
    return length;
}
