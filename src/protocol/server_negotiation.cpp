// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "core/negotiation.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/readable_text.h"

#include <cstring>

constexpr int MAX_PARAMETERS = 16;
// A CAP NEW line's list stays well inside 512 bytes with any prefix and nickname.
constexpr int NEW_LIST_LIMIT = 300;

// What the proxy waits for from the server, in ServerPhase::step.
enum NegotiationStep : uint8_t {
    STEP_LISTING,   // the CAP LS reply
    STEP_REQUESTED, // the ACK of CAP REQ :sasl
    STEP_MECHANISM, // AUTHENTICATE + after AUTHENTICATE PLAIN
    STEP_OUTCOME,   // 903, or a failure numeric
    STEP_DONE,      // CAP END sent, or no capabilities
};

// A server line cut up: tags skipped, the prefix kept, the trailing parameter last.
struct ServerMessage {
    const char* prefix; // without its colon, or nullptr
    const char* command;
    const char* parameters[MAX_PARAMETERS];
    int count;
};

static void parse_message(char* text, ServerMessage* message) {
    message->prefix = nullptr;
    message->command = "";
    message->count = 0;
    char* cursor = text;
    auto next_word = [&cursor]() {
        while (*cursor == ' ')
            ++cursor;
        char* word = cursor;
        while (*cursor != '\0' && *cursor != ' ')
            ++cursor;
        if (*cursor == ' ') *cursor++ = '\0';
        return word;
    };
    while (*cursor == ' ')
        ++cursor;
    if (*cursor == '@') next_word();
    while (*cursor == ' ')
        ++cursor;
    if (*cursor == ':') message->prefix = next_word() + 1;
    message->command = next_word();
    while (message->count < MAX_PARAMETERS) {
        while (*cursor == ' ')
            ++cursor;
        if (*cursor == '\0') break;
        if (*cursor == ':' || message->count == MAX_PARAMETERS - 1) {
            message->parameters[message->count++] = *cursor == ':' ? cursor + 1 : cursor;
            break;
        }
        message->parameters[message->count++] = next_word();
    }
}

static const char* last_parameter(const ServerMessage* message) {
    return message->count > 0 ? message->parameters[message->count - 1] : "";
}

LinkPhase link_phase(const ClientConn* client) {
    if ((session_of(client)->caps & CAPS_NEGOTIATED) == 0) return LINK_DIRECT;
    return session_of(client)->sasl.step == SASL_KEPT ? LINK_NEGOTIATED_LOGIN : LINK_NEGOTIATED;
}

static void send_to_server(ClientConn* client, const char* line) {
    server_send(client, line, static_cast<int>(strlen(line)));
}

// The words of one LS line join the list; what does not fit is left out.
static void add_caps(ServerPhase* phase, const char* list) {
    char words[SERVER_LINE_LIMIT];
    copy_bounded(words, list, sizeof words);
    for (char* word = strtok(words, " "); word != nullptr; word = strtok(nullptr, " ")) {
        int length = static_cast<int>(strlen(word));
        int needed = length + (phase->caps_length > 0 ? 1 : 0);
        if (phase->caps_length + needed >= SERVER_CAPS_SIZE) continue;
        if (phase->caps_length > 0) phase->caps[phase->caps_length++] = ' ';
        memcpy(phase->caps + phase->caps_length, word, static_cast<size_t>(length));
        phase->caps_length += length;
        phase->caps[phase->caps_length] = '\0';
    }
}

// Whether a word of the list names the capability, and its value ("" for none).
static bool find_cap(const char* caps, const char* name, char* value, size_t capacity) {
    char words[SERVER_CAPS_SIZE];
    copy_bounded(words, caps, sizeof words);
    size_t length = strlen(name);
    for (char* word = strtok(words, " "); word != nullptr; word = strtok(nullptr, " ")) {
        if (strncmp(word, name, length) != 0 || (word[length] != '\0' && word[length] != '='))
            continue;
        copy_bounded(value, word[length] == '=' ? word + length + 1 : "", capacity);
        return true;
    }
    return false;
}

// sasl with no value lists no mechanisms, so PLAIN may be tried.
static bool offers_plain(const ServerPhase* phase) {
    char value[SERVER_CAPS_SIZE];
    if (!find_cap(phase->caps, "sasl", value, sizeof value)) return false;
    if (value[0] == '\0') return true;
    for (char* mechanism = strtok(value, ","); mechanism != nullptr;
         mechanism = strtok(nullptr, ","))
        if (strcmp(mechanism, "PLAIN") == 0) return true;
    return false;
}

