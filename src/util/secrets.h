// SPDX-License-Identifier: MIT
// Password comparison: plain passwords in constant time, crypt(3) hashes through libcrypt.
#pragma once
#include <cstddef>

// The capacity of a stored secret's field; longer given texts never match.
constexpr size_t SECRET_FIELD_SIZE = 256;

// True when given equals expected byte for byte. The time taken depends on neither
// text's content: every byte of expected's field, which must hold SECRET_FIELD_SIZE
// bytes, is read, and given is never read past its end.
bool same_secret(const char* given, const char* expected);

// True when stored is a yescrypt ($y$) or SHA-512 ($6$) crypt hash.
bool is_password_hash(const char* stored);

// True when given is the password stored: by crypt(3) for a hash, else as plain text.
bool password_matches(const char* given, const char* stored);
