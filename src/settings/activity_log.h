// SPDX-License-Identifier: MIT
// Time-stamped lines in the optional activity log.
#pragma once
#include "settings/config.h"

#include <ctime>

// The 24-character local time text of a moment, as the log shows it.
void format_log_time(time_t moment, char* text, int capacity);
// One line: the stamp, then the message made readable (util/readable_text.h).
void log_event(const ProxyConfig* config, const char* message);
