// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "util/buffers.h"

#include <cstring>

// PLAIN's bound, three fields of 255 bytes and their two separators, takes 1 024
// characters of base64, which may decode to one byte more.
constexpr int SASL_PAYLOAD_LIMIT = 1024;
// Four characters decode to at most three bytes, so 1024 / 4 * 3 gives 768, and a payload that
// take_chunk accepted never meets the capacity check in decode_base64.
constexpr int SASL_DECODED_LIMIT = SASL_PAYLOAD_LIMIT / 4 * 3;

void forget_credentials(ClientConn* client) {
    ClientSession* session = session_of(client);
    // explicit_bzero is not optimised away as a plain memset may be; it clears the payload, its
    // length and the step together.
    explicit_bzero(&session->sasl, sizeof session->sasl);
    session->sasl.step = SASL_IDLE;
}

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict base64 into out; the decoded length, or -1 when the text is not base64.
static int decode_base64(const char* text, int length, unsigned char* out, int capacity) {
    if (length == 0 || length % 4 != 0) return -1;
    int used = 0;
    for (int i = 0; i < length; i += 4) {
        bool last = i + 4 == length;
        int padding = 0;
        unsigned bits = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            int value = base64_value(c);
            // Padding counts only in the last group, as its fourth character or as its third when
            // the fourth is padding too: "QQ==" passes, while "QQ=A" falls through to the -1 of
            // base64_value.
            if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
                value = 0;
            } else if (value < 0) {
                return -1;
            }
            bits = bits << 6 | static_cast<unsigned>(value);
        }
        // The group always fills 24 bits, padding as zeros: "QUI=" gives 0x414200, and one padding
        // character leaves the two bytes 0x41 and 0x42.
        int bytes = 3 - padding;
        if (used + bytes > capacity) return -1;
        for (int j = 0; j < bytes; ++j)
            out[used++] = static_cast<unsigned char>(bits >> (16 - 8 * j));
    }
    return used;
}

enum PlainVerdict { PLAIN_KEPT, PLAIN_MALFORMED, PLAIN_PROXY_PASSWORD };

// authzid NUL authcid NUL password, with an authcid and a password. A password that
// is the one the client gave the proxy with PASS is a client's fallback to its
// server password, and is never sent on.
static PlainVerdict judge_plain(const ClientConn* client) {
    const SaslCredentials* sasl = &session_of(client)->sasl;
    unsigned char decoded[SASL_PAYLOAD_SIZE];
    int length = decode_base64(sasl->payload, sasl->length, decoded, SASL_DECODED_LIMIT);
    // A failed decode only clears this flag instead of returning, so that every path reaches the
    // wipe of decoded below.
    bool valid = length > 0;
    int separators[2];
    int found = 0;
    for (int i = 0; valid && i < length; ++i) {
        if (decoded[i] != '\0') continue;
        if (found == 2)
            valid = false;
        else
            separators[found++] = i;
    }
    // The order matters: separators is read only once both entries are set. For NUL "bob" NUL
    // "pw", length 7, they are 0 and 4, so the name and the password are not empty; an empty
    // authzid is allowed.
    valid = valid && found == 2 && separators[1] > separators[0] + 1 && separators[1] + 1 < length;
    PlainVerdict verdict = valid ? PLAIN_KEPT : PLAIN_MALFORMED;
    if (valid &&
        is_proxy_password(client, reinterpret_cast<const char*>(decoded) + separators[1] + 1,
                          length - separators[1] - 1))
        verdict = PLAIN_PROXY_PASSWORD;
    explicit_bzero(decoded, sizeof decoded);
    return verdict;
}

static void fail(ClientConn* client, const char* target) {
    forget_credentials(client);
    send_server_reply(client, "904 %s :SASL authentication failed", target);
}

static void too_long(ClientConn* client, const char* target) {
    forget_credentials(client);
    send_server_reply(client, "905 %s :SASL message too long", target);
}

