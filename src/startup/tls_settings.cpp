#include "startup/tls_settings.h"

#include "startup/exit_codes.h"
#include "startup/warnings.h"
#include "util/net.h"
#include "util/tls.h"

static int refuse(char key, const char* reason) {
    warn("Config line %c: %s", key, reason);
    return EXIT_CONFIG_INCOMPLETE;
}

int prepare_tls_and_address(const ProxyConfig* config) {
    NetAddress address;
    if (config->listen_address[0] != '\0' && !net_parse_address(config->listen_address, &address))
        return refuse('B', "not an IPv4 or IPv6 address");
    char error[512];
    // Nothing of TLS is loaded unless a line asks for it.
    if (config->tls_port != 0 &&
        !tls_server_setup(config->tls_cert_file, config->tls_key_file, error, sizeof error))
        return refuse('T', error);
    if (config->extra_ca_file[0] != '\0' &&
        !tls_client_setup(config->extra_ca_file, error, sizeof error))
        return refuse('A', error);
    return 0;
}
