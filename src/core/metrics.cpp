// SPDX-License-Identifier: MIT
#include "core/metrics.h"

#include "core/balancer_intake.h"
#include "core/connect_pace.h"
#include "core/failed_logins.h"
#include "core/handover_record.h"
#include "core/handshakes.h"
#include "core/lists.h"
#include "core/password_checks.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

// Renders the process's counters and current state as metrics text, in one of two formats, into
// the caller's buffer, and carries the counters through an upgrade. metrics_exposition passes one
// Text through the section functions; their samples go through family, and all output through say,
// so that the result is the whole text or nothing. Counters are read from the shared array that
// other modules add to, while gauges are worked out when asked for. The handover writer saves the
// counters and the start time, and the reader adds the counts to its own and takes over the start.
uint64_t metric_counters[METRIC_COUNTERS];
// Wall-clock seconds, taken when the statics are initialised; a kept handover replaces it with the
// carried start.
int64_t metrics_started_at = static_cast<int64_t>(time(nullptr));

// What the text says of each CloseReason, in its order.
static const char* const CLOSE_NAMES[CLOSE_REASON_COUNT] = {
    "peer_gone",     "line_too_long",   "registration_overdue",
    "tls_handshake", "wrong_passwords", "no_memory",
    "overflowed",    "shutdown",        "link_ended",
    "bkill",         "upgrade",         "handover",
    "silent",        "tls_displaced",
};

// Here length leaves out the terminator and stays below capacity unless the text began full. Once
// full is set it stays set, so nothing is written after a gap.
struct Text {
    char* at;
    size_t capacity;
    size_t length;
    bool full;
};

// The attribute has the compiler check each call's arguments against its format. It sits on a
// separate declaration because GCC does not take it in this place on a definition.
static void say(Text* text, const char* format, ...) __attribute__((format(printf, 2, 3)));

static void say(Text* text, const char* format, ...) {
    if (text->full) return;
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the length the text needed, without its terminator, so a result equal to
    // the room left already means it was cut: with 10 bytes left, 9 characters fit and 10 do not.
    // In that case length does not move, and the partial piece is not counted.
    int written =
        vsnprintf(text->at + text->length, text->capacity - text->length, format, arguments);
    va_end(arguments);
    if (written < 0 || static_cast<size_t>(written) >= text->capacity - text->length)
        text->full = true;
    else
        text->length += static_cast<size_t>(written);
}

// The labels are only borrowed: a string built by a caller must live until family has written it.
struct Series {
    const char* labels; // "" for none, else name="value" pairs
    uint64_t value;
};

enum FamilyType { FAMILY_COUNTER, FAMILY_GAUGE };

// One family: its metadata, then its samples, never interleaved with another's.
// OpenMetrics names a counter's family without _total; text 0.0.4 names the sample.
static void family(Text* text, MetricsFormat format, FamilyType type, const char* name,
                   const char* unit, const char* help, const Series* series, size_t count) {
    bool counter = type == FAMILY_COUNTER;
    const char* type_name = counter ? "counter" : "gauge";
    const char* suffix = counter ? "_total" : "";
    // For the counter qel_relayed_bytes, OpenMetrics gets "# TYPE qel_relayed_bytes counter" and
    // the other format "# TYPE qel_relayed_bytes_total counter"; the sample is named
    // qel_relayed_bytes_total in both.
    if (format == METRICS_OPENMETRICS) {
        say(text, "# TYPE %s %s\n", name, type_name);
        // OpenMetrics wants the unit to be the end of the family's name, as seconds is in
        // qel_process_start_time_seconds. The other format has no such line, so the unit is
        // dropped there.
        if (unit != nullptr) say(text, "# UNIT %s %s\n", name, unit);
        say(text, "# HELP %s %s\n", name, help);
    } else {
        say(text, "# HELP %s%s %s\n", name, suffix, help);
        say(text, "# TYPE %s%s %s\n", name, suffix, type_name);
    }
    for (size_t i = 0; i < count; ++i) {
        if (series[i].labels[0] == '\0')
            say(text, "%s%s %" PRIu64 "\n", name, suffix, series[i].value);
        else
            say(text, "%s%s{%s} %" PRIu64 "\n", name, suffix, series[i].labels, series[i].value);
    }
}

