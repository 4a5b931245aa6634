#include "startup/tls_settings.h"

#include "startup/exit_codes.h"
#include "startup/warnings.h"
#include "util/net.h"
#include "util/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

static int refuse(char key, const char* reason) {
    warn("Config line %c: %s", key, reason);
    return EXIT_CONFIG_INCOMPLETE;
}

// OpenSSL opens files as they come: a FIFO would stop the start for good.
static bool plain_file(const char* path, char* error, size_t capacity) {
    struct stat status;
    if (stat(path, &status) != 0) {
        snprintf(error, capacity, "%s: %s", path, strerror(errno));
        return false;
    }
    if (S_ISREG(status.st_mode)) return true;
    snprintf(error, capacity, "%s: not a regular file", path);
    return false;
}

int prepare_tls_and_address(const ProxyConfig* config) {
    NetAddress address;
    if (config->listen_address[0] != '\0' && !net_parse_address(config->listen_address, &address))
        return refuse('B', "not an IPv4 or IPv6 address");
    char error[512];
    // Nothing of TLS is loaded unless a line asks for it.
    if (config->tls_port != 0 &&
        (!plain_file(config->tls_cert_file, error, sizeof error) ||
         !plain_file(config->tls_key_file, error, sizeof error) ||
         !tls_server_setup(config->tls_cert_file, config->tls_key_file, error, sizeof error)))
        return refuse('T', error);
    if (config->extra_ca_file[0] != '\0' &&
        (!plain_file(config->extra_ca_file, error, sizeof error) ||
         !tls_client_setup(config->extra_ca_file, error, sizeof error)))
        return refuse('A', error);
    return 0;
}
