// SPDX-License-Identifier: MIT
// The state an upgrade hands to the new image: written into a buffer before the
// exec, read back by the new image at start. Each record kind has one table of
// fields (util/field_table.h) that its writer and reader both walk. The layout is
// in docs/architecture.md.
#pragma once
#include "core/handover_record.h"
#include "core/lists.h"
#include "settings/config.h"
#include "util/field_table.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// Raised only when a reader of the old format could not make sense of the new one;
// a new field needs no new number.
constexpr uint32_t HANDOVER_FORMAT = 3;
// The oldest format this binary reads: formats 1 and 2 had no tags on their fields.
constexpr uint32_t HANDOVER_OLDEST_FORMAT = 3;
// A handover larger than this is refused before the exec.
constexpr size_t HANDOVER_MAX_BYTES = 256u << 20;

// What the old image tells the new one besides its records.
struct HandoverHeader {
    char version[64];    // the old image's
    uint32_t tls_closed; // TLS connections it closed before the exec
    uint32_t daemon_port;
    uint32_t tls_port;
    char listen_address[sizeof ProxyConfig::listen_address];
    char tls_cert_file[sizeof ProxyConfig::tls_cert_file];
    char tls_key_file[sizeof ProxyConfig::tls_key_file];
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
// The whole handover from its descriptor (a memfd), at most HANDOVER_MAX_BYTES.
bool handover_load(int descriptor, FieldBytes* bytes);

// The descriptors the new image was given: a record may take only these, each once.
// A descriptor a record names but that was not given is left alone, never closed.
struct HandoverGiven {
    const int* descriptors; // nullptr: any descriptor a record names
    int count;
};
// Restores every record into the loop; what cannot be restored is closed and logged.
void handover_restore(const unsigned char* bytes, size_t length, HandoverGiven given,
                      HandoverOutcome* outcome);
// Reads the handover in state_fd with the reader take-over uses and checks every
// descriptor a record names against the given ones, keeping nothing and touching
// no socket (so what take-over finds by asking a socket itself, its kind and peer,
// is not checked). True when take-over would restore every record; otherwise
// reason says what would not be, in at most capacity bytes.
bool handover_check(int state_fd, const int* given_fds, int count, char* reason, size_t capacity);
// The same over bytes already read.
bool handover_check_bytes(const unsigned char* bytes, size_t length, HandoverGiven given,
                          char* reason, size_t capacity);
