// Tokenising and number reading shared by the config reader and the client protocol.
#pragma once
#include <cstdint>

// Cuts text in place at any of the separator bytes; no token is empty.
// Keeps at most max_tokens pointers and returns how many it kept.
int split_tokens(char* text, const char* separators, char** tokens, int max_tokens);

// Leading white space, an optional sign, then decimal digits; 0 without digits.
// 32-bit arithmetic that wraps instead of overflowing.
int32_t parse_number(const char* text);

// Case-insensitive for A-Z only; every other byte must match exactly.
bool letters_equal_ignoring_case(char a, char b);
