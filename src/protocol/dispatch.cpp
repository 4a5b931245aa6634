// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "util/tokens.h"

// Routes a split client line to its handler and, after a normal end, to the completion step. CAP
// and AUTHENTICATE are tested before the table; other words select the first entry they are a
// prefix of. The order of entries therefore decides abbreviations: "V" selects VIP, "VD" selects
// VDF and "B" selects BWHO, so moving or inserting an entry can change what a short word does.
const CommandEntry command_table[] = {
    {"NICK", handle_nick}, {"PASS", handle_pass}, {"USER", handle_user}, {"MAIN", handle_main},
    {"VIP", handle_vip},   {"CONN", handle_conn}, {"BWHO", handle_bwho}, {"BKILL", handle_bkill},
    {"VDF", handle_vdf},   {"VN", handle_vn},     {"DIE", handle_die},   {nullptr, nullptr},
};

// True when word is a case-insensitive prefix of command.
static bool selects(const char* word, const char* command) {
    for (; *word != '\0'; ++word, ++command)
        if (*command == '\0' || !letters_equal_ignoring_case(*word, *command)) return false;
    return true;
}

int find_command(const char* word) {
    for (int number = 0; command_table[number].word != nullptr; ++number)
        if (selects(word, command_table[number].word)) return number;
    return -1;
}

HandlerEnd handle_client_command(ClientConn* client, int count, char** tokens) {
    if (is_cap_command(tokens[0]))
        return handle_cap(client, count, tokens) == HANDLER_DONE ? complete_registration(client)
                                                                 : HANDLER_EARLY;
    if (is_authenticate_command(tokens[0])) {
        handle_authenticate(client, count, tokens);
        return HANDLER_EARLY;
    }
    int number = find_command(tokens[0]);
    if (number < 0) return HANDLER_EARLY;
    HandlerEnd end = command_table[number].handler(client, count, tokens);
    // Early, waiting and consumed ends go straight back; after CLIENT_CONSUMED in particular the
    // client must not be touched again.
    if (end != HANDLER_DONE) return end;
    return complete_registration(client);
}