// Lets callers write their samples in braces. The list's array lives until the call ends, which is
// long enough since family keeps no pointer to it.
static void family(Text* text, MetricsFormat format, FamilyType type, const char* name,
                   const char* unit, const char* help, std::initializer_list<Series> series) {
    family(text, format, type, name, unit, help, series.begin(), series.size());
}

static uint64_t counted(MetricCounter counter) { return metric_counters[counter]; }

static void build_info(Text* text, MetricsFormat format) {
    // Written by hand because family knows only counters and gauges. OpenMetrics has an info type,
    // whose sample adds _info to the family's name; the other format lacks it, so a gauge with the
    // full name and the constant value 1 stands in.
    if (format == METRICS_OPENMETRICS) {
        say(text, "# TYPE qel_build info\n# HELP qel_build The running binary.\n");
    } else {
        say(text, "# HELP qel_build_info The running binary.\n# TYPE qel_build_info gauge\n");
    }
    say(text, "qel_build_info{version=\"%s\"} 1\n", QEL_VERSION);
    family(text, format, FAMILY_GAUGE, "qel_process_start_time_seconds", "seconds",
           "Start time of the process since the Unix epoch (an upgrade keeps it).",
           {{"", static_cast<uint64_t>(metrics_started_at)}});
}

static void connections_now(Text* text, MetricsFormat format) {
    // Both lists are walked on each call, so the cost grows with the number of connections.
    uint64_t links = 0, clients = 0;
    for (const RelayLink* link = LinkList.next; link != nullptr; link = link->next)
        if (!link->conn.closing) ++links;
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        if (!client->conn.closing) ++clients;
    family(text, format, FAMILY_GAUGE, "qel_links", nullptr, "Links between a client and a server.",
           {{"", links}});
    family(text, format, FAMILY_GAUGE, "qel_clients", nullptr,
           "Clients not linked yet, the supervisors among them.", {{"", clients}});
    family(text, format, FAMILY_GAUGE, "qel_proxy_headers_awaited", nullptr,
           "Connections from a trusted balancer whose PROXY header is not whole yet.",
           {{"", static_cast<uint64_t>(headers_awaited())}});
}

static void connections_counted(Text* text, MetricsFormat format) {
    family(text, format, FAMILY_COUNTER, "qel_connections_accepted", nullptr,
           "Connections accepted on the client ports.",
           {{"listener=\"plain\"", counted(METRIC_ACCEPTED_PLAIN)},
            {"listener=\"tls\"", counted(METRIC_ACCEPTED_TLS)}});
    family(text, format, FAMILY_COUNTER, "qel_connections_refused", nullptr,
           "Connections closed at admission, by reason.",
           {{"reason=\"banned\"", counted(METRIC_REFUSED_BANNED)},
            {"reason=\"unregistered_cap\"", counted(METRIC_REFUSED_CROWDED)},
            {"reason=\"user_limit\"", counted(METRIC_REFUSED_USER_LIMIT)},
            {"reason=\"tls_handshake_bound\"", counted(METRIC_REFUSED_TLS_HANDSHAKES)},
            {"reason=\"proxy_header\"", counted(METRIC_REFUSED_PROXY_HEADER)},
            {"reason=\"no_memory\"", counted(METRIC_REFUSED_NO_MEMORY)}});
    // Each Series points into these labels, so both arrays stay in scope until family returns. The
    // longest label, for registration_overdue, takes 30 bytes with its terminator.
    char labels[CLOSE_REASON_COUNT][48];
    Series closed[CLOSE_REASON_COUNT];
    for (int reason = 0; reason < CLOSE_REASON_COUNT; ++reason) {
        // Names are matched to reasons by position alone. A CloseReason added at the end without a
        // name in CLOSE_NAMES would hand a null pointer to %s.
        snprintf(labels[reason], sizeof labels[reason], "reason=\"%s\"", CLOSE_NAMES[reason]);
        // The close counters follow the 17 named ones, so reason 0 is read from index 17.
        closed[reason] = {labels[reason], metric_counters[METRIC_CLOSED_FIRST + reason]};
    }
    family(text, format, FAMILY_COUNTER, "qel_connections_closed", nullptr,
           "Connections closed after admission, by reason.", closed, CLOSE_REASON_COUNT);
    family(text, format, FAMILY_COUNTER, "qel_relayed_bytes", "bytes",
           "Bytes relayed over links, each way.",
           {{"direction=\"to_server\"", counted(METRIC_BYTES_TO_SERVER)},
            {"direction=\"to_client\"", counted(METRIC_BYTES_TO_CLIENT)}});
}

