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

// The list is complete: ask for sasl when there is a login, else end.
static ServerLineVerdict listed(ClientConn* client, ConnectFailure* failure) {
    ServerPhase* phase = client->phase;
    if (!phase->login_pending) {
        send_to_server(client, "CAP END\n");
        phase->step = STEP_DONE;
        return SERVER_LINE_READ;
    }
    if (!offers_plain(phase)) return failed(failure, NOT_OFFERED);
    send_to_server(client, "CAP REQ :sasl\n");
    phase->step = STEP_REQUESTED;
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
    if (phase->step != STEP_REQUESTED) return SERVER_LINE_READ;
    if (strcmp(subcommand, "NAK") == 0)
        return failed(failure, "the server refused the sasl capability");
    if (strcmp(subcommand, "ACK") == 0) {
        send_to_server(client, "AUTHENTICATE PLAIN\n");
        phase->step = STEP_MECHANISM;
    }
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
// would pin the client to the proxy's host with the server's port.
static bool announced(const char* word) {
    size_t name = strcspn(word, "=");
    return !((name == 4 && strncmp(word, "sasl", 4) == 0) ||
             (name == 3 && strncmp(word, "sts", 3) == 0));
}

static void send_new(ClientConn* client, const ServerMessage* welcome, const char* list) {
    const char* nick = welcome->count > 0 ? welcome->parameters[0] : reply_target(client);
    int length;
    if (welcome->prefix != nullptr)
        length = format_bounded(notice_buffer, sizeof notice_buffer, ":%s CAP %s NEW :%s\n",
                                welcome->prefix, nick, list);
    else
        length =
            format_bounded(notice_buffer, sizeof notice_buffer, "CAP %s NEW :%s\n", nick, list);
    if (length > 0 && notice_buffer[length - 1] == '\n') client_send(client, notice_buffer, length);
}

// After the 001: a client that can hear of new capabilities hears of the server's.
void announce_capabilities(ClientConn* client, const char* line, int length) {
    if ((session_of(client)->caps & (CAPS_302 | CAPS_NOTIFY)) == 0) return;
    bool values = (session_of(client)->caps & CAPS_302) != 0;
    char text[SERVER_LINE_LIMIT + 1];
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    memcpy(text, line, static_cast<size_t>(length));
    text[length] = '\0';
    ServerMessage welcome;
    parse_message(text, &welcome);
    char words[SERVER_CAPS_SIZE];
    copy_bounded(words, client->phase->caps, sizeof words);
    char list[NEW_LIST_LIMIT + 1] = "";
    for (char* word = strtok(words, " "); word != nullptr; word = strtok(nullptr, " ")) {
        if (!announced(word)) continue;
        if (!values) word[strcspn(word, "=")] = '\0';
        size_t used = strlen(list);
        if (used > 0 && used + 1 + strlen(word) > NEW_LIST_LIMIT) {
            send_new(client, &welcome, list);
            list[0] = '\0';
        }
        if (list[0] != '\0') append_bounded(list, " ", sizeof list);
        append_bounded(list, word, sizeof list);
    }
    if (list[0] != '\0') send_new(client, &welcome, list);
}
