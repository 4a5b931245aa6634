#include "protocol/protocol.h"

#include "util/buffers.h"
#include "util/net.h"
#include "util/notice.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// A plain client misses what its full buffer cannot take, as it always did. A TLS
// record cannot be half sent that way: what the session does not take waits, up to
// one buffer, and a client that lets more pile up is dropped.
static void send_through_tls(ClientConn* client, const char* text, int length) {
    if (client->overflowed) return;
    PendingBytes* outbox = client->outbox;
    if (outbox == nullptr) {
        ssize_t sent = tls_send(client->tls, text, static_cast<size_t>(length));
        if (sent == length) return;
        if (sent < 0 && sent != NET_AGAIN) return; // the next receive sees the failure
        int offset = sent > 0 ? static_cast<int>(sent) : 0;
        outbox = static_cast<PendingBytes*>(calloc(1, sizeof(PendingBytes)));
        if (outbox == nullptr) {
            client->overflowed = true;
        } else {
            client->outbox = outbox;
            text += offset;
            length -= offset;
        }
    }
    if (outbox == nullptr || outbox->offset + outbox->length + length > RELAY_CHUNK) {
        client->overflowed = true;
        loop_defer(&client->resume);
        return;
    }
    memcpy(outbox->data + outbox->offset + outbox->length, text, static_cast<size_t>(length));
    outbox->length += length;
    loop_watch(&client->watch, client_interest(client));
}

void client_send(ClientConn* client, const char* text, int length) {
    if (client->tls == nullptr)
        send_line(client->socket, text, length);
    else
        send_through_tls(client, text, length);
}

bool flush_outbox(ClientConn* client) {
    PendingBytes* outbox = client->outbox;
    if (outbox == nullptr) return true;
    ssize_t sent =
        tls_send(client->tls, outbox->data + outbox->offset, static_cast<size_t>(outbox->length));
    if (sent == NET_AGAIN) return true;
    if (sent <= 0) return false;
    outbox->offset += static_cast<int32_t>(sent);
    outbox->length -= static_cast<int32_t>(sent);
    if (outbox->length == 0) {
        free(outbox);
        client->outbox = nullptr;
    }
    return true;
}

void send_notice(ClientConn* client, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = format_notice(client->nick, format, arguments);
    va_end(arguments);
    client_send(client, notice_buffer, length);
}
