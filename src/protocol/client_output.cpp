// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "util/buffers.h"
#include "util/notice.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Formats the lines the proxy itself writes to a client and hands them to client_send. Both
// senders build their text in the shared notice_buffer, so each new line overwrites the last one.
// A notice is framed with the stored nickname, a reply with the fixed server prefix.
void send_notice(ClientConn* client, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = format_notice(session_of(client)->nick, format, arguments);
    va_end(arguments);
    client_send(client, notice_buffer, length);
}

// Every such line ends in one line feed, whatever the length of what it carries.
void send_server_reply(ClientConn* client, const char* format, ...) {
    static const char prefix[] = ":qel.proxy ";
    int length = static_cast<int>(sizeof prefix - 1);
    memcpy(notice_buffer, prefix, static_cast<size_t>(length));
    va_list arguments;
    va_start(arguments, format);
    int wanted =
        vsnprintf(notice_buffer + length, sizeof notice_buffer - length - 1, format, arguments);
    va_end(arguments);
    if (wanted < 0) return;
    // vsnprintf returns the length it wanted, not what it stored. The 11-byte prefix leaves room
    // for the buffer's size less 13 characters, and the line feed then replaces the NUL.
    int room = static_cast<int>(sizeof notice_buffer) - length - 2;
    length += wanted < room ? wanted : room;
    notice_buffer[length++] = '\n';
    client_send(client, notice_buffer, length);
}

const char* reply_target(const ClientConn* client) {
    const char* nick = session_of(client)->nick;
    return nick[0] != '\0' ? nick : "*";
}