// "ipv4/32", "ipv6/48" and the like: each width a full table degrades to.
static void address_records(Text* text, MetricsFormat format, const AddressCensus* census) {
    // Two address families times the widths, plus the overflow row: with 3 widths, ipv4 would fill
    // rows 0 to 2, ipv6 rows 3 to 5, and overflow row 6.
    constexpr int ROWS = 2 * TABLE_WIDTHS + 1;
    char labels[ROWS][32];
    Series series[ROWS];
    int count = 0;
    // The loop variable hides the function family, which can therefore be called only after the
    // loop.
    for (int family = 0; family < 2; ++family)
        for (int width = 0; width < TABLE_WIDTHS; ++width, ++count) {
            snprintf(labels[count], sizeof labels[count], "prefix=\"%s/%i\"",
                     family == 0 ? "ipv4" : "ipv6", census->bits[family][width]);
            series[count] = {labels[count], census->records[family][width]};
        }
    series[count++] = {"prefix=\"overflow\"", census->overflow};
    family(text, format, FAMILY_GAUGE, "qel_address_records", nullptr,
           "Records of the failed-login table, by what each counts.", series,
           static_cast<size_t>(count));
}

static void logins(Text* text, MetricsFormat format) {
    family(text, format, FAMILY_COUNTER, "qel_failed_logins", nullptr, "Wrong passwords given.",
           {{"command=\"PASS\"", counted(METRIC_FAILED_PASS)},
            {"command=\"MAIN\"", counted(METRIC_FAILED_MAIN)}});
    family(text, format, FAMILY_COUNTER, "qel_bans", nullptr, "Bans made after failed passwords.",
           {{"", counted(METRIC_BANS)}});
    // One census serves both the bans and the records below, so the two come from the same reading
    // of the table.
    AddressCensus census = address_census();
    family(text, format, FAMILY_GAUGE, "qel_bans_in_force", nullptr,
           "Addresses refused now after failed passwords.", {{"", census.bans}});
    address_records(text, format, &census);
    family(text, format, FAMILY_GAUGE, "qel_password_checks_waiting", nullptr,
           "Hashed password checks waiting for the checking thread.",
           {{"", static_cast<uint64_t>(password_checks_waiting())}});
}

static void handshakes(Text* text, MetricsFormat format) {
    family(text, format, FAMILY_GAUGE, "qel_tls_handshakes_in_flight", nullptr,
           "TLS handshakes with clients of the TLS port under way.",
           {{"", static_cast<uint64_t>(handshakes_in_flight())}});
    family(text, format, FAMILY_COUNTER, "qel_tls_handshakes", nullptr,
           "TLS handshakes with clients of the TLS port, by outcome.",
           {{"outcome=\"done\"", counted(METRIC_TLS_HANDSHAKES_DONE)},
            {"outcome=\"failed\"", counted(METRIC_TLS_HANDSHAKES_FAILED)}});
}

static void pacing(Text* text, MetricsFormat format) {
    family(text, format, FAMILY_GAUGE, "qel_paced_connects_waiting", nullptr,
           "Connects waiting for their pair's pace (R line).",
           {{"", static_cast<uint64_t>(pace_connects_waiting())}});
    family(text, format, FAMILY_GAUGE, "qel_pairs_cooling", nullptr,
           "Pairs of local and server address cooling down after a server's refusal.",
           {{"", static_cast<uint64_t>(pace_pairs_cooling())}});
}

