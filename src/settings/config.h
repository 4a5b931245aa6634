// SPDX-License-Identifier: MIT
// The one configuration record and its vhost chain: read at start and on reload,
// read by everything else.
#pragma once
#include "util/net.h"

#include <cstdint>
#include <cstdio>

constexpr int CONFIG_TEXT_SIZE = 256;
// F lines kept; more are named and skipped.
constexpr int TRUSTED_BALANCERS_MAX = 32;

// A balancer whose connections begin with a PROXY protocol header: an address, or
// a block of them by its prefix length.
struct TrustedBalancer {
    NetAddress network;
    int32_t prefix;
};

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
    char listen_address[CONFIG_TEXT_SIZE];            // B: empty for every address
    TrustedBalancer balancers[TRUSTED_BALANCERS_MAX]; // F
    int32_t balancer_count;
    uint32_t metrics_port;                  // O: 0 when there is no metrics port
    char metrics_address[CONFIG_TEXT_SIZE]; // O: empty for 127.0.0.1 and ::1
    uint32_t ident_port;                    // N: 0 when there is no ident server
    // R: at most pace_connects connects from one local address to one server
    // address within pace_seconds; 0 when connects are not paced.
    uint32_t pace_connects;
    uint32_t pace_seconds;
    uint32_t pace_cooldown; // seconds a pair rests after the server refused it
};

// The record the loop and the handlers read; set by start-up.
extern ProxyConfig* proxy_config;

// Clears every field, then sets the built-in defaults.
void set_config_defaults(ProxyConfig* config);
// What a record owns: its log stream and the vhost entries after the first.
void free_config(ProxyConfig* config);
void free_vhosts(VhostEntry* chain);