// The kept payload in chunks of 400, a lone + after an exact multiple; then it goes.
static void send_payload(ClientConn* client) {
    const SaslCredentials* sasl = &session_of(client)->sasl;
    char line[SASL_CHUNK + 32];
    int offset = 0;
    do {
        int chunk = sasl->length - offset < SASL_CHUNK ? sasl->length - offset : SASL_CHUNK;
        int length =
            format_bounded(line, sizeof line, "AUTHENTICATE %.*s\n", chunk, sasl->payload + offset);
        server_send(client, line, length);
        offset += chunk;
    } while (offset < sasl->length);
    if (sasl->length % SASL_CHUNK == 0) send_to_server(client, "AUTHENTICATE +\n");
    explicit_bzero(line, sizeof line);
    forget_credentials(client);
}

// The server's words go into a notice: one line, nothing that drives a terminal.
static ServerLineVerdict failed(ConnectFailure* failure, const char* reason) {
    failure->kind = UPSTREAM_LOGIN_FAILED;
    int written = 0;
    make_readable(reason, static_cast<int>(strcspn(reason, "\r\n")), failure->reason,
                  static_cast<int>(sizeof failure->reason), &written);
    return SERVER_LINE_FAILED;
}

// The failure numeric itself reaches the client too, so that a client that acts on
// it (giving up, or registering without a login) can; cut at its first CR, so that
// the server cannot add lines of its own before the link.
static void relay_failure_line(ClientConn* client, const char* line, int length) {
    int end = 0;
    while (end < length && line[end] != '\r' && line[end] != '\n')
        ++end;
    char text[SERVER_LINE_LIMIT + 2];
    memcpy(text, line, static_cast<size_t>(end));
    memcpy(text + end, "\r\n", 2);
    client_send(client, text, end + 2);
}

static const char NOT_OFFERED[] = "not offered by the server";

// The rows of the proxy's table that the server listed.
static uint32_t server_rows(const ServerPhase* phase) {
    uint32_t rows = 0;
    for (const char* word = phase->caps; *word != '\0';) {
        size_t length = strcspn(word, " ");
        size_t name = strcspn(word, "=");
        int row = offered_cap(word, name < length ? name : length);
        if (row >= 0) rows |= 1u << row;
        word += length;
        word += strspn(word, " ");
    }
    return rows;
}

static void request_rows(ClientConn* client, uint32_t rows) {
    char line[SHARED_BUFFER_SIZE] = "CAP REQ :";
    for (int row = 0; rows >> row != 0; ++row) {
        if ((rows & (1u << row)) == 0) continue;
        if (line[strlen(line) - 1] != ':') append_bounded(line, " ", sizeof line);
        append_bounded(line, offered_cap_name(row), sizeof line);
    }
    append_bounded(line, "\n", sizeof line);
    send_to_server(client, line);
    ++session_of(client)->answers_due;
}

// What the client holds of what was offered to it, less sasl, which is the proxy's.
static uint32_t client_rows(const ClientConn* client) {
    return session_of(client)->held_caps & caps_offered_to(client) & ~cap_bit("sasl");
}

static void end_negotiation(ClientConn* client) {
    send_to_server(client, "CAP END\n");
    client->phase->step = STEP_DONE;
}

// The list is complete: the server is asked for what the client holds of it, and
// for sasl when there is a login; without either, the negotiation ends.
static ServerLineVerdict listed(ClientConn* client, ConnectFailure* failure) {
    ServerPhase* phase = client->phase;
    if (phase->login_pending && !offers_plain(phase)) return failed(failure, NOT_OFFERED);
    uint32_t wanted = client_rows(client) & server_rows(phase);
    if (wanted != 0) request_rows(client, wanted);
    if (phase->login_pending) {
        send_to_server(client, "CAP REQ :sasl\n");
        ++session_of(client)->answers_due;
    }
    if (session_of(client)->answers_due == 0)
        end_negotiation(client);
    else
        phase->step = STEP_REQUESTED;
    return SERVER_LINE_READ;
}