static void upgrades(Text* text, MetricsFormat format) {
    family(text, format, FAMILY_COUNTER, "qel_upgrades", nullptr,
           "Upgrades in place (SIGUSR2), by outcome.",
           {{"outcome=\"done\"", counted(METRIC_UPGRADES_DONE)},
            {"outcome=\"refused\"", counted(METRIC_UPGRADES_REFUSED)}});
}

size_t metrics_exposition(MetricsFormat format, char* at, size_t capacity) {
    // A capacity of 0 starts out full, since not even a terminator would fit.
    Text text = {at, capacity, 0, capacity == 0};
    build_info(&text, format);
    connections_now(&text, format);
    connections_counted(&text, format);
    logins(&text, format);
    handshakes(&text, format);
    pacing(&text, format);
    upgrades(&text, format);
    // OpenMetrics requires this as the last line: a reader that does not find it knows the text
    // was cut. New sections go above it.
    if (format == METRICS_OPENMETRICS) say(&text, "# EOF\n");
    // On 0 the buffer may still hold the start of a text, which is not to be used.
    return text.full ? 0 : text.length;
}

// The counters in their order; a reader knows those it has, one of a newer image's
// more are dropped.
struct CarriedMetrics {
    int64_t started_at;
    // A count is known only by its index, so reordering the enum or inserting into it would credit
    // carried counts to the wrong metric.
    uint64_t counters[METRIC_COUNTERS];
};

// The tags 1 and 2 name the fields in the written bytes, so a tag has to keep its meaning from one
// image to the next.
constexpr FieldRow<CarriedMetrics> metrics_fields[] = {
    field<&CarriedMetrics::started_at>(1),
    {2,
     [](FieldBytes* out, uint16_t tag, const CarriedMetrics* carried) {
         field_put(out, tag, carried->counters, sizeof carried->counters);
     },
     [](FieldIn field, CarriedMetrics* carried) {
         // Only whole 8-byte counters are accepted. For a reader with 31 counters, 232 bytes fill
         // the first 29 and leave the last two at the zero they began with; of 264 bytes the first
         // 248 are copied.
         if (field.length % sizeof(uint64_t) != 0) return false;
         memcpy(carried->counters, field.at,
                field.length < sizeof carried->counters ? field.length : sizeof carried->counters);
         return true;
     }},
};
static_assert(fields_valid(metrics_fields));

void handover_write_metrics(HandoverWriter* writer) {
    CarriedMetrics carried = {metrics_started_at, {}};
    // A copy is written and the live counters are not cleared, so this process can go on counting
    // from them.
    memcpy(carried.counters, metric_counters, sizeof carried.counters);
    handover_begin(writer, HANDOVER_METRICS, {});
    fields_write(&writer->bytes, metrics_fields, &carried);
    handover_end(writer);
}

bool handover_read_metrics(FieldIn payload, bool keep) {
    CarriedMetrics carried = {metrics_started_at, {}};
    // A start in seconds of the wall clock, as this machine could have written it.
    if (!fields_read(payload, metrics_fields, &carried) ||
        !handover_span_seconds(carried.started_at))
        return false;
    // Without keep the payload is only checked: a caller learns whether it can be read, and
    // nothing changes.
    if (!keep) return true;
    // Added, not assigned, so what this process has counted already is kept: 5 here and 100
    // carried make 105. For the same reason, keeping one payload twice would count it twice.
    for (int i = 0; i < METRIC_COUNTERS; ++i)
        metric_counters[i] += carried.counters[i];
    metrics_started_at = carried.started_at;
    return true;
}

// The start moves to now together with the zeroed counters, so the totals again match the time
// they are said to cover.
void metrics_reset() {
    memset(metric_counters, 0, sizeof metric_counters);
    metrics_started_at = static_cast<int64_t>(time(nullptr));
}
