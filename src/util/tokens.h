// SPDX-License-Identifier: MIT
// Tokenising and number reading shared by the config reader and the client protocol.
#pragma once
#include <cstdint>

// Cuts text in place at any of the separator bytes; no token is empty.
// Keeps at most max_tokens pointers and returns how many it kept.
int split_tokens(char* text, const char* separators, char** tokens, int max_tokens);
// The same, but a token that starts with [ runs to the next ] whatever it holds,
// and is given without the brackets; an [ without its ] is an ordinary token.
int split_bracketed_tokens(char* text, const char* separators, char** tokens, int max_tokens);

enum NumberReading { NUMBER_READ, NUMBER_NO_DIGITS, NUMBER_TOO_LARGE };
// Leading white space, an optional sign, then decimal digits, never wrapping:
// NUMBER_TOO_LARGE when the value fits neither
// 32 unsigned bits nor, when negative, 32 signed bits. *value is then 0, as without digits.
NumberReading read_number(const char* text, int32_t* value);
// For values that are used as numbers: one too large for 32 bits reads as 0, like
// a text without digits, instead of wrapping onto some other value.
int32_t parse_number_unwrapped(const char* text);

// Case-insensitive for A-Z only; every other byte must match exactly.
bool letters_equal_ignoring_case(char a, char b);
