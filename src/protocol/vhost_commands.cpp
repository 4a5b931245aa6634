// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "settings/config.h"
#include "util/bounded.h"
#include "util/net.h"
#include "util/notice.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

// Lets a client list the configured vhosts, choose one by name, return to the configured default
// or clear its choice. The choice is the text in client->vhost, where empty means the system's
// default. Choosing takes two steps: handle_vip stores the name in a command on the client and
// returns HANDLER_WAITING, then vhost_checked receives the lookup, sets or refuses the vhost and
// frees the command. The other requests are answered at once.
static void list_vhosts(ClientConn* client) {
    // The first entry lies inside the config record, so the chain is never null; only this field
    // tells that there are none.
    if (proxy_config->has_vhosts == 0) {
        send_notice(client, "End of Vhost list");
        return;
    }
    send_notice(client, "Listing Vhosts");
    if (client->vhost[0] != '\0')
        send_notice(client, "Default Vhost: %s", client->vhost);
    else
        send_notice(client, "Default Vhost: -SYSTEM DEFAULT-");
    // Numbers start at 0 and are for show: handle_vip treats its argument as a name.
    int number = 0;
    for (const VhostEntry* entry = &proxy_config->vhosts; entry != nullptr; entry = entry->next)
        send_notice(client, " (%i) %s", number++, entry->name);
    send_notice(client, "End of Vhost list");
}

// The any address would leave the choice to the system, and the broadcast address
// cannot be bound: neither is a vhost, however it was written.
static bool bindable(const NetAddress* address) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const uint8_t* four = address->bytes;
    if (address->family == AF_INET6) {
        // An IPv6 address that does not carry an IPv4 one is compared with :: alone, so
        // 2001:db8::10 passes.
        if (memcmp(address->bytes, mapped, sizeof mapped) != 0) {
            static const uint8_t any[16] = {};
            return memcmp(address->bytes, any, sizeof any) != 0;
        }
        four = address->bytes + 12;
    }
    static const uint8_t none[4] = {0, 0, 0, 0};
    static const uint8_t all[4] = {0xff, 0xff, 0xff, 0xff};
    return memcmp(four, none, 4) != 0 && memcmp(four, all, 4) != 0;
}

// The name goes into the notice, and into the vhost only when it resolves to an
// address that can be bound.
void vhost_checked(void* owner, const Lookup* lookup) {
    ClientConn* client = owner_client(owner);
    // Points into the command, so the free must come after the last notice and the copy.
    const char* name = client->command->text;
    if (!lookup->found || !bindable(&lookup->address)) {
        send_notice(client, "Vhost %s invalid", name);
    } else {
        char address[ADDRESS_TEXT_SIZE];
        net_format_address(&lookup->address, address, sizeof address);
        send_notice(client, "Switching Vhost to %s (%s)", name, address);
        // The name is kept, not the address it resolved to.
        copy_bounded(client->vhost, name, sizeof client->vhost);
    }
    free(client->command);
    client->command = nullptr;
    finish_operation(client);
}

HandlerEnd handle_vip(ClientConn* client, int count, char** tokens) {
    if (count == 1) {
        list_vhosts(client);
        return HANDLER_DONE;
    }
    auto* command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
    // Without memory there is nothing to wait for, so the request is refused like a name that does
    // not resolve.
    if (command == nullptr) {
        send_notice(client, "Vhost %s invalid", tokens[1]);
        return HANDLER_DONE;
    }
    // "[2001:db8::10]" is taken without its brackets, as a V line takes it, and shown
    // and kept so.
    const char* name = tokens[1];
    size_t length = strlen(name);
    // The length test comes first, as name[length - 1] would lie before the start of an empty
    // name. "[::1]", 5 long, becomes "::1" with length 3.
    if (length >= 2 && name[0] == '[' && name[length - 1] == ']') {
        ++name;
        length -= 2;
    }
    // A longer name is cut to leave room for the terminator.
    if (length >= sizeof command->text) length = sizeof command->text - 1;
    memcpy(command->text, name, length);
    command->text[length] = '\0';
    // Must be set before the check starts, since vhost_checked reads the name from here. The
    // client holds the command until that function frees it.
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
    // An empty default leaves the vhost empty, the same state handle_vn sets.
    copy_bounded(client->vhost, fallback, sizeof client->vhost);
    return HANDLER_DONE;
}

HandlerEnd handle_vn(ClientConn* client, int, char**) {
    send_notice(client, "Nulling out Vhost to system internal default");
    memset(client->vhost, 0, sizeof client->vhost);
    return HANDLER_DONE;
}
