// SPDX-License-Identifier: MIT
#include "startup/warnings.h"

#include <cstdarg>

// Sends each warning as one flushed line to the hooked stream, or to standard error while the hook
// is null.
FILE* warning_stream = nullptr;

void warn(const char* format, ...) {
    fflush(stdout);
    FILE* stream = warning_stream != nullptr ? warning_stream : stderr;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stream, format, arguments);
    va_end(arguments);
    fputc('\n', stream);
    fflush(stream);
}
