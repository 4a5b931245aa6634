// SPDX-License-Identifier: MIT
#include "settings/activity_log.h"
#include "util/readable_text.h"

#include <cstdio>
#include <cstring>

void format_log_time(time_t moment, char* text, int capacity) {
    tm local;
    text[0] = '\0';
    if (localtime_r(&moment, &local) == nullptr) return;
    if (strftime(text, static_cast<size_t>(capacity), "%a %b %d %H:%M:%S %Y", &local) == 0)
        text[0] = '\0';
    text[strcspn(text, "\r\n")] = '\0';
}

// Peers put nicks, names and servers in messages: written raw, a control byte
// would reach the terminal of whoever follows the log, and a backslash would make
// a typed "\x0a" read as an escape. The proxy's own texts hold neither.
static void write_readable(FILE* stream, const char* message) {
    int left = static_cast<int>(strlen(message));
    while (left > 0) {
        char chunk[256];
        int written = 0;
        int consumed = make_readable(message, left, chunk, sizeof chunk, &written);
        fwrite(chunk, 1, static_cast<size_t>(written), stream);
        message += consumed;
        left -= consumed;
    }
}

static LogRetry log_retry = nullptr;

void log_retry_with(LogRetry retry) { log_retry = retry; }

static bool log_is_on(const ProxyConfig* config) {
    return config->logging == 1 && config->log_stream != nullptr;
}

void log_event(const ProxyConfig* config, const char* message) {
    if (config == nullptr) return;
    if (!log_is_on(config) && log_retry != nullptr) log_retry(config);
    if (!log_is_on(config)) return;
    char stamp[40];
    format_log_time(time(nullptr), stamp, sizeof stamp);
    fprintf(config->log_stream, "%s: ", stamp);
    write_readable(config->log_stream, message);
    fputc('\n', config->log_stream);
    fflush(config->log_stream);
}
