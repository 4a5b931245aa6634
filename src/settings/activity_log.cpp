#include "settings/activity_log.h"

#include <cstring>

void format_log_time(time_t moment, char* text, int capacity) {
    tm local;
    text[0] = '\0';
    if (localtime_r(&moment, &local) == nullptr) return;
    if (strftime(text, static_cast<size_t>(capacity), "%a %b %d %H:%M:%S %Y", &local) == 0)
        text[0] = '\0';
    text[strcspn(text, "\r\n")] = '\0';
}

void log_event(const ProxyConfig* config, const char* message) {
    if (config == nullptr || config->logging != 1 || config->log_stream == nullptr) return;
    char stamp[40];
    format_log_time(time(nullptr), stamp, sizeof stamp);
    fprintf(config->log_stream, "%s: %s\n", stamp, message);
    fflush(config->log_stream);
}
