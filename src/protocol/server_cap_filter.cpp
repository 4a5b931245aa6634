// SPDX-License-Identifier: MIT
// The server's lines towards a client that negotiated capabilities, after its
// 001: from CAP LS and CAP NEW lines, sts and draft/sts are taken out, so that no
// client is pinned to the proxy's host by the server's policy. Every other byte
// passes as it came. The stream is read a byte at a time only up to a line's
// command; the rest of a line that is no capability list is copied whole.
#include "protocol/protocol.h"

#include "core/halves.h"
#include "util/tokens.h"

#include <cstring>

// Where the stream stands within a line.
enum FilterState : uint8_t {
    AT_LINE_START,
    IN_TAGS,
    AFTER_TAGS,
    IN_PREFIX,
    AFTER_PREFIX,
    IN_COMMAND,
    AFTER_COMMAND,
    IN_TARGET,
    AFTER_TARGET,
    IN_SUBCOMMAND,
    IN_LIST_GAP,  // between the words after the subcommand
    IN_NAME,      // a capability's name, up to its = or its end
    IN_KEPT_WORD, // the rest of a word that stays
    IN_DROPPED_WORD,
    PASSING, // the rest of a line that is no capability list
};

enum FilterFlags : uint16_t {
    MAY_BE_NEW = 0x01,
    MAY_BE_LS = 0x02,
    IN_TRAILING = 0x04, // the list's colon has been met
    KEPT_ANY = 0x08,    // a capability of the line stays: the line goes out
    DROPPED_ANY = 0x10,
    LAST_DROPPED = 0x20,
    CONTINUED = 0x40,      // an LS line with more to follow
    UNHELD = 0x80,         // the line's start was too long to hold: it goes out, whatever stays
    EMITTED_ANY = 0x100,   // a word of the list (or of what precedes its colon) went out
    SKIP_NEXT_RUN = 0x200, // the list's first word went: so do the spaces after it
};

// A line's start held longer than this goes out: a capability line is far shorter.
constexpr int HOLD_LIMIT = 512;
// Spaces met and not yet written; more of them than this are written as they are.
constexpr int SPACES_LIMIT = 64;
constexpr int NAME_LIMIT = static_cast<int>(sizeof(ServerLineFilter{}.name));

// Where the bytes of the line go for now: held while the line may yet be dropped.
struct FilterOutput {
    ServerLineFilter* filter;
    char* out;
    int length;
};

static bool holding(const ServerLineFilter* filter) {
    return (filter->flags & (KEPT_ANY | UNHELD)) == 0;
}

static void release_held(FilterOutput* output) {
    PendingBytes* held = output->filter->held;
    if (held == nullptr) return;
    memcpy(output->out + output->length, held->data + held->offset,
           static_cast<size_t>(held->length));
    output->length += held->length;
    free_held(&output->filter->held);
}

static void emit(FilterOutput* output, const char* bytes, int length) {
    ServerLineFilter* filter = output->filter;
    if (length <= 0) return;
    if (holding(filter)) {
        int used = filter->held != nullptr ? filter->held->length : 0;
        if (used + length <= HOLD_LIMIT && hold_bytes(&filter->held, bytes, length)) return;
        filter->flags |= UNHELD;
        release_held(output);
    }
    memcpy(output->out + output->length, bytes, static_cast<size_t>(length));
    output->length += length;
}

static void emit_spaces(FilterOutput* output) {
    char spaces[SPACES_LIMIT];
    memset(spaces, ' ', sizeof spaces);
    emit(output, spaces, output->filter->spaces);
    output->filter->spaces = 0;
}

static void start_line(ServerLineFilter* filter) {
    filter->state = AT_LINE_START;
    filter->matched = 0;
    filter->flags = 0;
    filter->name_length = 0;
    filter->spaces = 0;
}

// The line is no capability list: what was held goes, and so does the rest.
static void pass_line(FilterOutput* output) {
    output->filter->flags |= UNHELD;
    release_held(output);
    emit_spaces(output);
    output->filter->state = PASSING;
}

