// SPDX-License-Identifier: MIT
#include "util/tokens.h"

#include <cstring>

// Cuts a mutable string into tokens in place and reads decimal numbers without wrapping. Both
// public splitters share one loop that differs only in whether brackets group, and the pointers it
// stores lead into the caller's text, so they last only as long as that text.
// parse_number_unwrapped relies on read_number storing 0 before it looks at the digits.
static int split(char* text, const char* separators, char** tokens, int max_tokens, bool brackets) {
    int count = 0;
    char* cursor = text;
    while (count < max_tokens) {
        while (*cursor != '\0' && strchr(separators, *cursor) != nullptr)
            ++cursor;
        if (*cursor == '\0') break;
        char* closing = brackets && *cursor == '[' ? strchr(cursor, ']') : nullptr;
        if (closing != nullptr) {
            tokens[count++] = cursor + 1;
            *closing = '\0';
            cursor = closing + 1;
            continue;
        }
        tokens[count++] = cursor;
        while (*cursor != '\0' && strchr(separators, *cursor) == nullptr)
            ++cursor;
        // The end is tested before the cut, because stepping past the terminator would go on
        // reading beyond the text.
        if (*cursor == '\0') break;
        *cursor++ = '\0';
    }
    return count;
}

int split_tokens(char* text, const char* separators, char** tokens, int max_tokens) {
    return split(text, separators, tokens, max_tokens, false);
}

int split_bracketed_tokens(char* text, const char* separators, char** tokens, int max_tokens) {
    return split(text, separators, tokens, max_tokens, true);
}

NumberReading read_number(const char* text, int32_t* value) {
    *value = 0;
    const char* cursor = text;
    while (*cursor == ' ' || (*cursor >= '\t' && *cursor <= '\r'))
        ++cursor;
    bool negative = false;
    if (*cursor == '+' || *cursor == '-') negative = *cursor++ == '-';
    if (*cursor < '0' || *cursor > '9') return NUMBER_NO_DIGITS;
    // A minus sign allows a magnitude up to 2147483648; without one 4294967295 still passes and is
    // stored as the same 32 bits, -1.
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : UINT32_MAX;
    uint64_t magnitude = 0;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        magnitude = magnitude * 10u + uint64_t(*cursor - '0');
        // Checked after each digit, so the 64-bit magnitude cannot overflow however long the
        // digits run.
        if (magnitude > limit) return NUMBER_TOO_LARGE;
    }
    uint32_t bits = static_cast<uint32_t>(magnitude);
    if (negative) bits = 0u - bits;
    *value = static_cast<int32_t>(bits);
    return NUMBER_READ;
}

int32_t parse_number_unwrapped(const char* text) {
    int32_t value;
    read_number(text, &value);
    return value;
}

static char upper_letter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool letters_equal_ignoring_case(char a, char b) { return upper_letter(a) == upper_letter(b); }
