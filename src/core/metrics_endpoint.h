// SPDX-License-Identifier: MIT
// The O line's port: GET /metrics over HTTP/1.1, on 127.0.0.1 and ::1 (or the
// one address the line names). A scrape is no client: nothing admits, counts or
// names it. Each is one request and one short response, read and written without
// waiting, within a deadline of its own, and only so many at once.
#pragma once
#include "settings/config.h"

constexpr int METRICS_DEADLINE_MS = 5000;
constexpr int METRICS_SCRAPES_AT_ONCE = 16;
// A request's line and headers, at most; a scraper's are a few hundred bytes.
constexpr int METRICS_REQUEST_MAX = 4096;
// In force; tests shorten it.
extern int metrics_deadline_ms;

// Opens the listeners of the O line, if any; a port that cannot be had is named on
// standard error and the proxy runs without it. False when none could be opened.
bool open_metrics_listeners(const ProxyConfig* config);
// The listening sockets (tests): how many, into sockets.
int metrics_listener_sockets(int* sockets, int capacity);
// Scrapes under way now.
int scrapes_in_flight();
// Closes the listeners and every scrape.
void metrics_endpoint_reset();
