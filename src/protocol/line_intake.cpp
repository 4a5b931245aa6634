#include "protocol/protocol.h"

#include "util/buffers.h"
#include "util/tokens.h"

#include <cstring>

static const char LINE_SEPARATORS[] = " \n\r";
constexpr int32_t LINE_BUFFER_USABLE = LINE_BUFFER_SIZE - 1;

void line_buffer_reset(LineBuffer* buffer) {
    buffer->read_pos = 0;
    buffer->length = 0;
}

int line_buffer_push(LineBuffer* buffer, char byte) {
    if (buffer->length >= LINE_BUFFER_USABLE) return -1;
    buffer->data[buffer->length++] = byte;
    return buffer->length;
}

int line_buffer_pop(LineBuffer* buffer, char* out) {
    if (buffer->length > buffer->read_pos) {
        *out = buffer->data[buffer->read_pos++];
        return 1;
    }
    line_buffer_reset(buffer);
    return 0;
}

int line_buffer_drain(LineBuffer* buffer, char* text) {
    int moved = 0;
    while (line_buffer_pop(buffer, &text[moved]) == 1)
        ++moved;
    return moved;
}

int split_client_line(ClientConn* client) {
    char* tokens[MAX_LINE_TOKENS];
    int count = split_tokens(line_text, LINE_SEPARATORS, tokens, MAX_LINE_TOKENS);
    if (count == 0) return 0;
    return handle_client_command(client, count, tokens) == CLIENT_CONSUMED ? CLIENT_CONSUMED : 0;
}

static bool ends_line(char byte) { return byte == '\n' || byte == '\r' || byte == '\0'; }

// How a receive fed into a client's lines ended. Not socket numbers: a socket may
// carry any number, CLIENT_CONSUMED's included.
enum FeedEnd { FEED_DONE, FEED_TOO_LONG, FEED_CONSUMED };

static FeedEnd feed_client(ClientConn* client, const char* bytes, ssize_t length) {
    for (ssize_t i = 0; i < length; ++i) {
        if (line_buffer_push(&client->input, bytes[i]) < 0) return FEED_TOO_LONG;
        if (!ends_line(bytes[i])) continue;
        memset(line_text, 0, sizeof line_text);
        line_buffer_drain(&client->input, line_text);
        if (split_client_line(client) == CLIENT_CONSUMED) return FEED_CONSUMED;
    }
    return FEED_DONE;
}

int service_clients(ClientConn* first, ReadSet* set) {
    for (ClientConn* client = first; client != nullptr; client = client->next) {
        if (!socket_readable(set, client->socket)) continue;
        ssize_t received = net_recv(client->socket, receive_buffer, SHARED_BUFFER_SIZE);
        if (received == NET_AGAIN) continue;
        if (received <= 0) return client->socket;
        FeedEnd end = feed_client(client, receive_buffer, received);
        if (end == FEED_CONSUMED) return NO_SOCKET;
        if (end == FEED_TOO_LONG) return client->socket;
    }
    return NO_SOCKET;
}
