// SPDX-License-Identifier: MIT
#include "startup/tls_settings.h"

#include "startup/exit_codes.h"
#include "startup/warnings.h"
#include "util/bounded.h"
#include "util/net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// OpenSSL opens files as they come: a FIFO would stop the start for good.
static bool plain_file(const char* path, char* error, size_t capacity) {
    struct stat status;
    // stat does not open the file, so a FIFO cannot block it, and it follows links: a link to a
    // regular file passes.
    if (stat(path, &status) != 0) {
        snprintf(error, capacity, "%s: %s", path, strerror(errno));
        return false;
    }
    if (S_ISREG(status.st_mode)) return true;
    snprintf(error, capacity, "%s: not a regular file", path);
    return false;
}

// Writes the reason and returns the code in one step, so that a check can end with it. Key T with
// "x.pem: not a regular file" gives "line T: x.pem: not a regular file".
static int refuse(char key, const char* error, char* reason, size_t capacity) {
    format_bounded(reason, capacity, "line %c: %s", key, error);
    return EXIT_CONFIG_INCOMPLETE;
}

// For contexts that were made but not put to use. One of the two may be null, as a config can ask
// for either alone.
void discard_prepared_tls(PreparedTls* prepared) {
    tls_free_context(prepared->server);
    tls_free_context(prepared->client);
    prepared->server = prepared->client = nullptr;
}

int check_tls_and_address(const ProxyConfig* config, PreparedTls* prepared, char* reason,
                          size_t capacity) {
    // Both are set before the first return, so the caller finds null or a context there whatever
    // the result.
    prepared->server = prepared->client = nullptr;
    NetAddress address;
    if (config->listen_address[0] != '\0' && !net_parse_address(config->listen_address, &address))
        return refuse('B', "not an IPv4 or IPv6 address", reason, capacity);
    char error[512];
    // Nothing of TLS is loaded unless a line asks for it.
    if (config->tls_port != 0) {
        // A refusal over the T line has nothing to undo; from the A line on, a server context may
        // exist and is discarded before the refusal.
        if (!plain_file(config->tls_cert_file, error, sizeof error) ||
            !plain_file(config->tls_key_file, error, sizeof error))
            return refuse('T', error, reason, capacity);
        prepared->server = tls_make_server_context(config->tls_cert_file, config->tls_key_file,
                                                   error, sizeof error);
        if (prepared->server == nullptr) return refuse('T', error, reason, capacity);
    }
    if (config->extra_ca_file[0] != '\0') {
        if (!plain_file(config->extra_ca_file, error, sizeof error)) {
            discard_prepared_tls(prepared);
            return refuse('A', error, reason, capacity);
        }
        prepared->client = tls_make_client_context(config->extra_ca_file, error, sizeof error);
        if (prepared->client == nullptr) {
            discard_prepared_tls(prepared);
            return refuse('A', error, reason, capacity);
        }
    }
    return 0;
}

int prepare_tls_and_address(const ProxyConfig* config) {
    PreparedTls prepared;
    // Room for "line T: " (8 characters) and an error of at most 511, with the closing zero: 520
    // bytes.
    char reason[600];
    int result = check_tls_and_address(config, &prepared, reason, sizeof reason);
    if (result != 0) {
        warn("Config %s", reason);
        return result;
    }
    // A null context means that no line asked for one, and nothing is put to use for it.
    if (prepared.server != nullptr) tls_use_server_context(prepared.server);
    if (prepared.client != nullptr) tls_use_client_context(prepared.client);
    return 0;
}
