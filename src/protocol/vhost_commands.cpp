#include "protocol/protocol.h"

#include "startup/config.h"
#include "util/bounded.h"
#include "util/notice.h"

#include <cstring>

static void list_vhosts(const ClientConn* client) {
    if (proxy_config->has_vhosts == 0) {
        send_notice(client, "End of Vhost list");
        return;
    }
    send_notice(client, "Listing Vhosts");
    if (client->vhost[0] != '\0')
        send_notice(client, "Default Vhost: %s", client->vhost);
    else
        send_notice(client, "Default Vhost: -SYSTEM DEFAULT-");
    int number = 0;
    for (const VhostEntry* entry = &proxy_config->vhosts; entry != nullptr; entry = entry->next)
        send_notice(client, " (%i) %s", number++, entry->name);
    send_notice(client, "End of Vhost list");
}

int handle_vip(ClientConn* client, int count, char** tokens) {
    if ((client->flags & CF_READY) == 0) return HANDLER_EARLY;
    if (count == 1) {
        list_vhosts(client);
        return HANDLER_DONE;
    }
    uint32_t address;
    if (!net_resolve(tokens[1], &address)) {
        send_notice(client, "Vhost %s invalid", tokens[1]);
        return HANDLER_DONE;
    }
    char dotted[16];
    net_dotted(address, dotted, sizeof dotted);
    send_notice(client, "Switching Vhost to %s (%s)", tokens[1], dotted);
    copy_bounded(client->vhost, tokens[1], sizeof client->vhost);
    return HANDLER_DONE;
}

int handle_vdf(ClientConn* client, int, char**) {
    const char* fallback = proxy_config->default_vhost;
    if (fallback[0] != '\0')
        send_notice(client, "Switching Vhost back to default (%s)", fallback);
    else
        send_notice(client, "Switching Vhost back to default");
    copy_bounded(client->vhost, fallback, sizeof client->vhost);
    return HANDLER_DONE;
}

int handle_vn(ClientConn* client, int, char**) {
    send_notice(client, "Nulling out Vhost to system internal default");
    memset(client->vhost, 0, sizeof client->vhost);
    return HANDLER_DONE;
}
