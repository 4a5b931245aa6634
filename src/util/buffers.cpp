// SPDX-License-Identifier: MIT
#include "util/buffers.h"

// Storage for the shared scratch buffers, zeroed at start as statics are.
char notice_buffer[SHARED_BUFFER_SIZE];
char log_buffer[SHARED_BUFFER_SIZE];
char receive_buffer[SHARED_BUFFER_SIZE];
char line_text[SHARED_BUFFER_SIZE];
