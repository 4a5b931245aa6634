// SPDX-License-Identifier: MIT
// Time-stamped lines in the optional activity log.
#pragma once
#include "settings/config.h"

#include <ctime>

// The 24-character local time text of a moment, as the log shows it.
void format_log_time(time_t moment, char* text, int capacity);
// One line: the stamp, then the message made readable (util/readable_text.h).
// While logging is off, the retry set below is asked first whether it can open the log.
void log_event(const ProxyConfig* config, const char* message);

// Asked by log_event while the record has no log to write to; it may open one.
using LogRetry = void (*)(const ProxyConfig* config);
void log_retry_with(LogRetry retry);
