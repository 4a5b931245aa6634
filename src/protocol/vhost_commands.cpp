#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "settings/config.h"
#include "util/bounded.h"
#include "util/net.h"
#include "util/notice.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

static void list_vhosts(ClientConn* client) {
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

// The name as typed goes into the notice, and into the vhost only when it resolves.
void vhost_checked(void* owner, const Lookup* lookup) {
    ClientConn* client = client_of(static_cast<Connection*>(owner));
    const char* name = client->command->text;
    if (!lookup->found) {
        send_notice(client, "Vhost %s invalid", name);
    } else {
        char address[ADDRESS_TEXT_SIZE];
        net_format_address(&lookup->address, address, sizeof address);
        send_notice(client, "Switching Vhost to %s (%s)", name, address);
        copy_bounded(client->vhost, name, sizeof client->vhost);
    }
    free(client->command);
    client->command = nullptr;
    finish_operation(client);
}

HandlerEnd handle_vip(ClientConn* client, int count, char** tokens) {
    if ((client->flags & CF_READY) == 0) return HANDLER_EARLY;
    if (count == 1) {
        list_vhosts(client);
        return HANDLER_DONE;
    }
    auto* command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
    if (command == nullptr) {
        send_notice(client, "Vhost %s invalid", tokens[1]);
        return HANDLER_DONE;
    }
    copy_bounded(command->text, tokens[1], sizeof command->text);
    client->command = command;
    client_check_vhost(client);
    return HANDLER_WAITING;
}

HandlerEnd handle_vdf(ClientConn* client, int, char**) {
    const char* fallback = proxy_config->default_vhost;
    if (fallback[0] != '\0')
        send_notice(client, "Switching Vhost back to default (%s)", fallback);
    else
        send_notice(client, "Switching Vhost back to default");
    copy_bounded(client->vhost, fallback, sizeof client->vhost);
    return HANDLER_DONE;
}

HandlerEnd handle_vn(ClientConn* client, int, char**) {
    send_notice(client, "Nulling out Vhost to system internal default");
    memset(client->vhost, 0, sizeof client->vhost);
    return HANDLER_DONE;
}
