// SPDX-License-Identifier: MIT
// The state an upgrade hands to the new image: written into a buffer before the
// exec, read back by the new image at start. The layout is in docs/architecture.md.
#pragma once
#include "core/lists.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// Raised only when a reader of the old format could not make sense of the new one;
// a new field at the end of a record needs no new number. The oldest format this
// reader still reads: 2 moved the protocol's session to the end of a client.
constexpr uint32_t HANDOVER_FORMAT = 2;
constexpr uint32_t HANDOVER_OLDEST_FORMAT = 2;
// A handover larger than this is refused before the exec.
constexpr size_t HANDOVER_MAX_BYTES = 256u << 20;

enum HandoverKind : uint16_t {
    HANDOVER_LISTENER = 1,
    HANDOVER_ADDRESS = 2, // a failed-login table entry
    HANDOVER_CLIENT = 3,
    HANDOVER_LINK = 4,
    HANDOVER_HEADER_WAIT = 5, // a balancer's connection still waiting for its header
    HANDOVER_PACE = 6,        // a pair of local and server address: its sends, queue and cool-down
    HANDOVER_METRICS = 7,     // the counters and the start time
};

struct HandoverWriter {
    std::vector<unsigned char> bytes;
    size_t record_start;          // where the open record's payload length goes
    std::vector<int> descriptors; // every descriptor handed over, in record order
};

// A record's fields, read in order; a field past its end reads as zero or empty, so
// that a record of an older writer reads with defaults for what it lacks.
struct HandoverReader {
    const unsigned char* at;
    const unsigned char* end;
    bool short_read; // a field was cut: the record is not what its kind says
};

void handover_begin(HandoverWriter* writer, HandoverKind kind, std::initializer_list<int> sockets);
void handover_end(HandoverWriter* writer);
void put_u32(HandoverWriter* writer, uint32_t value);
void put_i64(HandoverWriter* writer, int64_t value);
void put_bytes(HandoverWriter* writer, const void* bytes, size_t length);
void put_text(HandoverWriter* writer, const char* text);
// Time left on a timer, -1 when it is not armed.
void put_time_left(HandoverWriter* writer, const Timer* timer);

uint32_t get_u32(HandoverReader* reader);
int64_t get_i64(HandoverReader* reader);
// Up to capacity bytes into out; the count the record held (more is skipped).
size_t get_bytes(HandoverReader* reader, void* out, size_t capacity);
void get_text(HandoverReader* reader, char* text, size_t capacity);

// What the old image tells the new one besides its records.
struct HandoverHeader {
    char version[64];    // the old image's
    uint32_t tls_closed; // TLS connections it closed before the exec
    uint32_t daemon_port;
    uint32_t tls_port;
    char listen_address[256];
    char tls_cert_file[256];
    char tls_key_file[256];
};

// Whether a connection can move: only plain sockets can.
bool handover_can_move(const Connection* connection);
// The header, the listeners, the failed-login table, every unlinked client and
// every link whose halves are plain, in list order.
void handover_write_state(HandoverWriter* writer, const HandoverHeader* header);

enum HandoverRead { HANDOVER_READ, HANDOVER_NOT_OURS, HANDOVER_OTHER_FORMAT };
struct HandoverOutcome {
    HandoverHeader header;
    unsigned links;
    unsigned clients;
    unsigned dropped; // records or descriptors that could not be restored: closed and logged
    int listener;     // NO_SOCKET when none was handed over
    int tls_listener;
};
// The header alone, before the config is read: the new image needs its ports.
HandoverRead handover_read_header(const unsigned char* bytes, size_t length,
                                  HandoverHeader* header);
// Restores every record into the loop; what cannot be restored is closed and logged.
void handover_restore(const unsigned char* bytes, size_t length, HandoverOutcome* outcome);
