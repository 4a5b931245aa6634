// SPDX-License-Identifier: MIT
// Reopening the activity log after it was rotated, whatever the state of the
// config file: the path is the one the running stream was opened from. A log an
// L line asked for whose path could not be opened is tried again: on SIGUSR1, and
// before a line at most once a second.
#pragma once
#include "settings/config.h"

// The path of the last log stream the reader opened (L or I), for the record it
// read last; empty when it opened none.
extern char reader_log_path[CONFIG_TEXT_SIZE];
// Whether that record has an L line (not under --check, which opens nothing).
extern bool reader_log_wanted;

// The record the reader read last is now the running one: its path is kept.
void keep_reader_log_path(ProxyConfig* running);

// Opens the running log's path again and writes there from now on. When it cannot
// be opened (named on standard error), the old stream is kept; a log that was off
// for its path is turned on.
void reopen_log(ProxyConfig* running);
