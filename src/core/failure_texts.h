// SPDX-License-Identifier: MIT
// What a failed connect is called. One row per UpstreamFailure serves both the
// log line that core writes and the notice that the protocol sends.
#pragma once
#include "core/client_protocol.h"

struct FailureText {
    UpstreamFailure kind;
    const char* log;    // the log line's why; a %s stands for the detail
    const char* notice; // the client's notice; a %s stands for the detail. nullptr: the
                        // protocol words it from more than the detail
};

// The row of the failure's kind.
const FailureText* failure_text(UpstreamFailure kind);
// What a row's %s stands for: a failed connect's system error, else the reason given.
const char* failure_detail(const ConnectFailure* failure);
