// SPDX-License-Identifier: MIT
// How a record of the handover is framed, and the fields more than one kind of
// record carries: what a module needs to write and read its own records, without
// the writing and restoring of the whole state.
#pragma once
#include "core/lists.h"
#include "util/field_table.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

enum HandoverKind : uint16_t {
    HANDOVER_LISTENER = 1,
    HANDOVER_ADDRESS = 2, // a failed-login table entry
    HANDOVER_CLIENT = 3,
    HANDOVER_LINK = 4,
    HANDOVER_HEADER_WAIT = 5, // a balancer's connection still waiting for its header
    HANDOVER_PACE = 6,        // a pair of local and server address: its sends, queue and cool-down
    HANDOVER_METRICS = 7,     // the counters and the start time
    HANDOVER_IDENT = 8,       // what an ident query is told of a connection to a server
};

// A record: kind (2 bytes), descriptor count (1), the descriptors (4 each), payload
// length (4), payload. The descriptors stand outside the payload, so that a reader
// that does not know the kind can still close them.
constexpr int MAX_RECORD_SOCKETS = 4;

struct HandoverWriter {
    FieldBytes bytes;
    size_t record_start;          // where the open record's payload length goes
    std::vector<int> descriptors; // every descriptor handed over, in record order
};

// A record's payload is its table's fields, between these two.
void handover_begin(HandoverWriter* writer, HandoverKind kind, std::initializer_list<int> sockets);
void handover_end(HandoverWriter* writer);
// Bytes as they are, outside any record.
void handover_put_raw(HandoverWriter* writer, const void* bytes, size_t length);

// A span of time a record carries (an age, a time left) that a reader takes: longer
// would be no moment of this machine's, and would overflow the sums made of it.
constexpr int64_t HANDOVER_LONGEST_MS = int64_t{1} << 44; // some 550 years
inline bool handover_span(int64_t ms) { return ms >= 0 && ms <= HANDOVER_LONGEST_MS; }
inline bool handover_span_seconds(int64_t s) { return s >= 0 && s <= HANDOVER_LONGEST_MS / 1000; }

// Fields more than one member, for any record's table: a timer's time left (a
// timer not armed writes nothing; the reader's default is -1), and an address.
void put_time_left(FieldBytes* out, uint16_t tag, const Timer* timer);
bool get_time_left(FieldIn field, int64_t* left);
void put_address(FieldBytes* out, uint16_t tag, const NetAddress* address);
bool get_address(FieldIn field, NetAddress* address);
// What a command in flight asked for, as a block of its own fields.
void put_command_block(FieldBytes* out, uint16_t tag, const PendingCommand* command);
bool get_command_block(FieldIn field, PendingCommand* command);

// A record of the table as one field of its own.
template <class Record, size_t N>
void put_nested(FieldBytes* out, uint16_t tag, const FieldRow<Record> (&table)[N],
                const Record* record) {
    size_t opened = field_open(out, tag);
    fields_write(out, table, record);
    field_close(out, opened);
}
