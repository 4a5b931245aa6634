// SPDX-License-Identifier: MIT
#include "protocol/session.h"

#include "core/handover.h"

#include <cstring>

const char* session_nick(const ClientConn* client) { return session_of(client)->nick; }

// The credentials and the password in the scratch go with the rest: a closed
// record is read by nothing but what ran up the call chain to its close.
void forget_session(ClientConn* client) {
    explicit_bzero(session_of(client), sizeof(ClientSession));
}

void save_session(const ClientConn* client, HandoverWriter* writer) {
    const ClientSession* session = session_of(client);
    put_u32(writer, session->flags);
    put_u32(writer, static_cast<uint32_t>(session->failed_passes));
    put_text(writer, session->user_line);
    put_text(writer, session->nick);
    put_bytes(writer, session->pass_scratch, sizeof session->pass_scratch);
    put_u32(writer, static_cast<uint32_t>(session->auto_argc));
    for (const char* token : session->auto_argv)
        put_i64(writer, token == nullptr ? -1 : token - session->pass_scratch);
    put_u32(writer, session->caps);
    put_u32(writer, session->sasl.step);
    put_bytes(writer, session->sasl.payload, static_cast<size_t>(session->sasl.length));
}

static bool read_pass_pieces(ClientSession* session, HandoverReader* reader) {
    if (get_bytes(reader, session->pass_scratch, sizeof session->pass_scratch) >
        sizeof session->pass_scratch)
        return false;
    session->pass_scratch[sizeof session->pass_scratch - 1] = '\0';
    session->auto_argc = static_cast<int32_t>(get_u32(reader));
    if (session->auto_argc < 0 || session->auto_argc > AUTO_CONN_TOKENS) return false;
    for (char*& token : session->auto_argv) {
        int64_t offset = get_i64(reader);
        if (offset >= static_cast<int64_t>(sizeof session->pass_scratch)) return false;
        token = offset < 0 ? nullptr : session->pass_scratch + offset;
    }
    return true;
}

static bool read_credentials(SaslCredentials* sasl, HandoverReader* reader) {
    uint32_t step = get_u32(reader);
    size_t length = get_bytes(reader, sasl->payload, sizeof sasl->payload);
    if (step > SASL_KEPT || length >= sizeof sasl->payload || (step == SASL_IDLE && length > 0))
        return false;
    sasl->step = static_cast<SaslStep>(step);
    sasl->length = static_cast<int16_t>(length);
    return true;
}

bool restore_session(ClientConn* client, HandoverReader* reader) {
    ClientSession* session = session_of(client);
    session->flags = get_u32(reader);
    session->failed_passes = static_cast<int32_t>(get_u32(reader));
    get_text(reader, session->user_line, sizeof session->user_line);
    get_text(reader, session->nick, sizeof session->nick);
    if (!read_pass_pieces(session, reader)) return false;
    session->caps = static_cast<uint8_t>(get_u32(reader));
    return read_credentials(&session->sasl, reader);
}
