// SPDX-License-Identifier: MIT
// What an admin watches the proxy by: counters kept as events happen (one add,
// nothing more, so that counting costs nothing on the relay), and gauges read
// from their owners when a scrape asks. The text is OpenMetrics, or Prometheus
// text 0.0.4 for a scraper that does not ask for OpenMetrics.
#pragma once
#include "core/close_reason.h"
#include "util/field_table.h"

#include <cstddef>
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

// The process's start, in seconds since the epoch: kept across an upgrade, as the
// process is.
extern int64_t metrics_started_at;

enum MetricsFormat { METRICS_OPENMETRICS, METRICS_TEXT_004 };
// The exposition into text, at most capacity bytes; its length, or 0 when it did
// not fit.
size_t metrics_exposition(MetricsFormat format, char* text, size_t capacity);

// Upgrade: the counters and the start time as one record of the handover, and
// that record read back (its values added to what the new image counted so far).
struct HandoverWriter;
void handover_write_metrics(HandoverWriter* writer);
bool handover_read_metrics(FieldIn payload, bool keep);

// Every counter back to 0, the start time now (tests, and a start).
void metrics_reset();
