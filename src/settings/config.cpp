// SPDX-License-Identifier: MIT
#include "settings/config.h"

#include "util/bounded.h"

#include <cstdlib>
#include <cstring>

// Holds the pointer to the configuration in use, and fills a record with defaults or releases what
// it owns.
ProxyConfig* proxy_config = nullptr;

void set_config_defaults(ProxyConfig* config) {
    memset(config, 0, sizeof *config);
    config->conn_port = 6667;
    copy_bounded(config->pid_path, "pid.qel", sizeof config->pid_path);
    copy_bounded(config->client_password, "-NONE-", sizeof config->client_password);
}

void free_config(ProxyConfig* config) {
    if (config->log_stream != nullptr) fclose(config->log_stream);
    config->log_stream = nullptr;
    // The first entry lies inside the record, so only those chained after it are freed.
    free_vhosts(config->vhosts.next);
    config->vhosts.next = nullptr;
}

void free_vhosts(VhostEntry* chain) {
    while (chain != nullptr) {
        // Read before the entry is freed.
        VhostEntry* next = chain->next;
        free(chain);
        chain = next;
    }
}
