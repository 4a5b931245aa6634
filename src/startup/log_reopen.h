// SPDX-License-Identifier: MIT
// Reopening the activity log after it was rotated, whatever the state of the
// config file: the path is the one the running stream was opened from.
#pragma once
#include "settings/config.h"

// The path of the last log stream the reader opened (L or I), for the record it
// read last; empty when it opened none.
extern char reader_log_path[CONFIG_TEXT_SIZE];

// The record the reader read last is now the running one: its path is kept.
void keep_reader_log_path();

// Opens the running log's path again and writes there from now on. When it cannot
// be opened (named on standard error), the old stream is kept.
void reopen_log(ProxyConfig* running);
