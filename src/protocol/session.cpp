// SPDX-License-Identifier: MIT
#include "protocol/session.h"

#include "util/field_table.h"

#include <cstring>

// Gives core its view of the session behind a client: the nick and user line, the wipe, and the
// saved form. One table pairs each tag with a writer and a reader; save_session and
// restore_session both run over it, so the two directions share one format. The auto-CONN tokens
// are pointers and so travel as offsets into the scratch. Restoring writes into the record in
// place and then checks that the values agree with each other.
const char* session_nick(const ClientConn* client) { return session_of(client)->nick; }

const char* session_user_line(const ClientConn* client) { return session_of(client)->user_line; }

// The credentials and the password in the scratch go with the rest: a closed
// record is read by nothing but what ran up the call chain to its close.
void forget_session(ClientConn* client) {
    // A plain memset may be dropped by the compiler when nothing reads the memory afterwards;
    // explicit_bzero may not.
    explicit_bzero(session_of(client), sizeof(ClientSession));
}

// PASS's pieces: the scratch whole, the automatic CONN's tokens as offsets in it.
static void put_auto_tokens(FieldBytes* out, uint16_t tag, const ClientSession* session) {
    int64_t offsets[AUTO_CONN_TOKENS];
    for (int i = 0; i < AUTO_CONN_TOKENS; ++i) {
        const char* token = session->auto_argv[i];
        // 0 is a real offset, the start of the scratch, so an absent token needs -1. A token 5
        // bytes in is saved as 5, wherever the record lies.
        offsets[i] = token == nullptr ? -1 : token - session->pass_scratch;
    }
    field_put(out, tag, offsets, sizeof offsets);
}

static bool get_auto_tokens(FieldIn field, ClientSession* session) {
    int64_t offsets[AUTO_CONN_TOKENS];
    // The length must match exactly, five offsets of 8 bytes or 40 in all, before the copy into
    // the fixed array.
    if (field.length != sizeof offsets) return false;
    memcpy(offsets, field.at, sizeof offsets);
    for (int i = 0; i < AUTO_CONN_TOKENS; ++i) {
        // Allowed are -1 to 1023, the last byte of the scratch. Only addresses are computed here,
        // so it does not matter whether the scratch has been read yet.
        if (offsets[i] < -1 || offsets[i] >= static_cast<int64_t>(sizeof session->pass_scratch))
            return false;
        session->auto_argv[i] = offsets[i] < 0 ? nullptr : session->pass_scratch + offsets[i];
    }
    return true;
}

static bool get_pass_scratch(FieldIn field, ClientSession* session) {
    if (field.length != sizeof session->pass_scratch) return false;
    memcpy(session->pass_scratch, field.at, field.length);
    // Ends the text whatever the field held, so a token at any accepted offset finds its end
    // inside the array.
    session->pass_scratch[sizeof session->pass_scratch - 1] = '\0';
    return true;
}

static bool get_sasl_payload(FieldIn field, ClientSession* session) {
    SaslCredentials* sasl = &session->sasl;
    // At most 1027 bytes pass, one less than the array holds, which also fits the int16_t length.
    if (field.length >= sizeof sasl->payload) return false;
    memcpy(sasl->payload, field.at, field.length);
    sasl->length = static_cast<int16_t>(field.length);
    return true;
}

constexpr FieldRow<ClientSession> session_fields[] = {
    field<&ClientSession::flags>(1),
    field<&ClientSession::failed_passes>(2),
    field<&ClientSession::user_line>(3),
    field<&ClientSession::nick>(4),
    {5,
     [](FieldBytes* out, uint16_t tag, const ClientSession* session) {
         field_put(out, tag, session->pass_scratch, sizeof session->pass_scratch);
     },
     get_pass_scratch},
    field<&ClientSession::auto_argc>(6),
    {7, put_auto_tokens, get_auto_tokens},
    field<&ClientSession::caps>(8),
    {9,
     [](FieldBytes* out, uint16_t tag, const ClientSession* session) {
         field_put_value(out, tag, session->sasl.step);
     },
     [](FieldIn field, ClientSession* session) {
         return field_get_value(field, &session->sasl.step);
     }},
    {10,
     [](FieldBytes* out, uint16_t tag, const ClientSession* session) {
         // Only the bytes in use are written, so the field's own length carries sasl.length and no
         // row is needed for it.
         field_put(out, tag, session->sasl.payload, static_cast<size_t>(session->sasl.length));
     },
     get_sasl_payload},
    field<&ClientSession::held_caps>(11),
    field<&ClientSession::granted>(12),
    field<&ClientSession::answers_due>(13),
};
static_assert(fields_valid(session_fields));

void save_session(const ClientConn* client, FieldBytes* out) {
    fields_write(out, session_fields, session_of(client));
}

bool restore_session(ClientConn* client, FieldIn fields) {
    ClientSession* session = session_of(client);
    const SaslCredentials* sasl = &session->sasl;
    // The values are judged only once every field has been read. auto_argc must stay within the
    // five token slots, and an idle login may have no payload. After false the session may be
    // partly filled, since the readers store as they go.
    return fields_read(fields, session_fields, session) && session->auto_argc >= 0 &&
           session->auto_argc <= AUTO_CONN_TOKENS && sasl->step <= SASL_KEPT &&
           (sasl->step != SASL_IDLE || sasl->length == 0);
}
