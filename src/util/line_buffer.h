// SPDX-License-Identifier: MIT
// A client's input assembly buffer: bytes gather until a line ends.
#pragma once
#include <cstdint>

constexpr int LINE_BUFFER_SIZE = 1024;

struct LineBuffer {
    int32_t read_pos;
    int32_t length;
    char data[LINE_BUFFER_SIZE];
};

void line_buffer_reset(LineBuffer* buffer);
// The new length, or -1 when the buffer is full: at most 1023 bytes are used.
int line_buffer_push(LineBuffer* buffer, char byte);
int line_buffer_pop(LineBuffer* buffer, char* out);
// Moves every byte held into text and empties the buffer; the count moved.
int line_buffer_drain(LineBuffer* buffer, char* text);