// The end of a capability list line: a line left with nothing is dropped whole,
// but the last line of an LS reply still ends it, with an empty list.
static void end_list_line(FilterOutput* output, const char* ending, int length) {
    ServerLineFilter* filter = output->filter;
    bool emptied = (filter->flags & (DROPPED_ANY | KEPT_ANY)) == DROPPED_ANY;
    bool ends_reply = (filter->flags & (MAY_BE_LS | CONTINUED)) == MAY_BE_LS;
    if (emptied && holding(filter) && !ends_reply) {
        free_held(&filter->held);
    } else {
        if ((filter->flags & LAST_DROPPED) == 0) emit_spaces(output);
        filter->flags |= UNHELD;
        release_held(output);
        emit(output, ending, length);
    }
    start_line(filter);
}

// The name is complete: a policy goes, with its value and the spaces before it.
static void name_ended(FilterOutput* output, char end) {
    ServerLineFilter* filter = output->filter;
    // A lone * before the colon marks a continued LS; "*=" is a word like another.
    bool marker = filter->name_length == 1 && filter->name[0] == '*' && end != '=' &&
                  (filter->flags & IN_TRAILING) == 0;
    if (filter->name_length <= NAME_LIMIT && is_sts_name(filter->name, filter->name_length)) {
        filter->flags |= DROPPED_ANY | LAST_DROPPED;
        // The spaces before it go; before the first word, those after it.
        if ((filter->flags & EMITTED_ANY) == 0) {
            filter->flags |= SKIP_NEXT_RUN;
            emit_spaces(output);
        }
        filter->spaces = 0;
        filter->name_length = 0;
        filter->state = IN_DROPPED_WORD;
        return;
    }
    if (filter->flags & SKIP_NEXT_RUN) filter->spaces = 0;
    emit_spaces(output);
    if (marker) {
        filter->flags |= CONTINUED;
    } else {
        filter->flags |= KEPT_ANY;
        release_held(output);
    }
    filter->flags |= EMITTED_ANY;
    filter->flags &= static_cast<uint16_t>(~(LAST_DROPPED | SKIP_NEXT_RUN));
    emit(output, filter->name, filter->name_length);
    filter->name_length = 0;
    filter->state = IN_KEPT_WORD;
}

