// SPDX-License-Identifier: MIT
#include "util/secrets.h"

#include <crypt.h>
#include <cstring>

bool same_secret(const char* given, const char* expected) {
    unsigned char difference = 0;
    for (size_t i = 0; i < SECRET_FIELD_SIZE; ++i) {
        unsigned char byte = static_cast<unsigned char>(*given);
        difference |= byte ^ static_cast<unsigned char>(expected[i]);
        // Stays on the terminator once given has ended.
        given += byte != 0;
    }
    // A given text that fills the field has no terminator within it, so it differs.
    return (difference | static_cast<unsigned char>(*given)) == 0;
}

bool is_password_hash(const char* stored) {
    return strncmp(stored, "$y$", 3) == 0 || strncmp(stored, "$6$", 3) == 0;
}

// One work area per thread, too large for the stack: the loop's thread and the
// one that checks hashes each have their own.
static thread_local crypt_data crypt_area;

bool password_matches(const char* given, const char* stored) {
    if (!is_password_hash(stored)) return same_secret(given, stored);
    // As for plain passwords, a text beyond the field never matches; it is not hashed,
    // so that one try costs no more than a password of the field's length.
    if (strnlen(given, SECRET_FIELD_SIZE) >= SECRET_FIELD_SIZE) return false;
    const char* hashed = crypt_rn(given, stored, &crypt_area, sizeof crypt_area);
    if (hashed == nullptr) return false;
    char result[SECRET_FIELD_SIZE] = {};
    size_t length = strnlen(hashed, SECRET_FIELD_SIZE - 1);
    memcpy(result, hashed, length);
    return same_secret(result, stored);
}
