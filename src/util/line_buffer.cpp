// SPDX-License-Identifier: MIT
#include "util/line_buffer.h"

// Appends bytes at length and hands them out from read_pos; a pop that finds nothing left resets
// both, which makes the space usable again.
constexpr int32_t LINE_BUFFER_USABLE = LINE_BUFFER_SIZE - 1;

void line_buffer_reset(LineBuffer* buffer) {
    buffer->read_pos = 0;
    buffer->length = 0;
}

int line_buffer_push(LineBuffer* buffer, char byte) {
    if (buffer->length >= LINE_BUFFER_USABLE) return -1;
    buffer->data[buffer->length++] = byte;
    return buffer->length;
}

int line_buffer_pop(LineBuffer* buffer, char* out) {
    if (buffer->length > buffer->read_pos) {
        *out = buffer->data[buffer->read_pos++];
        return 1;
    }
    line_buffer_reset(buffer);
    return 0;
}

int line_buffer_drain(LineBuffer* buffer, char* text) {
    int moved = 0;
    // The last, empty pop does the reset; text needs room for 1023 bytes and gets no terminator.
    while (line_buffer_pop(buffer, &text[moved]) == 1)
        ++moved;
    return moved;
}