// An ACK or NAK of the proxy's requests. A NAK of several is asked again name by
// name, so that one the server will not give costs the client only that one.
static ServerLineVerdict take_answer(ClientConn* client, const ServerMessage* message, bool ack,
                                     ConnectFailure* failure) {
    ServerPhase* phase = client->phase;
    bool continued = message->count > 3 && strcmp(message->parameters[2], "*") == 0;
    if (!continued) --session_of(client)->answers_due;
    bool sasl = false;
    uint32_t rows = 0;
    int names = 0;
    char words[SERVER_LINE_LIMIT];
    copy_bounded(words, last_parameter(message), sizeof words);
    for (char* word = strtok(words, " "); word != nullptr; word = strtok(nullptr, " ")) {
        if (*word == '-') ++word;
        if (strcmp(word, "sasl") == 0)
            sasl = true;
        else
            rows |= cap_bit(word);
        ++names;
    }
    if (sasl && !ack) return failed(failure, "the server refused the sasl capability");
    if (sasl && phase->login_pending && phase->step == STEP_REQUESTED) {
        send_to_server(client, "AUTHENTICATE PLAIN\n");
        phase->step = STEP_MECHANISM;
    }
    if (ack)
        session_of(client)->granted |= rows;
    else if (names > 1)
        for (int row = 0; rows >> row != 0; ++row)
            if (rows & (1u << row)) request_rows(client, 1u << row);
    if (!phase->login_pending && session_of(client)->answers_due == 0 &&
        phase->step == STEP_REQUESTED)
        end_negotiation(client);
    return SERVER_LINE_READ;
}

// Every CAP line of the phase is the proxy's own negotiation.
static ServerLineVerdict take_cap(ClientConn* client, const ServerMessage* message,
                                  ConnectFailure* failure) {
    ServerPhase* phase = client->phase;
    const char* subcommand = message->count > 1 ? message->parameters[1] : "";
    if (strcmp(subcommand, "LS") == 0 && phase->step == STEP_LISTING) {
        phase->listed = true;
        add_caps(phase, last_parameter(message));
        bool more = message->count > 3 && strcmp(message->parameters[2], "*") == 0;
        return more ? SERVER_LINE_READ : listed(client, failure);
    }
    bool ack = strcmp(subcommand, "ACK") == 0;
    if ((ack || strcmp(subcommand, "NAK") == 0) && session_of(client)->answers_due > 0)
        return take_answer(client, message, ack, failure);
    return SERVER_LINE_READ;
}

static bool is_login_failure(const char* command) {
    // 908 lists the mechanisms and comes before a 904: it is no outcome itself.
    static const char* const numerics[] = {"902", "904", "905", "906"};
    for (const char* numeric : numerics)
        if (strcmp(command, numeric) == 0) return true;
    return false;
}

ServerLineVerdict take_server_line(ClientConn* client, const char* line, int length,
                                   ConnectFailure* failure) {
    ServerPhase* phase = client->phase;
    char text[SERVER_LINE_LIMIT + 1];
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    memcpy(text, line, static_cast<size_t>(length));
    text[length] = '\0';
    ServerMessage message;
    parse_message(text, &message);
    const char* command = message.command;
    bool login = phase->login_pending;
    if (same_word(command, "CAP")) return take_cap(client, &message, failure);
    if (same_word(command, "AUTHENTICATE") && login && phase->step == STEP_MECHANISM) {
        if (strcmp(last_parameter(&message), "+") != 0)
            return failed(failure, "unexpected challenge");
        send_payload(client);
        phase->step = STEP_OUTCOME;
        return SERVER_LINE_READ;
    }
    if (strcmp(command, "903") == 0 && login) {
        send_to_server(client, "CAP END\n");
        phase->step = STEP_DONE;
        return SERVER_LINE_LOGGED_IN;
    }
    if (is_login_failure(command) && login && phase->step != STEP_LISTING) {
        relay_failure_line(client, line, length);
        return failed(failure, last_parameter(&message));
    }
    if (strcmp(command, "908") == 0 && login && phase->step != STEP_LISTING)
        return SERVER_LINE_READ;
    // A server without capability negotiation: it rejects CAP, or registers at once.
    if (strcmp(command, "421") == 0 && message.count > 1 &&
        same_word(message.parameters[1], "CAP") && phase->step == STEP_LISTING) {
        phase->step = STEP_DONE;
        return login ? failed(failure, NOT_OFFERED) : SERVER_LINE_READ;
    }
    if (strcmp(command, "001") == 0) {
        if (login)
            return failed(failure,
                          phase->listed ? "registered before the login ended" : NOT_OFFERED);
        return SERVER_LINE_WELCOME;
    }
    return SERVER_LINE_RELAY;
}

