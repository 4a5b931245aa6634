// SPDX-License-Identifier: MIT
// What the client protocol keeps of a client before it links. Core holds it in
// the client's record without reading it, and reaches it only through the
// protocol's table: the protocol wipes it, writes it out and reads it back.
#pragma once
#include "core/client_protocol.h"
#include "core/lists.h"

#include <cstdint>

enum ClientFlags : uint32_t {
    CF_REALNAME = 0x01,
    CF_USER = 0x02,
    CF_AUTHED = 0x04,
    CF_NICK = 0x08,
    CF_SUPERVISOR = 0x10,
    CF_READY = 0x20,
    CF_AUTOCONN = 0x40,
};

// What a client negotiated with the proxy before linking.
enum CapFlags : uint8_t {
    CAPS_NEGOTIATED = 0x01,   // sent CAP LS or REQ: the server is negotiated with at linking
    CAPS_HOLDING = 0x02,      // registration waits for CAP END
    CAPS_302 = 0x04,          // asked for CAP LS 302 or higher
    CAPS_NOTIFY = 0x08,       // cap-notify acknowledged
    CAPS_SASL = 0x10,         // sasl acknowledged
    CAPS_LOGIN_FAILED = 0x20, // the server refused the last login, whose payload is gone
};

// PLAIN's three fields of 255 bytes each, with their two separators, are 1 024
// characters of base64; one more for the check that a payload went past them.
constexpr int SASL_PAYLOAD_SIZE = 1028;
enum SaslStep : uint8_t { SASL_IDLE, SASL_RECEIVING, SASL_KEPT };

// The client's SASL PLAIN payload, base64 as received: a secret, wiped once sent,
// on AUTHENTICATE *, and when the record closes.
struct SaslCredentials {
    SaslStep step;
    int16_t length;
    char payload[SASL_PAYLOAD_SIZE];
};

// CONN, password, server, port, server password: PASS's argument cut at colons.
constexpr int AUTO_CONN_TOKENS = 5;

struct ClientSession {
    char nick[TEXT_FIELD_SIZE];
    char user_line[TEXT_FIELD_SIZE];
    uint32_t flags; // ClientFlags
    int32_t failed_passes;
    uint8_t caps;        // CapFlags
    uint32_t held_caps;  // the capabilities of the proxy's table the client took
    uint32_t granted;    // at linking: what the server acknowledged of them
    uint8_t answers_due; // at linking: requests the server has not answered yet
    SaslCredentials sasl;
    // The auto-CONN tokens point into the scratch, which holds the password too.
    int32_t auto_argc;
    char* auto_argv[AUTO_CONN_TOKENS];
    char pass_scratch[1024];
};

inline ClientSession* session_of(ClientConn* client) {
    return static_cast<ClientSession*>(client->session);
}
inline const ClientSession* session_of(const ClientConn* client) {
    return static_cast<const ClientSession*>(client->session);
}

// The session's answers to core (see core/client_protocol.h).
const char* session_nick(const ClientConn* client);
const char* session_user_line(const ClientConn* client);
void forget_session(ClientConn* client);
void save_session(const ClientConn* client, FieldBytes* out);
bool restore_session(ClientConn* client, FieldIn fields);
