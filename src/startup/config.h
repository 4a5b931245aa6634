// The one configuration record, its vhost chain and the file reader.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int CONFIG_TEXT_SIZE = 256;
constexpr int CONFIG_MAX_TOKENS = 101;

struct VhostEntry {
    VhostEntry* next;
    char name[CONFIG_TEXT_SIZE];
};

struct ProxyConfig {
    char pid_path[CONFIG_TEXT_SIZE];
    uint32_t daemon_port;
    uint32_t max_users;
    char client_password[CONFIG_TEXT_SIZE];
    int32_t password_required;
    uint32_t conn_port;
    int32_t has_vhosts;
    int32_t logging;
    FILE* log_stream;
    VhostEntry vhosts;
    char default_vhost[CONFIG_TEXT_SIZE];
    char supervisor_password[CONFIG_TEXT_SIZE];
    char extra_ca_file[CONFIG_TEXT_SIZE]; // A: trusted besides the system's certificates
    uint32_t tls_port;                    // T: 0 when there is no TLS port
    char tls_cert_file[CONFIG_TEXT_SIZE];
    char tls_key_file[CONFIG_TEXT_SIZE];
    char listen_address[CONFIG_TEXT_SIZE]; // B: empty for every address
};

// The record the loop and the handlers read; set by run_event_loop.
extern ProxyConfig* proxy_config;

// Clears every field, then sets the built-in defaults.
void set_config_defaults(ProxyConfig* config);
// Takes IRC_HOST as the default vhost when it is set.
void apply_environment(ProxyConfig* config);

int read_config(const char* path, ProxyConfig* config);
// What a record owns: its log stream and the vhost entries after the first.
void free_config(ProxyConfig* config);
void free_vhosts(VhostEntry* chain);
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
