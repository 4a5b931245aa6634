// SPDX-License-Identifier: MIT
// A record written out as tagged fields, and read back: each record kind has one
// table of rows, a tag and how that field is written and read, and the writer and
// the reader both walk it. A field is its tag (u16), its length (u32) and its bytes,
// in the machine's own byte order. A reader skips a tag it does not know, and a
// field the bytes lack keeps what the record held before the read (zero for a
// record just made), so that fields can be added and dropped without a new format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

using FieldBytes = std::vector<unsigned char>;

// A field's bytes as read, left where they are; also a block of fields.
struct FieldIn {
    const unsigned char* at;
    size_t length;
};

void field_put(FieldBytes* out, uint16_t tag, const void* bytes, size_t length);
// A field whose bytes are fields themselves: open gives the place its length goes.
size_t field_open(FieldBytes* out, uint16_t tag);
void field_close(FieldBytes* out, size_t opened);

enum FieldNext { FIELD_GOT, FIELD_DONE, FIELD_CUT };
// The next field of a block; the block moves past it.
FieldNext field_next(FieldIn* block, uint16_t* tag, FieldIn* field);

template <class Record> struct FieldRow {
    uint16_t tag;
    // May write nothing: the field is then absent, as a record of old.
    void (*put)(FieldBytes* out, uint16_t tag, const Record* record);
    // False when the field does not hold together: the record is refused.
    bool (*get)(FieldIn field, Record* record);
};

// Tags are unique within a table, and a table has at most 64 rows (read marks them):
// `static_assert(fields_valid(client_fields))`.
template <class Record, size_t N> constexpr bool fields_valid(const FieldRow<Record> (&table)[N]) {
    if (N > 64) return false;
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (table[i].tag == table[j].tag) return false;
    return true;
}

template <class Record, size_t N>
void fields_write(FieldBytes* out, const FieldRow<Record> (&table)[N], const Record* record) {
    for (const FieldRow<Record>& row : table)
        row.put(out, row.tag, record);
}

// False when the block is cut, a known field comes twice (what the first made
// would be lost) or a row refuses its field.
template <class Record, size_t N>
bool fields_read(FieldIn block, const FieldRow<Record> (&table)[N], Record* record) {
    static_assert(N <= 64);
    uint64_t seen = 0;
    uint16_t tag;
    FieldIn field;
    FieldNext next;
    while ((next = field_next(&block, &tag, &field)) == FIELD_GOT) {
        for (size_t i = 0; i < N; ++i) {
            if (table[i].tag != tag) continue;
            if ((seen & (uint64_t{1} << i)) != 0 || !table[i].get(field, record)) return false;
            seen |= uint64_t{1} << i;
            break;
        }
    }
    return next == FIELD_DONE;
}

// --- plain fields: numbers, enums, flags, text and byte arrays ---

template <class T>
concept FieldNumber = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// A number: its bytes. Text (a char array): up to its end, without the NUL. Bytes
// (an unsigned char array): all of them.
template <FieldNumber T> void field_put_value(FieldBytes* out, uint16_t tag, const T& value) {
    field_put(out, tag, &value, sizeof value);
}
template <size_t N> void field_put_value(FieldBytes* out, uint16_t tag, const char (&text)[N]) {
    field_put(out, tag, text, strnlen(text, N - 1));
}
template <size_t N>
void field_put_value(FieldBytes* out, uint16_t tag, const unsigned char (&bytes)[N]) {
    field_put(out, tag, bytes, N);
}

// A number of another width is not the field this reader knows.
template <FieldNumber T> bool field_get_value(FieldIn field, T* value) {
    if (field.length != sizeof *value) return false;
    if constexpr (std::is_same_v<T, bool>) {
        *value = field.at[0] != 0; // any other byte would be no bool at all
    } else {
        memcpy(value, field.at, sizeof *value);
    }
    return true;
}
template <size_t N> bool field_get_value(FieldIn field, char (*text)[N]) {
    if (field.length >= N) return false;
    memcpy(*text, field.at, field.length);
    (*text)[field.length] = '\0';
    return true;
}
template <size_t N> bool field_get_value(FieldIn field, unsigned char (*bytes)[N]) {
    if (field.length != N) return false;
    memcpy(*bytes, field.at, N);
    return true;
}

template <class T> struct FieldMember;
template <class R, class T> struct FieldMember<T R::*> {
    using Record = R;
    using Type = T;
};
template <auto Member> using FieldRecordOf = typename FieldMember<decltype(Member)>::Record;

template <auto Member>
void field_put_member(FieldBytes* out, uint16_t tag, const FieldRecordOf<Member>* record) {
    field_put_value(out, tag, record->*Member);
}
template <auto Member> bool field_get_member(FieldIn field, FieldRecordOf<Member>* record) {
    return field_get_value(field, &(record->*Member));
}

// The row of a plain member: `field<&Listener::port>(3)`.
template <auto Member> constexpr FieldRow<FieldRecordOf<Member>> field(uint16_t tag) {
    return {tag, field_put_member<Member>, field_get_member<Member>};
}

// The row of a plain member of a record the table's record points at:
// `field_via<&Carried::client, &ClientConn::flags>(5)`.
template <auto Via, auto Member>
void field_put_via(FieldBytes* out, uint16_t tag, const FieldRecordOf<Via>* record) {
    field_put_value(out, tag, (record->*Via)->*Member);
}
template <auto Via, auto Member> bool field_get_via(FieldIn field, FieldRecordOf<Via>* record) {
    return field_get_value(field, &((record->*Via)->*Member));
}
template <auto Via, auto Member> constexpr FieldRow<FieldRecordOf<Via>> field_via(uint16_t tag) {
    return {tag, field_put_via<Via, Member>, field_get_via<Via, Member>};
}
