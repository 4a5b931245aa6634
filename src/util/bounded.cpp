// SPDX-License-Identifier: MIT
#include "util/bounded.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Writes text into fixed-size fields, cutting what does not fit and ending it with a null byte;
// with a capacity of 0 nothing is written.
int format_bounded(char* destination, size_t capacity, const char* format, ...) {
    if (capacity == 0) return 0;
    va_list arguments;
    va_start(arguments, format);
    int wanted = vsnprintf(destination, capacity, format, arguments);
    va_end(arguments);
    if (wanted < 0) {
        destination[0] = '\0';
        return 0;
    }
    // vsnprintf returns the uncut length: 12 wanted in a field of 8 gives 7, the characters really
    // stored.
    return static_cast<size_t>(wanted) < capacity ? wanted : static_cast<int>(capacity - 1);
}

void copy_bounded(char* destination, const char* source, size_t capacity) {
    if (capacity == 0) return;
    size_t length = strnlen(source, capacity - 1);
    memcpy(destination, source, length);
    // Clears the whole rest of the field, so no byte of a longer earlier text stays behind.
    memset(destination + length, 0, capacity - length);
}

void append_bounded(char* destination, const char* source, size_t capacity) {
    if (capacity == 0) return;
    size_t used = strnlen(destination, capacity - 1);
    size_t room = capacity - 1 - used;
    size_t length = strnlen(source, room);
    memcpy(destination + used, source, length);
    destination[used + length] = '\0';
}
