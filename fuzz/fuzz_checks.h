// SPDX-License-Identifier: MIT
// What every fuzz target checks besides the sanitizers: a broken invariant aborts
// with its text, and no input may leave a descriptor open.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#ifndef FUZZ_TARGET_NAME
#error "define FUZZ_TARGET_NAME before including fuzz_checks.h"
#endif

#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, FUZZ_TARGET_NAME ": %s failed\n", #condition);                         \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// The number the next descriptor would get: it comes back as it was after each input.
static inline int lowest_free_descriptor() {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}
