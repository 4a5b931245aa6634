#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "util/buffers.h"
#include "util/notice.h"

#include <cstdarg>

int notice_text(ClientConn* client, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = format_notice(client->nick, format, arguments);
    va_end(arguments);
    return length;
}

void send_notice(ClientConn* client, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = format_notice(client->nick, format, arguments);
    va_end(arguments);
    client_send(client, notice_buffer, length);
}
