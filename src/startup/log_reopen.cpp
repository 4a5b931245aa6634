// SPDX-License-Identifier: MIT
#include "startup/log_reopen.h"

#include "startup/safe_files.h"
#include "util/bounded.h"

// Keeps the path the reader met last apart from the path of the running log, so a reload that
// fails after its log line does not change where reopen_log writes.
char reader_log_path[CONFIG_TEXT_SIZE];
static char running_log_path[CONFIG_TEXT_SIZE];

void keep_reader_log_path() {
    copy_bounded(running_log_path, reader_log_path, sizeof running_log_path);
}

void reopen_log(ProxyConfig* running) {
    if (running->logging != 1 || running_log_path[0] == '\0') return;
    FILE* fresh = open_append_file(running_log_path, "log file");
    if (fresh == nullptr) return;
    // The fresh stream is in place before the old one is closed, so log_stream is not left
    // pointing at a closed file.
    FILE* old = running->log_stream;
    running->log_stream = fresh;
    if (old != nullptr) fclose(old);
}
