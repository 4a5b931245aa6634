// SPDX-License-Identifier: MIT
#include "protocol/protocol.h"

#include "util/buffers.h"
#include "util/tokens.h"

// Takes a client's line from the shared line_text, cuts it into tokens and passes them to
// dispatch. Core reaches this and the rest of the protocol through one table of function pointers.
// The two refusal texts are complete lines, fixed in advance.
static const char LINE_SEPARATORS[] = " \n\r";

const ClientProtocol client_line_protocol = {
    .session_size = sizeof(ClientSession),
    .start_registration = start_registration,
    .take_client_line = take_client_line,
    .registration_after_operation = registration_after_operation,
    .report_connect_failure = report_connect_failure,
    .announce_link = announce_link,
    .registration_replay = registration_replay,
    .refusal_line = refusal_line,
    .vhost_checked = vhost_checked,
    .link_phase = link_phase,
    .take_server_line = take_server_line,
    .announce_capabilities = announce_capabilities,
    .report_connect_waiting = report_connect_waiting,
    .session_nick = session_nick,
    .session_user_line = session_user_line,
    .forget_session = forget_session,
    .save_session = save_session,
    .restore_session = restore_session,
    .filter_server_bytes = filter_server_bytes,
};

HandlerEnd split_client_line(ClientConn* client) {
    // The tokens point into line_text itself, so a handler copies whatever has to outlast the
    // line.
    char* tokens[MAX_LINE_TOKENS];
    int count = split_tokens(line_text, LINE_SEPARATORS, tokens, MAX_LINE_TOKENS);
    // A blank line, or one of separators alone, has no token 0 to look up.
    if (count == 0) return HANDLER_EARLY;
    return handle_client_command(client, count, tokens);
}

// The result is dropped: after CLIENT_CONSUMED the client is closed, so nothing here touches it
// again.
void take_client_line(ClientConn* client) { split_client_line(client); }

static const char BANNED_LINE[] = "ERROR :Too many failed passwords, try again later\n";
static const char CROWDED_LINE[] = "ERROR :Too many unregistered connections from your address\n";

const char* refusal_line(AddressVerdict verdict) {
    return verdict == ADDRESS_BANNED ? BANNED_LINE : CROWDED_LINE;
}
