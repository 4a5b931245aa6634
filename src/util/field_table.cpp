// SPDX-License-Identifier: MIT
#include "util/field_table.h"

// Writes tagged fields onto a growing byte vector and walks them back one at a time. A field
// starts with its tag and a zero length that is filled in once its bytes are appended, so a field
// can hold others whose size is not known beforehand. Reading hands out views into the caller's
// bytes, which must outlive them.
static void put_raw(FieldBytes* out, const void* bytes, size_t length) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    out->insert(out->end(), from, from + length);
}

size_t field_open(FieldBytes* out, uint16_t tag) {
    put_raw(out, &tag, sizeof tag);
    size_t opened = out->size();
    uint32_t length = 0;
    put_raw(out, &length, sizeof length);
    return opened;
}

void field_close(FieldBytes* out, size_t opened) {
    // The place is an offset, since the vector may move as it grows. With opened 2 and 11 bytes in
    // out, the length is 11 - 2 - 4 = 5.
    auto length = static_cast<uint32_t>(out->size() - opened - sizeof(uint32_t));
    memcpy(out->data() + opened, &length, sizeof length);
}

void field_put(FieldBytes* out, uint16_t tag, const void* bytes, size_t length) {
    size_t opened = field_open(out, tag);
    put_raw(out, bytes, length);
    field_close(out, opened);
}

FieldNext field_next(FieldIn* block, uint16_t* tag, FieldIn* field) {
    if (block->length == 0) return FIELD_DONE;
    uint32_t length;
    if (block->length < sizeof *tag + sizeof length) return FIELD_CUT;
    memcpy(tag, block->at, sizeof *tag);
    memcpy(&length, block->at + sizeof *tag, sizeof length);
    size_t head = sizeof *tag + sizeof length;
    // The head is known to be present, so the subtraction cannot wrap, however large the length
    // read.
    if (block->length - head < length) return FIELD_CUT;
    *field = {block->at + head, length};
    block->at += head + length;
    block->length -= head + length;
    return FIELD_GOT;
}
