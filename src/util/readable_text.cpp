// SPDX-License-Identifier: MIT
#include "util/readable_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Length of the valid UTF-8 sequence at text, and its code point; 0 if the first
// byte begins none (overlong forms, surrogates and values past U+10FFFF included).
int utf8_sequence(const unsigned char* text, int length, uint32_t* code_point) {
    unsigned char lead = text[0];
    int size;
    uint32_t value;
    uint32_t least;
    if (lead >= 0xc2 && lead <= 0xdf) {
        size = 2, value = lead & 0x1fu, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        size = 3, value = lead & 0x0fu, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        size = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (length < size) return 0;
    for (int i = 1; i < size; ++i) {
        if ((text[i] & 0xc0) != 0x80) return 0;
        value = (value << 6) | (text[i] & 0x3fu);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    *code_point = value;
    return size;
}

// C1 controls, line and paragraph separators and the bidirectional marks,
// overrides and isolates: a terminal or viewer may act on them, or show the line
// in another order than it was written.
bool is_invisible_control(uint32_t point) {
    return (point >= 0x80 && point <= 0x9f) || point == 0x200e || point == 0x200f ||
           point == 0x2028 || point == 0x2029 || (point >= 0x202a && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

// The form of the unit at text: into form (room for 12), its length; *consumed
// is how many bytes of text it stands for.
int readable_unit(const unsigned char* text, int length, char* form, int* consumed) {
    unsigned char byte = text[0];
    if (byte == '\\') {
        *consumed = 1;
        memcpy(form, "\\\\", 2);
        return 2;
    }
    if (byte < 0x20 || byte == 0x7f) {
        *consumed = 1;
        return snprintf(form, 12, "\\x%02x", byte);
    }
    if (byte < 0x80) {
        *consumed = 1;
        form[0] = static_cast<char>(byte);
        return 1;
    }
    uint32_t point = 0;
    int size = utf8_sequence(text, length, &point);
    if (size == 0) {
        *consumed = 1;
        return snprintf(form, 12, "\\x%02x", byte);
    }
    *consumed = size;
    if (is_invisible_control(point)) return snprintf(form, 12, "\\u{%04x}", point);
    memcpy(form, text, static_cast<size_t>(size));
    return size;
}

} // namespace

int make_readable(const char* text, int length, char* out, int capacity, int* written) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    int read = 0;
    int put = 0;
    while (read < length) {
        char form[12];
        int consumed = 0;
        int size = readable_unit(bytes + read, length - read, form, &consumed);
        if (put + size >= capacity) break;
        memcpy(out + put, form, static_cast<size_t>(size));
        put += size;
        read += consumed;
    }
    if (capacity > 0) out[put] = '\0';
    *written = put;
    return read;
}
