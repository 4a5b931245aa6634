// SPDX-License-Identifier: MIT
// Bounded text helpers: every fixed text field is written through these,
// so a field never holds more than capacity - 1 characters.
#pragma once
#include <cstddef>

int format_bounded(char* destination, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void copy_bounded(char* destination, const char* source, size_t capacity);
void append_bounded(char* destination, const char* source, size_t capacity);
