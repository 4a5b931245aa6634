// SPDX-License-Identifier: MIT
// Why a connection ends: the one close takes it, and the metrics count each.
#pragma once

enum CloseReason {
    CLOSE_PEER_GONE,            // a client hung up, or its socket failed
    CLOSE_LINE_TOO_LONG,        // a line overflowed the client's buffer
    CLOSE_REGISTRATION_OVERDUE, // no NICK, USER and PASS in time
    CLOSE_TLS_HANDSHAKE,        // the TLS port's handshake failed or took too long
    CLOSE_WRONG_PASSWORDS,      // the third wrong PASS of a connection
    CLOSE_NO_MEMORY,            // a buffer or record could not be had
    CLOSE_OVERFLOWED,           // a TLS client let its notices pile up
    CLOSE_SHUTDOWN,             // DIE or a stop signal
    CLOSE_LINK_ENDED,           // a side of a link closed, failed or stalled
    CLOSE_BKILL,                // a supervisor cut the link
    CLOSE_UPGRADE,              // a TLS connection, which cannot move to the new image
    CLOSE_HANDOVER,             // the new image could not restore what was handed over
    CLOSE_SILENT,               // silent longest while newcomers need room
    CLOSE_TLS_DISPLACED,        // a half-done handshake whose slot a newcomer took
    CLOSE_REASON_COUNT,         // not a reason: how many there are
};
