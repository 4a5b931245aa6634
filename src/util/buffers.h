// SPDX-License-Identifier: MIT
// Process-wide scratch buffers, each used by one operation at a time.
#pragma once
#include <cstddef>

constexpr size_t SHARED_BUFFER_SIZE = 1024;

extern char notice_buffer[SHARED_BUFFER_SIZE];  // notices and upstream registration lines
extern char log_buffer[SHARED_BUFFER_SIZE];     // activity-log messages
extern char receive_buffer[SHARED_BUFFER_SIZE]; // every receive, clients and links
extern char line_text[SHARED_BUFFER_SIZE];      // the client line being tokenised