// Neither the server's SASL, which the proxy has used, nor its STS policy, which
// would pin the client to the proxy's host with the server's port, nor what the
// client holds already.
static bool announced(const char* word, uint32_t held) {
    size_t name = strcspn(word, "=");
    if ((name == 4 && strncmp(word, "sasl", 4) == 0) || is_sts_name(word, name)) return false;
    int row = offered_cap(word, name);
    return row < 0 || (held & (1u << row)) == 0;
}

static int cap_line(char* out, int capacity, const ServerMessage* welcome, const char* nick,
                    const char* subcommand, const char* list) {
    if (welcome->prefix != nullptr)
        return format_bounded(out, static_cast<size_t>(capacity), ":%s CAP %s %s :%s\n",
                              welcome->prefix, nick, subcommand, list);
    return format_bounded(out, static_cast<size_t>(capacity), "CAP %s %s :%s\n", nick, subcommand,
                          list);
}

static void send_cap_line(ClientConn* client, const ServerMessage* welcome, const char* subcommand,
                          const char* list) {
    const char* nick = welcome->count > 0 ? welcome->parameters[0] : reply_target(client);
    int length = cap_line(notice_buffer, sizeof notice_buffer, welcome, nick, subcommand, list);
    if (length > 0 && notice_buffer[length - 1] == '\n') client_send(client, notice_buffer, length);
}

// The words in lines of at most NEW_LIST_LIMIT characters.
static void send_cap_lines(ClientConn* client, const ServerMessage* welcome, const char* subcommand,
                           char* words) {
    char list[NEW_LIST_LIMIT + 1] = "";
    for (char* word = strtok(words, " "); word != nullptr; word = strtok(nullptr, " ")) {
        size_t used = strlen(list);
        if (used > 0 && used + 1 + strlen(word) > NEW_LIST_LIMIT) {
            send_cap_line(client, welcome, subcommand, list);
            list[0] = '\0';
        }
        if (list[0] != '\0') append_bounded(list, " ", sizeof list);
        append_bounded(list, word, sizeof list);
    }
    if (list[0] != '\0') send_cap_line(client, welcome, subcommand, list);
}

// The server's capabilities that the client may want and does not hold yet.
static void new_words(const ClientConn* client, char* words, size_t capacity) {
    bool values = (session_of(client)->caps & CAPS_302) != 0;
    char all[SERVER_CAPS_SIZE];
    copy_bounded(all, client->phase->caps, sizeof all);
    words[0] = '\0';
    for (char* word = strtok(all, " "); word != nullptr; word = strtok(nullptr, " ")) {
        if (!announced(word, session_of(client)->granted)) continue;
        if (!values) word[strcspn(word, "=")] = '\0';
        if (words[0] != '\0') append_bounded(words, " ", capacity);
        append_bounded(words, word, capacity);
    }
}

// What the client holds from the proxy and the server did not give: cap-notify and
// sasl stay, since the proxy's link keeps their meaning.
static void del_words(const ClientConn* client, char* words, size_t capacity) {
    uint32_t lacking = client_rows(client) & ~cap_bit("cap-notify") & ~session_of(client)->granted;
    words[0] = '\0';
    for (int row = 0; lacking >> row != 0; ++row) {
        if ((lacking & (1u << row)) == 0) continue;
        if (words[0] != '\0') append_bounded(words, " ", capacity);
        append_bounded(words, offered_cap_name(row), capacity);
    }
}

// After the 001: a client that can hear of changes hears of the server's other
// capabilities, then of those it held from the proxy that the server lacks.
void announce_capabilities(ClientConn* client, const char* line, int length) {
    if (!hears_of_changes(client)) return;
    char text[SERVER_LINE_LIMIT + 1];
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    memcpy(text, line, static_cast<size_t>(length));
    text[length] = '\0';
    ServerMessage welcome;
    parse_message(text, &welcome);
    char words[SERVER_CAPS_SIZE];
    new_words(client, words, sizeof words);
    send_cap_lines(client, &welcome, "NEW", words);
    del_words(client, words, sizeof words);
    send_cap_lines(client, &welcome, "DEL", words);
}
