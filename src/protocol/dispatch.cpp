// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "util/tokens.h"

// In the order that decides prefixes: "n" is NICK, "v" VIP, "b" BWHO.
const CommandEntry command_table[] = {
    {"NICK", handle_nick, 2, NEEDS_NOTHING, MATCH_PREFIX},
    {"PASS", handle_pass, 2, NEEDS_NOTHING, MATCH_PREFIX},
    {"USER", handle_user, 5, NEEDS_NOTHING, MATCH_PREFIX},
    {"MAIN", handle_main, 2, NEEDS_REGISTERED, MATCH_PREFIX},
    {"VIP", handle_vip, 1, NEEDS_REGISTERED, MATCH_PREFIX},
    {"CONN", handle_conn, 2, NEEDS_REGISTERED, MATCH_PREFIX},
    {"BWHO", handle_bwho, 1, NEEDS_SUPERVISOR, MATCH_PREFIX},
    {"BKILL", handle_bkill, 2, NEEDS_SUPERVISOR, MATCH_PREFIX},
    {"VDF", handle_vdf, 1, NEEDS_NOTHING, MATCH_PREFIX},
    {"VN", handle_vn, 1, NEEDS_NOTHING, MATCH_PREFIX},
    {"DIE", handle_die, 1, NEEDS_SUPERVISOR, MATCH_PREFIX},
    // IRCv3's words, which clients send whole.
    {"CAP", handle_cap, 2, NEEDS_NOTHING, MATCH_WORD},
    {"AUTHENTICATE", handle_authenticate, 1, NEEDS_NOTHING, MATCH_WORD},
    {nullptr, nullptr, 0, NEEDS_NOTHING, MATCH_WORD},
};

// True when word is a case-insensitive prefix of command, or all of it.
static bool selects(const char* word, const CommandEntry* entry) {
    const char* command = entry->word;
    for (; *word != '\0'; ++word, ++command)
        if (*command == '\0' || !letters_equal_ignoring_case(*word, *command)) return false;
    return entry->match == MATCH_PREFIX || *command == '\0';
}

int find_command(const char* word) {
    for (int number = 0; command_table[number].word != nullptr; ++number)
        if (selects(word, &command_table[number])) return number;
    return -1;
}

static bool has_what_it_needs(const ClientConn* client, CommandNeeds needs) {
    uint32_t flags = session_of(client)->flags;
    if (needs == NEEDS_REGISTERED) return (flags & CF_READY) != 0;
    if (needs == NEEDS_SUPERVISOR) return (flags & CF_SUPERVISOR) != 0;
    return true;
}

// A line the command cannot take yet, or that says too little, is passed over
// without a word.
HandlerEnd handle_client_command(ClientConn* client, int count, char** tokens) {
    int number = find_command(tokens[0]);
    if (number < 0) return HANDLER_EARLY;
    const CommandEntry* entry = &command_table[number];
    if (count < entry->fewest || !has_what_it_needs(client, entry->needs)) return HANDLER_EARLY;
    HandlerEnd end = entry->handler(client, count, tokens);
    if (end != HANDLER_DONE) return end;
    return complete_registration(client);
}
