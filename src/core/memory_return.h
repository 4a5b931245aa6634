// SPDX-License-Identifier: MIT
// Heap freed by a burst of closes goes back to the system: glibc keeps the pages
// of many small frees (a half-done TLS handshake holds about 31 KB) for good.
#pragma once
#include <cstddef>

// Freed since the last return before the next one is worth its cost.
constexpr size_t MEMORY_RETURN_AFTER_BYTES = 1 << 20;
// Returns are at least this far apart; one due sooner waits for it.
constexpr int MEMORY_RETURN_INTERVAL_MS = 1000;
// What a TLS session is counted as when it is freed.
constexpr size_t TLS_SESSION_BYTES = 32 * 1024;

// About this many bytes were just freed.
void memory_freed(size_t bytes);
void memory_return_reset();
