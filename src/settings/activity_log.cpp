// SPDX-License-Identifier: MIT
#include "settings/activity_log.h"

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

static bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// Peers put nicks, names and servers in messages: a control byte written raw would
// reach the terminal of whoever follows the log, so it is written as \xNN instead.
// The proxy's own texts hold none.
static void write_escaped(FILE* stream, const char* message) {
    const char* run = message;
    for (const char* at = message;; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte != '\0' && !is_control(byte)) continue;
        fwrite(run, 1, static_cast<size_t>(at - run), stream);
        if (byte == '\0') return;
        fprintf(stream, "\\x%02x", byte);
        run = at + 1;
    }
}

void log_event(const ProxyConfig* config, const char* message) {
    if (config == nullptr || config->logging != 1 || config->log_stream == nullptr) return;
    char stamp[40];
    format_log_time(time(nullptr), stamp, sizeof stamp);
    fprintf(config->log_stream, "%s: ", stamp);
    write_escaped(config->log_stream, message);
    fputc('\n', config->log_stream);
    fflush(config->log_stream);
}
