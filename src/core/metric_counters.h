// SPDX-License-Identifier: MIT
// The counters a module adds to as events happen; metrics.h reads them out.
#pragma once
#include "core/close_reason.h"

#include <cstdint>

// Counters from 0 for the life of the process, an upgrade included: the handover
// carries them, in this order. A new counter goes at the end.
enum MetricCounter {
    METRIC_ACCEPTED_PLAIN,
    METRIC_ACCEPTED_TLS,
    METRIC_REFUSED_BANNED,
    METRIC_REFUSED_CROWDED,
    METRIC_REFUSED_USER_LIMIT,
    METRIC_REFUSED_TLS_HANDSHAKES,
    METRIC_REFUSED_PROXY_HEADER,
    METRIC_REFUSED_NO_MEMORY,
    METRIC_BYTES_TO_SERVER,
    METRIC_BYTES_TO_CLIENT,
    METRIC_FAILED_PASS,
    METRIC_FAILED_MAIN,
    METRIC_BANS,
    METRIC_TLS_HANDSHAKES_DONE,
    METRIC_TLS_HANDSHAKES_FAILED,
    METRIC_UPGRADES_DONE,
    METRIC_UPGRADES_REFUSED,
    METRIC_CLOSED_FIRST, // then one for each CloseReason
};
constexpr int METRIC_COUNTERS = METRIC_CLOSED_FIRST + static_cast<int>(CLOSE_REASON_COUNT);

extern uint64_t metric_counters[METRIC_COUNTERS];
inline void count_metric(MetricCounter counter, uint64_t amount = 1) {
    metric_counters[counter] += amount;
}
inline void count_close(CloseReason reason) {
    ++metric_counters[METRIC_CLOSED_FIRST + static_cast<int>(reason)];
}
