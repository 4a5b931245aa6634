// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "util/bounded.h"
#include "util/tokens.h"

#include <cstring>

// Answers a client's CAP commands from a small table of offered capabilities and keeps the outcome
// as bits in client->caps. LS and REQ set CAPS_HOLDING, which holds registration back until END
// clears it; END then returns HANDLER_DONE, on which the dispatcher tries the completion step. REQ
// builds the list to echo first, then grant judges the tokens and changes the capabilities only
// when all the names are known. Subcommands are compared without regard to case, and both words
// must end together, so a prefix such as "L" does not match.
bool same_word(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (!letters_equal_ignoring_case(*a, *b)) return false;
    return *a == *b;
}

// The proxy's own capabilities: one bit of ClientSession::held_caps per row. Those
// offered to every client are widely deployed, and a server that lacks one changes
// nothing a client relies on; the others change what a client shows or sends, so
// they are offered only to a client that can be told of their withdrawal with DEL.
struct OfferedCap {
    const char* name;
    const char* value; // under 302
    uint8_t flag;      // the CapFlags bit it also sets, if any
    bool needs_notify;
};
static const OfferedCap offered[] = {
    {"account-notify", nullptr, 0, false},
    {"account-tag", nullptr, 0, false},
    {"away-notify", nullptr, 0, false},
    {"batch", nullptr, 0, false},
    {"cap-notify", nullptr, CAPS_NOTIFY, false},
    {"chghost", nullptr, 0, false},
    {"echo-message", nullptr, 0, true},
    {"extended-join", nullptr, 0, false},
    {"invite-notify", nullptr, 0, false},
    {"labeled-response", nullptr, 0, true},
    {"message-tags", nullptr, 0, true},
    {"multi-prefix", nullptr, 0, false},
    {"sasl", "PLAIN", CAPS_SASL, false},
    {"server-time", nullptr, 0, false},
    {"setname", nullptr, 0, true},
    {"userhost-in-names", nullptr, 0, false},
};
constexpr int OFFERED_COUNT = static_cast<int>(sizeof offered / sizeof offered[0]);

int offered_cap(const char* name, size_t length) {
    for (int row = 0; row < OFFERED_COUNT; ++row)
        if (strlen(offered[row].name) == length && memcmp(offered[row].name, name, length) == 0)
            return row;
    return -1;
}

const char* offered_cap_name(int row) { return offered[row].name; }

bool hears_of_changes(const ClientConn* client) {
    return (session_of(client)->caps & (CAPS_302 | CAPS_NOTIFY)) != 0;
}

uint32_t caps_offered_to(const ClientConn* client) {
    uint32_t rows = 0;
    for (int row = 0; row < OFFERED_COUNT; ++row)
        if (!offered[row].needs_notify || hears_of_changes(client)) rows |= 1u << row;
    return rows;
}

bool is_sts_name(const char* name, size_t length) {
    return (length == 3 && memcmp(name, "sts", 3) == 0) ||
           (length == 9 && memcmp(name, "draft/sts", 9) == 0);
}

uint32_t cap_bit(const char* name) {
    int row = offered_cap(name, strlen(name));
    return row < 0 ? 0 : 1u << row;
}

// Names compare exactly: capability names are case-sensitive.
static void list_caps(char* list, size_t capacity, bool values, uint32_t rows) {
    list[0] = '\0';
    for (int row = 0; row < OFFERED_COUNT; ++row) {
        const OfferedCap& cap = offered[row];
        if ((rows & (1u << row)) == 0) continue;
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
    // Leading zeros would spoil the count of digits: "0302" becomes "302" and passes. At three
    // digits the text order is the numeric order, so "301" fails, while "1000" passes by its
    // length alone.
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

// All or nothing: every name must be offered to this client, each with or without a
// minus; cap-notify asked for in the same request counts.
static bool grant(ClientConn* client, int count, char** tokens) {
    uint32_t enable = 0;
    uint32_t disable = 0;
    for (int i = 2; i < count; ++i) {
        const char* name = (i == 2 && tokens[i][0] == ':') ? tokens[i] + 1 : tokens[i];
        if (*name == '\0') continue;
        bool minus = *name == '-';
        uint32_t bit = cap_bit(minus ? name + 1 : name);
        if (bit == 0) return false;
        (minus ? disable : enable) |= bit;
    }
    uint32_t open = caps_offered_to(client);
    if (enable & cap_bit("cap-notify")) open = ~0u;
    if ((enable | disable) & ~open) return false;
    session_of(client)->held_caps = (session_of(client)->held_caps | enable) & ~disable;
    for (const OfferedCap& cap : offered) {
        if (cap.flag == 0) continue;
        bool held = (session_of(client)->held_caps & cap_bit(cap.name)) != 0;
        session_of(client)->caps = static_cast<uint8_t>(
            held ? session_of(client)->caps | cap.flag : session_of(client)->caps & ~cap.flag);
    }
    if (disable & cap_bit("sasl")) forget_credentials(client);
    return true;
}

// A client that has just taken cap-notify hears of what it opens to it.
static void announce_opened(ClientConn* client, uint32_t before) {
    uint32_t opened = caps_offered_to(client) & ~before & ~session_of(client)->held_caps;
    if (opened == 0) return;
    char list[512];
    list_caps(list, sizeof list, false, opened);
    send_server_reply(client, "CAP %s NEW :%s", reply_target(client), list);
}

HandlerEnd handle_cap(ClientConn* client, int count, char** tokens) {
    ClientSession* session = session_of(client);
    const char* target = reply_target(client);
    // Bounded so that the reply line, with the longest nickname, keeps its line feed.
    char list[512];
    const char* subcommand = tokens[1];
    if (same_word(subcommand, "LS")) {
        bool values = count > 2 && version_302(tokens[2]);
        session_of(client)->caps |= CAPS_NEGOTIATED | CAPS_HOLDING | (values ? CAPS_302 : 0);
        list_caps(list, sizeof list, values, caps_offered_to(client));
        send_server_reply(client, "CAP %s LS :%s", target, list);
    } else if (same_word(subcommand, "LIST")) {
        list_caps(list, sizeof list, false, session_of(client)->held_caps);
        send_server_reply(client, "CAP %s LIST :%s", target, list);
    } else if (same_word(subcommand, "REQ") && requests_something(count, tokens)) {
        session->caps |= CAPS_NEGOTIATED | CAPS_HOLDING;
        requested_list(count, tokens, list, sizeof list);
        uint32_t before = caps_offered_to(client);
        bool granted = grant(client, count, tokens);
        send_server_reply(client, "CAP %s %s :%s", target, granted ? "ACK" : "NAK", list);
        if (granted) announce_opened(client, before);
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
