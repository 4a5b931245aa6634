// SPDX-License-Identifier: MIT
#include "util/readable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Made {
    std::string text;
    int consumed;
};

Made readable(const std::string& text, int capacity) {
    std::string out(static_cast<size_t>(capacity) + 1, '#');
    int written = -1;
    int consumed =
        make_readable(text.data(), static_cast<int>(text.size()), out.data(), capacity, &written);
    EXPECT_EQ(out[static_cast<size_t>(written)], '\0');
    return {out.substr(0, static_cast<size_t>(written)), consumed};
}

} // namespace

// A short buffer ends before the first escape or character that would not fit
// whole, and says how much of the text it took, so a caller can go on from there
// or show a clean cut.
TEST(ReadableText, ShortRoomNeverCutsAnEscapeOrACharacter) {
    struct Case {
        const char* name;
        std::string text;
        int capacity;
        std::string written;
        int consumed;
    };
    const Case cases[] = {
        {"all fits", "ab\\c", 6, "ab\\\\c", 4},
        {"backslash pair not split", "ab\\c", 4, "ab", 2},
        {"hex escape not split", "a\x01", 5, "a", 1},
        {"hex escape just fits", "a\x01", 6, "a\\x01", 2},
        {"code point escape not split", "a\xc2\x85", 9, "a", 1},
        {"code point escape just fits", "a\xc2\x85", 10, "a\\u{0085}", 3},
        {"character not split", "a\xf0\x9f\x98\x80", 5, "a", 1},
        {"room for the terminator only", "abc", 1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made made = readable(c.text, c.capacity);
        EXPECT_EQ(made.text, c.written);
        EXPECT_EQ(made.consumed, c.consumed);
    }
}

// Text with a NUL in it (a notice built from a length, not a C string) shows it
// as an escape rather than ending there.
TEST(ReadableText, ANulByteIsEscapedNotAnEnd) {
    Made made = readable(std::string("a\0b", 3), 32);
    EXPECT_EQ(made.text, "a\\x00b");
    EXPECT_EQ(made.consumed, 3);
}
