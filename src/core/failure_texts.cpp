// SPDX-License-Identifier: MIT
#include "core/failure_texts.h"

#include <cstring>

// Puts a failed connect into words from one static table, so that the log line and the client's
// notice come from the same row. The row is found by the failure's kind, and its %s takes the
// detail: the system's error text for a plain failed connect, the recorded reason for any other
// kind.
static const FailureText texts[] = {
    {UPSTREAM_UNRESOLVED, "no such host", "Failed Connection"},
    {UPSTREAM_FAILED, "%s", "Failed Connection"},
    {UPSTREAM_BIND_FAILED, "vhost not on this system",
     "Failed Connection (Supplied Vhost is not on this system)"},
    {UPSTREAM_TLS_FAILED, "TLS: %s", "Failed Connection (TLS: %s)"},
    {UPSTREAM_TLS_TIMED_OUT, "TLS: handshake timed out",
     "Failed Connection (TLS: handshake timed out)"},
    {UPSTREAM_LOGIN_FAILED, "SASL: %s", "Failed Connection (SASL: %s)"},
    {UPSTREAM_LOGIN_UNANSWERED, "SASL: no answer from the server",
     "Failed Connection (SASL: no answer from the server)"},
    // When it was refused, and when to try again.
    {UPSTREAM_COOLING, "the server refused this address lately: %s", nullptr},
    // The server as typed.
    {UPSTREAM_QUEUE_FULL, "too many connects wait for this server", nullptr},
};

const FailureText* failure_text(UpstreamFailure kind) {
    for (const FailureText& text : texts)
        if (text.kind == kind) return &text;
    // A kind without a row gets the UPSTREAM_FAILED one, so callers need no nullptr test; that row
    // has to stay second in the table.
    return &texts[1];
}

const char* failure_detail(const ConnectFailure* failure) {
    if (failure->kind != UPSTREAM_FAILED) return failure->reason;
    // An error of 0 means none was recorded, and strerror(0) would describe success.
    return failure->error != 0 ? strerror(failure->error) : "connect failed";
}
