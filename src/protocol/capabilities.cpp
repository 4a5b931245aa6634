#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/notice.h"
#include "util/tokens.h"

static const char server_prefix[] = ":qel.proxy";

static bool same_word(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (!letters_equal_ignoring_case(*a, *b)) return false;
    return *a == *b;
}

bool is_cap_command(const char* word) { return same_word(word, "CAP"); }

static void send_cap_reply(ClientConn* client, const char* subcommand, const char* list) {
    const char* target = client->nick[0] != '\0' ? client->nick : "*";
    int length = format_bounded(notice_buffer, sizeof notice_buffer, "%s CAP %s %s :%s\n",
                                server_prefix, target, subcommand, list);
    client_send(client, notice_buffer, length);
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

void handle_cap(ClientConn* client, int count, char** tokens) {
    if (count < 2) return;
    if (same_word(tokens[1], "LS")) {
        send_cap_reply(client, "LS", "");
    } else if (same_word(tokens[1], "LIST")) {
        send_cap_reply(client, "LIST", "");
    } else if (same_word(tokens[1], "REQ")) {
        // Bounded so that the reply line, with the longest nickname, keeps its line feed.
        char list[512];
        requested_list(count, tokens, list, sizeof list);
        send_cap_reply(client, "NAK", list);
    }
}
