#include "util/notice.h"

#include "util/bounded.h"
#include "util/buffers.h"
#include "util/net.h"

#include <cstdarg>
#include <cstdio>

const char notice_prefix[] = ":Qel!system@qel.proxy";

void send_line(int socket, const char* text, int length) {
    net_send(socket, text, static_cast<size_t>(length));
}

void send_notice(const ClientConn* client, const char* format, ...) {
    char text[SHARED_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    int length = format_bounded(notice_buffer, sizeof notice_buffer, "%s NOTICE %s :%s\n",
                                notice_prefix, client->nick, text);
    send_line(client->socket, notice_buffer, length);
}
