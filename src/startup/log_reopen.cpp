// SPDX-License-Identifier: MIT
#include "startup/log_reopen.h"

#include "settings/activity_log.h"
#include "startup/safe_files.h"
#include "util/bounded.h"

#include <cstdint>
#include <ctime>

char reader_log_path[CONFIG_TEXT_SIZE];
bool reader_log_wanted = false;
static char running_log_path[CONFIG_TEXT_SIZE];
static bool running_log_wanted = false;
static ProxyConfig* running_record = nullptr;
static int64_t last_try_ms = 0;
// A log that cannot be opened is tried again at most this often, on the next line.
constexpr int64_t RETRY_MS = 1000;

static int64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// An L line asked for the log, and its path could not be opened.
static bool off_for_bad_path(const ProxyConfig* config) {
    return config == running_record && running_log_wanted && config->log_stream == nullptr &&
           running_log_path[0] != '\0';
}

static void open_wanted_log(bool quiet) {
    last_try_ms = now_ms();
    FILE* fresh = quiet ? open_append_file_quietly(running_log_path)
                        : open_append_file(running_log_path, "log file");
    if (fresh == nullptr) return;
    running_record->log_stream = fresh;
    running_record->logging = 1;
}

// Before a line while the log is off: the path may be usable again. Quiet, so that a
// busy proxy does not fill standard error with the same line every second.
static void retry_before_line(const ProxyConfig* config) {
    if (!off_for_bad_path(config) || now_ms() - last_try_ms < RETRY_MS) return;
    open_wanted_log(true);
}

void keep_reader_log_path(ProxyConfig* running) {
    copy_bounded(running_log_path, reader_log_path, sizeof running_log_path);
    running_log_wanted = reader_log_wanted;
    running_record = running;
    last_try_ms = now_ms();
    log_retry_with(retry_before_line);
}

void reopen_log(ProxyConfig* running) {
    if (off_for_bad_path(running)) {
        open_wanted_log(false);
        return;
    }
    if (running->logging != 1 || running_log_path[0] == '\0') return;
    FILE* fresh = open_append_file(running_log_path, "log file");
    if (fresh == nullptr) return;
    FILE* old = running->log_stream;
    running->log_stream = fresh;
    if (old != nullptr) fclose(old);
}