static bool ends_word(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// "CAP", in any case.
static void command_byte(FilterOutput* output, char c) {
    ServerLineFilter* filter = output->filter;
    if (c == ' ' && filter->matched == 3) {
        filter->state = AFTER_COMMAND;
    } else if (filter->matched < 3 && letters_equal_ignoring_case(c, "CAP"[filter->matched])) {
        ++filter->matched;
    } else {
        pass_line(output);
    }
    emit(output, &c, 1);
}

// NEW or LS, in any case.
static void subcommand_byte(FilterOutput* output, char c) {
    ServerLineFilter* filter = output->filter;
    int at = filter->matched;
    if (c == ' ') {
        bool whole =
            ((filter->flags & MAY_BE_NEW) && at == 3) || ((filter->flags & MAY_BE_LS) && at == 2);
        if (!whole) {
            pass_line(output);
            emit(output, &c, 1);
            return;
        }
        if (at == 3) filter->flags &= static_cast<uint16_t>(~MAY_BE_LS);
        filter->state = IN_LIST_GAP;
    } else {
        if (at >= 3 || !letters_equal_ignoring_case(c, "NEW"[at]))
            filter->flags &= static_cast<uint16_t>(~MAY_BE_NEW);
        if (at >= 2 || !letters_equal_ignoring_case(c, "LS"[at]))
            filter->flags &= static_cast<uint16_t>(~MAY_BE_LS);
        if ((filter->flags & (MAY_BE_NEW | MAY_BE_LS)) == 0) {
            pass_line(output);
            emit(output, &c, 1);
            return;
        }
        ++filter->matched;
    }
    emit(output, &c, 1);
}

static void list_byte(FilterOutput* output, char c) {
    ServerLineFilter* filter = output->filter;
    switch (filter->state) {
    case IN_LIST_GAP:
        if (c == ' ') {
            if (++filter->spaces == SPACES_LIMIT) emit_spaces(output);
        } else if (c == ':' && (filter->flags & IN_TRAILING) == 0) {
            // The colon begins the list proper: its first word is a first again.
            filter->flags |= IN_TRAILING;
            filter->flags &= static_cast<uint16_t>(~(EMITTED_ANY | SKIP_NEXT_RUN));
            emit_spaces(output);
            emit(output, &c, 1);
        } else if (c == '\r') {
            if ((filter->flags & LAST_DROPPED) == 0) emit_spaces(output);
            filter->spaces = 0;
            emit(output, &c, 1);
        } else {
            filter->state = IN_NAME;
            filter->name[filter->name_length++] = c;
        }
        return;
    case IN_NAME:
        if (c == '=' || ends_word(c) || filter->name_length == NAME_LIMIT) {
            name_ended(output, c);
            list_byte(output, c);
            return;
        }
        filter->name[filter->name_length++] = c;
        return;
    case IN_KEPT_WORD:
    case IN_DROPPED_WORD:
        if (ends_word(c)) {
            filter->state = IN_LIST_GAP;
            list_byte(output, c);
        } else if (filter->state == IN_KEPT_WORD) {
            emit(output, &c, 1);
        }
        return;
    default:
        return;
    }
}

// One byte of a line's start; bytes past it are taken in runs by the caller.
static void line_byte(FilterOutput* output, char c) {
    ServerLineFilter* filter = output->filter;
    switch (filter->state) {
    case AT_LINE_START:
    case AFTER_TAGS:
    case AFTER_PREFIX:
        if (c == '@' && filter->state == AT_LINE_START)
            filter->state = IN_TAGS;
        else if (c == ':' && filter->state != AFTER_PREFIX)
            filter->state = IN_PREFIX;
        else if (c != ' ') {
            filter->state = IN_COMMAND;
            command_byte(output, c);
            return;
        }
        emit(output, &c, 1);
        return;
    case IN_TAGS:
    case IN_PREFIX:
    case IN_TARGET:
        if (c == ' ') filter->state = static_cast<uint8_t>(filter->state + 1);
        emit(output, &c, 1);
        return;
    case IN_COMMAND:
        command_byte(output, c);
        return;
    case AFTER_COMMAND:
    case AFTER_TARGET:
        if (c != ' ') {
            filter->state = static_cast<uint8_t>(filter->state + 1);
            if (filter->state == IN_SUBCOMMAND) {
                filter->flags |= MAY_BE_NEW | MAY_BE_LS;
                filter->matched = 0;
                subcommand_byte(output, c);
                return;
            }
        }
        emit(output, &c, 1);
        return;
    case IN_SUBCOMMAND:
        subcommand_byte(output, c);
        return;
    default:
        list_byte(output, c);
        return;
    }
}

int filter_server_bytes(ServerLineFilter* filter, const char* bytes, int length, char* out) {
    FilterOutput output = {filter, out, 0};
    int at = 0;
    while (at < length) {
        if (filter->state == PASSING) {
            const char* end = static_cast<const char*>(memchr(bytes + at, '\n', length - at));
            int run = end == nullptr ? length - at : static_cast<int>(end - (bytes + at)) + 1;
            emit(&output, bytes + at, run);
            at += run;
            if (end != nullptr) start_line(filter);
            continue;
        }
        char c = bytes[at++];
        if (c != '\n') {
            line_byte(&output, c);
        } else if (filter->state >= IN_LIST_GAP) {
            if (filter->state == IN_NAME) name_ended(&output, c);
            end_list_line(&output, &c, 1);
        } else {
            pass_line(&output);
            emit(&output, &c, 1);
            start_line(filter);
        }
    }
    return output.length;
}
