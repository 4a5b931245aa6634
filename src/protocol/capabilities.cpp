// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "util/bounded.h"
#include "util/tokens.h"

#include <cstring>

bool same_word(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (!letters_equal_ignoring_case(*a, *b)) return false;
    return *a == *b;
}

// The proxy's own capabilities, as bits of CapFlags.
struct OfferedCap {
    const char* name;
    const char* value; // under 302
    uint8_t flag;
};
static const OfferedCap offered[] = {
    {"cap-notify", nullptr, CAPS_NOTIFY},
    {"sasl", "PLAIN", CAPS_SASL},
};

static const OfferedCap* find_offered(const char* name) {
    for (const OfferedCap& cap : offered)
        if (strcmp(cap.name, name) == 0) return &cap;
    return nullptr;
}

// Names compare exactly: capability names are case-sensitive.
static void list_caps(char* list, size_t capacity, bool values, uint8_t only) {
    list[0] = '\0';
    for (const OfferedCap& cap : offered) {
        if (only != 0 && (only & cap.flag) == 0) continue;
        if (list[0] != '\0') append_bounded(list, " ", capacity);
        append_bounded(list, cap.name, capacity);
        if (values && cap.value != nullptr) {
            append_bounded(list, "=", capacity);
            append_bounded(list, cap.value, capacity);
        }
    }
}

// A version of 302 or more, digits only; a longer number is higher still.
static bool version_302(const char* word) {
    if (*word == ':') ++word;
    size_t digits = strspn(word, "0123456789");
    if (digits == 0 || word[digits] != '\0') return false;
    while (digits > 1 && *word == '0') {
        ++word;
        --digits;
    }
    return digits > 3 || (digits == 3 && strcmp(word, "302") >= 0);
}

// What CAP REQ asked for: its trailing parameter, the colon taken off.
static void requested_list(int count, char** tokens, char* list, int capacity) {
    list[0] = '\0';
    for (int i = 2; i < count; ++i) {
        const char* word = (i == 2 && tokens[i][0] == ':') ? tokens[i] + 1 : tokens[i];
        if (i > 2) append_bounded(list, " ", static_cast<size_t>(capacity));
        append_bounded(list, word, static_cast<size_t>(capacity));
    }
}

// A REQ that names nothing is no request: it gets the 410 of a malformed command.
static bool requests_something(int count, char** tokens) {
    for (int i = 2; i < count; ++i)
        if (tokens[i][0] != '\0' && strcmp(tokens[i], ":") != 0) return true;
    return false;
}

// All or nothing: every name must be offered, each with or without a minus.
static bool grant(ClientConn* client, int count, char** tokens) {
    uint8_t enable = 0;
    uint8_t disable = 0;
    for (int i = 2; i < count; ++i) {
        const char* name = (i == 2 && tokens[i][0] == ':') ? tokens[i] + 1 : tokens[i];
        if (*name == '\0') continue;
        bool minus = *name == '-';
        const OfferedCap* cap = find_offered(minus ? name + 1 : name);
        if (cap == nullptr) return false;
        (minus ? disable : enable) |= cap->flag;
    }
    session_of(client)->caps = static_cast<uint8_t>((session_of(client)->caps | enable) & ~disable);
    if (disable & CAPS_SASL) forget_credentials(client);
    return true;
}

HandlerEnd handle_cap(ClientConn* client, int count, char** tokens) {
    ClientSession* session = session_of(client);
    const char* target = reply_target(client);
    // Bounded so that the reply line, with the longest nickname, keeps its line feed.
    char list[512];
    const char* subcommand = tokens[1];
    if (same_word(subcommand, "LS")) {
        bool values = count > 2 && version_302(tokens[2]);
        session->caps |= CAPS_NEGOTIATED | CAPS_HOLDING | (values ? CAPS_302 : 0);
        list_caps(list, sizeof list, values, 0);
        send_server_reply(client, "CAP %s LS :%s", target, list);
    } else if (same_word(subcommand, "LIST")) {
        uint8_t acknowledged = session->caps & (CAPS_NOTIFY | CAPS_SASL);
        list[0] = '\0';
        if (acknowledged != 0) list_caps(list, sizeof list, false, acknowledged);
        send_server_reply(client, "CAP %s LIST :%s", target, list);
    } else if (same_word(subcommand, "REQ") && requests_something(count, tokens)) {
        session->caps |= CAPS_NEGOTIATED | CAPS_HOLDING;
        requested_list(count, tokens, list, sizeof list);
        send_server_reply(client, "CAP %s %s :%s", target,
                          grant(client, count, tokens) ? "ACK" : "NAK", list);
    } else if (same_word(subcommand, "END")) {
        abort_sasl_exchange(client);
        if ((session->caps & CAPS_HOLDING) == 0) return HANDLER_EARLY;
        session->caps &= static_cast<uint8_t>(~CAPS_HOLDING);
        return HANDLER_DONE;
    } else {
        char word[64];
        copy_bounded(word, subcommand, sizeof word);
        send_server_reply(client, "410 %s %s :Invalid CAP command", target, word);
    }
    return HANDLER_EARLY;
}
