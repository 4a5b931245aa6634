// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "core/client_intake.h"
#include "core/connect_pace.h"
#include "core/failed_logins.h"
#include "core/teardown.h"
#include "settings/activity_log.h"
#include "util/bounded.h"
#include "util/buffers.h"
#include "util/net.h"
#include "util/notice.h"
#include "util/readable_text.h"
#include "util/secrets.h"
#include "util/tokens.h"

#include <cstring>

// A supervisor holds no place among its address's unlinked connections.
static void become_supervisor(ClientConn* client) {
    session_of(client)->flags |= CF_SUPERVISOR;
    release_unregistered(client);
    // Counterpart of login_failed in refuse_main: both name the same address and the same kind of
    // login.
    login_succeeded(&client->conn.client.address, LOGIN_MAIN);
    format_bounded(log_buffer, sizeof log_buffer, "Supervisor login by %s@%s",
                   session_of(client)->nick, client->peer_host);
    log_event(proxy_config, log_buffer);
    send_notice(client, "Welcome Supervisor!!");
}

// An answer of a full check queue is given as a failure's, but not counted.
static void refuse_main(ClientConn* client, bool counted) {
    if (counted) {
        // The host only: the text tried may be a mistyped password.
        format_bounded(log_buffer, sizeof log_buffer, "Failed MAIN from %s", client->peer_host);
        log_event(proxy_config, log_buffer);
        login_failed(&client->conn.client.address, LOGIN_MAIN);
    }
    send_notice(client, "Failed Main!!");
    // Follows counted and uncounted refusals alike, so the client sees no difference between them.
    tarpit_client(client);
}

// Takes up what handle_main left waiting. Every verdict but PASSWORD_RIGHT refuses, yet only
// PASSWORD_WRONG counts against the address. The operation is finished last, after the client has
// had its answer.
static void main_checked(void* owner, PasswordVerdict verdict) {
    ClientConn* client = owner_client(owner);
    if (verdict == PASSWORD_RIGHT)
        become_supervisor(client);
    else
        refuse_main(client, verdict == PASSWORD_WRONG);
    finish_operation(client);
}

// The form of the stored password picks the path: a hash goes to check_hashed, whose verdict
// arrives in main_checked, while plain text is compared here and answered at once. The count is
// not looked at, so the caller must have made sure of tokens[1].
HandlerEnd handle_main(ClientConn* client, int, char** tokens) {
    const char* stored = proxy_config->supervisor_password;
    if (is_password_hash(stored)) {
        check_hashed(client, "MAIN", tokens[1], tokens[1], stored, main_checked);
        return HANDLER_WAITING;
    }
    if (password_matches(tokens[1], stored))
        become_supervisor(client);
    else
        refuse_main(client, true);
    // The plain path is complete here, so no finish_operation is called as main_checked does.
    return HANDLER_DONE;
}

// After the links, the pairs that cool down; the cursor's serial, gone past its
// last link, counts them.
static int cooling_lines(ClientConn* client, char* text, int capacity, int length) {
    LinkCursor* cursor = &client->cursor;
    CoolingPair pair;
    // With last at 7, next at 8 asks for pair 0 and next at 9 for pair 1. The position lives in
    // the cursor alone, so a later call resumes at the first pair not yet written.
    while (pace_cooling_pair(cursor->next - cursor->last - 1, &pair)) {
        // Four characters for each byte of the reason, since a byte shown as an escape such as
        // \x0a takes four.
        char until[16], reason[4 * sizeof pair.reason];
        format_clock(pair.until, until, sizeof until);
        int written = 0;
        make_readable(pair.reason, static_cast<int>(strlen(pair.reason)), reason, sizeof reason,
                      &written);
        int line = frame_notice(session_of(client)->nick, "(cool) %s -> %s until %s: %s",
                                pair.local, pair.server, until, reason);
        // Leaves before next moves on, so a pair that does not fit is kept for the following call.
        // With 512 bytes of room and 480 used, a line of 40 exceeds the 32 left and waits.
        if (line > capacity - length) break;
        memcpy(text + length, notice_buffer, static_cast<size_t>(line));
        length += line;
        ++cursor->next;
    }
    return length;
}

// As many whole lines as fit; a link that has ended since BWHO is not listed.
static int bwho_lines(ClientConn* client, char* text, int capacity) {
    int length = 0;
    // The cursor advances only after a link's line has been copied, so a link whose line did not
    // fit comes first in the next call. Each line must be copied before the next frame_notice,
    // which reuses notice_buffer.
    for (const RelayLink* link; (link = link_cursor_link(&client->cursor)) != nullptr;) {
        int line = frame_notice(session_of(client)->nick, "(FD %i)[%s@%s]",
                                link_client_socket(link), link->nick, link->host);
        // Returns rather than going on to the cooling pairs: links remain, and the pairs are
        // counted from a serial past the last link.
        if (line > capacity - length) return length;
        memcpy(text + length, notice_buffer, static_cast<size_t>(line));
        length += line;
        link_cursor_advance(&client->cursor);
    }
    return cooling_lines(client, text, capacity, length);
}

HandlerEnd handle_bwho(ClientConn* client, int, char**) {
    // Must come before the listing starts, because bwho_lines takes its position from this cursor
    // and keeps it nowhere else.
    link_cursor_start(&client->cursor);
    client_send_listing(client, bwho_lines);
    return HANDLER_DONE;
}

HandlerEnd handle_bkill(ClientConn* client, int, char** tokens) {
    int number = parse_number_unwrapped(tokens[1]);
    // Asked only to learn whether the number belongs to a link; the socket itself is not used. The
    // close below relies on this answer when it follows find_link's result.
    int partner = partner_socket(number);
    if (partner == NO_SOCKET) {
        send_notice(client, "No such FD %i", number);
        return HANDLER_EARLY;
    }
    send_notice(client, "Killed %i", number);
    close_connection(&find_link(number)->conn, CLOSE_BKILL);
    return HANDLER_DONE;
}

HandlerEnd handle_die(ClientConn* client, int, char**) {
    // The notice and the log line come first: closing every connection takes this client too, and
    // both need its session.
    send_notice(client, "Shutting it down....");
    format_bounded(log_buffer, sizeof log_buffer, "DIE by %s@%s: every connection closed",
                   session_of(client)->nick, client->peer_host);
    log_event(proxy_config, log_buffer);
    close_every_connection();
    // Tells the caller that the client is gone; nothing here touches it after the close.
    return CLIENT_CONSUMED;
}