// Only a half-received payload is dropped; one already kept stays for the link.
void abort_sasl_exchange(ClientConn* client) {
    if (session_of(client)->sasl.step != SASL_RECEIVING) return;
    forget_credentials(client);
    send_server_reply(client, "906 %s :SASL authentication aborted", reply_target(client));
}

// take_chunk judged this payload when it was completed; judging it again catches a proxy password
// that did not match then. The client gets a 904 even though it has had its 903.
void drop_payload_of_proxy_password(ClientConn* client) {
    if (session_of(client)->sasl.step != SASL_KEPT || judge_plain(client) != PLAIN_PROXY_PASSWORD)
        return;
    fail(client, reply_target(client));
}

// One chunk of the payload: a full one means more follows, "+" ends an exact multiple.
static void take_chunk(ClientConn* client, const char* chunk, const char* target) {
    SaslCredentials* sasl = &session_of(client)->sasl;
    int length = static_cast<int>(strlen(chunk));
    // Taken before "+" is turned into length 0, so that a lone "+" ends the payload and adds
    // nothing. As the first chunk it leaves an empty payload, which is judged malformed.
    bool ends = length < SASL_CHUNK;
    if (strcmp(chunk, "+") == 0) length = 0;
    // Checked before the copy, so the buffer never takes more than 1024 characters and the sum
    // fits int16_t.
    if (sasl->length + length > SASL_PAYLOAD_LIMIT) {
        too_long(client, target);
        return;
    }
    memcpy(sasl->payload + sasl->length, chunk, static_cast<size_t>(length));
    sasl->length = static_cast<int16_t>(sasl->length + length);
    if (!ends) return;
    if (judge_plain(client) != PLAIN_KEPT) {
        fail(client, target);
        return;
    }
    // From here link_phase reports a login, and the payload stays until send_payload forwards it
    // or something forgets it.
    sasl->step = SASL_KEPT;
    session_of(client)->caps &= static_cast<uint8_t>(~CAPS_LOGIN_FAILED);
    send_server_reply(client, "903 %s :SASL credentials kept: the server checks them when you link",
                      target);
}

static void authenticate(ClientConn* client, int count, char** tokens) {
    ClientSession* session = session_of(client);
    const char* target = reply_target(client);
    if ((session->caps & CAPS_SASL) == 0 || count < 2) {
        send_server_reply(client, "904 %s :SASL authentication failed", target);
        return;
    }
    const char* parameter = tokens[1][0] == ':' ? tokens[1] + 1 : tokens[1];
    // Exactly SASL_CHUNK characters is still a valid, full chunk.
    if (strlen(parameter) > SASL_CHUNK) {
        too_long(client, target);
    } else if (strcmp(parameter, "*") == 0) {
        forget_credentials(client);
        send_server_reply(client, "906 %s :SASL authentication aborted", target);
    } else if (session->sasl.step == SASL_RECEIVING) {
        // Tested before the mechanism name: during an exchange even the word PLAIN is payload,
        // while "*" has already been taken as an abort.
        take_chunk(client, parameter, target);
    } else if (same_word(parameter, "PLAIN")) {
        // A new exchange replaces a kept payload; the step is set afterwards because forgetting
        // resets it to SASL_IDLE.
        forget_credentials(client);
        session->sasl.step = SASL_RECEIVING;
        send_server_reply(client, "AUTHENTICATE +");
    } else {
        send_server_reply(client, "908 %s PLAIN :are available SASL mechanisms", target);
        send_server_reply(client, "904 %s :SASL authentication failed", target);
    }
}

// The line held a credential: nothing of it stays in the shared buffer.
HandlerEnd handle_authenticate(ClientConn* client, int count, char** tokens) {
    authenticate(client, count, tokens);
    explicit_bzero(line_text, sizeof line_text);
    return HANDLER_EARLY;
}
