// SPDX-License-Identifier: MIT
// The config file reader: fills the one configuration record.
#pragma once
#include "settings/config.h"

#include <cstdio>

constexpr int CONFIG_MAX_TOKENS = 101;

// Takes IRC_HOST as the default vhost when it is set.
void apply_environment(ProxyConfig* config);

int read_config(const char* path, ProxyConfig* config);
// What the file read last lacks, once read_config gave EXIT_CONFIG_INCOMPLETE:
// "no valid D line, line 2 skipped; no S line".
void describe_incomplete(char* text, size_t capacity);
int apply_config_line(ProxyConfig* config, int count, char** tokens);
// The console report of a line with too few values: at most 20 tokens, then a count
// of the rest.
void report_option_line(int count, char** tokens);
VhostEntry* append_vhost(VhostEntry* first);

// When set, L and I lines check their paths without opening or creating a file.
extern bool config_check_only;
// Where the reader reports faulty lines: standard output (nullptr) at start, where
// the report is; standard error for a reload, when the console carries no report.
extern FILE* config_report_stream;

// Test hook: when set, append_vhost fails as if memory were exhausted.
extern bool config_fail_allocations;
