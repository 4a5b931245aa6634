// SPDX-License-Identifier: MIT
#include "core/handover_record.h"

#include "core/timers.h"

#include <cstring>

// Frames records in the writer's byte buffer and codes the fields that several kinds of record
// share. handover_begin appends the head and a zero payload length, the caller appends fields to
// the same buffer, and handover_end fills in the real length. Only one record can be open at a
// time, since the writer keeps a single offset for it. Numbers go out as they lie in memory.
void handover_put_raw(HandoverWriter* writer, const void* bytes, size_t length) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    writer->bytes.insert(writer->bytes.end(), from, from + length);
}

void handover_begin(HandoverWriter* writer, HandoverKind kind, std::initializer_list<int> sockets) {
    uint16_t code = kind;
    handover_put_raw(writer, &code, sizeof code);
    // Negative sockets are left out of the count and of the list, so both loops must skip alike:
    // {7, -1} gives a count of 1 and then the 7.
    unsigned char count = 0;
    for (int socket : sockets)
        if (socket >= 0) ++count;
    handover_put_raw(writer, &count, 1);
    for (int socket : sockets) {
        if (socket < 0) continue;
        int32_t number = socket;
        handover_put_raw(writer, &number, sizeof number);
        writer->descriptors.push_back(socket);
    }
    // Kept as an offset, not a pointer, because the buffer may move as it grows.
    writer->record_start = writer->bytes.size();
    uint32_t length = 0;
    handover_put_raw(writer, &length, sizeof length);
}

void handover_end(HandoverWriter* writer) {
    // The 4 is the length field itself. In a buffer that starts with a record of one descriptor,
    // that field is at 2 + 1 + 4 = 7, so 31 bytes in all leave 31 - 7 - 4 = 20 of payload.
    auto length = static_cast<uint32_t>(writer->bytes.size() - writer->record_start - 4);
    memcpy(writer->bytes.data() + writer->record_start, &length, sizeof length);
}

// --- fields that are more than a plain member ---

void put_time_left(FieldBytes* out, uint16_t tag, const Timer* timer) {
    if (timer->slot < 0) return;
    // An overdue timer is written as 0, since get_time_left refuses a negative span.
    int64_t left = timer->due - clock_now_ms();
    field_put_value(out, tag, left < 0 ? int64_t{0} : left);
}

bool get_time_left(FieldIn field, int64_t* left) {
    return field_get_value(field, left) && handover_span(*left);
}

void put_address(FieldBytes* out, uint16_t tag, const NetAddress* address) {
    size_t opened = field_open(out, tag);
    out->insert(out->end(), reinterpret_cast<const unsigned char*>(&address->family),
                reinterpret_cast<const unsigned char*>(&address->family + 1));
    out->insert(out->end(), address->bytes, address->bytes + sizeof address->bytes);
    field_close(out, opened);
}

bool get_address(FieldIn field, NetAddress* address) {
    // The exact length is required before copying, so neither memcpy can read past the field.
    if (field.length != sizeof address->family + sizeof address->bytes) return false;
    memcpy(&address->family, field.at, sizeof address->family);
    memcpy(address->bytes, field.at + sizeof address->family, sizeof address->bytes);
    return true;
}

// --- what a command in flight asked for ---

constexpr FieldRow<PendingCommand> command_fields[] = {
    field<&PendingCommand::text>(1),         field<&PendingCommand::password>(2),
    field<&PendingCommand::has_password>(3), field<&PendingCommand::tls>(4),
    field<&PendingCommand::port>(5),
};
static_assert(fields_valid(command_fields));

void put_command_block(FieldBytes* out, uint16_t tag, const PendingCommand* command) {
    put_nested(out, tag, command_fields, command);
}

bool get_command_block(FieldIn field, PendingCommand* command) {
    return fields_read(field, command_fields, command);
}
