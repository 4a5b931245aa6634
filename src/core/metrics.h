// SPDX-License-Identifier: MIT
// What an admin watches the proxy by: counters kept as events happen (one add,
// nothing more, so that counting costs nothing on the relay), and gauges read
// from their owners when a scrape asks. The text is OpenMetrics, or Prometheus
// text 0.0.4 for a scraper that does not ask for OpenMetrics.
#pragma once
#include "core/metric_counters.h"
#include "util/field_table.h"

#include <cstddef>
#include <cstdint>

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
