// SPDX-License-Identifier: MIT
#include "startup/config_reader.h"
#include "util/bounded.h"
#include "util/tokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the bounded text helpers at the edges of their limits: formatting, copying and
// appending within a capacity, cutting a text into tokens, and reading a 32-bit number. The
// capacity tests prefill a buffer with 'x', so a byte written beyond the limit, or left unwritten
// inside it, shows up in the comparison. The token tests go through split(), which gives
// split_tokens a writable copy of its own and turns the pointers it stores into strings that can
// be compared with a list.
std::string repeated(char c, size_t count) { return std::string(count, c); }

struct FormatCase {
    size_t capacity;
    const char* word;
    int number;
    const char* expected;
    // The count of characters kept, without the terminator, and not the length the full text would
    // have had: "abc-7" in a capacity of 5 stores 4.
    int stored;
};

} // namespace

TEST(FormatBounded, StoresAtMostCapacityLessOneAndCountsWhatItStored) {
    const FormatCase cases[] = {
        {32, "abc", 7, "abc-7", 5}, {6, "abc", 7, "abc-7", 5}, {5, "abc", 7, "abc-", 4},
        {4, "abc", 42, "abc", 3},   {2, "abc", 7, "a", 1},     {1, "abc", 7, "", 0},
        {32, "", -12, "--12", 4},
    };
    for (const FormatCase& c : cases) {
        // Larger than the biggest capacity in the table, 32, so that text[c.capacity] below is
        // still inside the array.
        char text[64];
        memset(text, 'x', sizeof text);
        // With capacity 4, "abc" and 42, the full text "abc-42" needs six characters; three fit
        // beside the terminator, so "abc" and 3 come back.
        int stored = format_bounded(text, c.capacity, "%s-%i", c.word, c.number);
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " word " << c.word);
        EXPECT_EQ(stored, c.stored);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(text[c.capacity], 'x') << "wrote past the capacity";
    }
}

TEST(FormatBounded, ZeroCapacityTouchesNothing) {
    char text[4] = {'x', 'x', 'x', 'x'};
    // With no capacity there is no room even for a terminator, so the first byte has to stay as it
    // was.
    EXPECT_EQ(format_bounded(text, 0, "%s", "abc"), 0);
    EXPECT_EQ(text[0], 'x');
}

TEST(FormatBounded, FillsALogBufferToExactly1023Characters) {
    static char buffer[1024];
    std::string long_text = repeated('m', 2000);
    // 2000 characters are cut to 1023, and the last of the 1024 bytes holds the terminator that
    // strlen stops at.
    EXPECT_EQ(format_bounded(buffer, sizeof buffer, "%s", long_text.c_str()), 1023);
    EXPECT_EQ(strlen(buffer), 1023u);
}

TEST(CopyBounded, CutsAtCapacityLessOneAndZeroFillsTheRest) {
    struct Case {
        size_t source_length;
        size_t kept;
    };
    // Lengths 254, 255 and 256 straddle the limit: 255 characters fit whole beside the terminator,
    // and from 256 on the text is cut.
    const Case cases[] = {{0, 0}, {3, 3}, {254, 254}, {255, 255}, {256, 255}, {300, 255}};
    for (const Case& c : cases) {
        // One byte more than the capacity passed to copy_bounded; that last byte is the guard
        // checked at the end.
        char field[CONFIG_TEXT_SIZE + 1];
        memset(field, 'x', sizeof field);
        std::string source = repeated('s', c.source_length);
        copy_bounded(field, source.c_str(), CONFIG_TEXT_SIZE);
        SCOPED_TRACE(testing::Message() << "source of " << c.source_length);
        EXPECT_EQ(std::string(field), repeated('s', c.kept));
        // Starts at the terminator and runs to the end of the field: the padding is part of the
        // contract, as with strncpy, so writing a single terminator would fail here.
        for (size_t i = c.kept; i < CONFIG_TEXT_SIZE; ++i)
            ASSERT_EQ(field[i], '\0') << "byte " << i << " not zero-filled";
        EXPECT_EQ(field[CONFIG_TEXT_SIZE], 'x') << "wrote past the field";
    }
}

TEST(CopyBounded, OverwritesALongerEarlierValueCompletely) {
    char field[16];
    // Fifteen characters and a terminator fill the field exactly, so old text would remain from
    // index 4 on if the second copy stopped after its own terminator.
    copy_bounded(field, "a-long-old-text", sizeof field);
    copy_bounded(field, "new", sizeof field);
    EXPECT_STREQ(field, "new");
    for (size_t i = 3; i < sizeof field; ++i)
        EXPECT_EQ(field[i], '\0');
}

TEST(CopyBounded, CapacityOneGivesAnEmptyTextAndZeroTouchesNothing) {
    char field[2] = {'x', 'x'};
    copy_bounded(field, "abc", 1);
    EXPECT_EQ(field[0], '\0');
    EXPECT_EQ(field[1], 'x');
    // The first call put a terminator here; restoring the 'x' makes a write by the zero-capacity
    // call visible.
    field[0] = 'x';
    copy_bounded(field, "abc", 0);
    EXPECT_EQ(field[0], 'x');
}

TEST(AppendBounded, NeverLetsTheWholeExceedCapacityLessOne) {
    struct Case {
        const char* start;
        const char* source;
        // The size of the whole destination, not the room left as strncat counts it: "abc" plus
        // "defgh" in 6 keeps five characters, "abcde".
        size_t capacity;
        const char* expected;
    };
    const Case cases[] = {
        {"abc", "def", 16, "abcdef"}, {"abc", "defgh", 6, "abcde"}, {"abcde", "xyz", 6, "abcde"},
        {"", "xyz", 3, "xy"},         {"abc", "", 16, "abc"},       {"", "", 1, ""},
    };
    for (const Case& c : cases) {
        char text[32];
        memset(text, 'x', sizeof text);
        strcpy(text, c.start);
        append_bounded(text, c.source, c.capacity);
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.source << " in " << c.capacity);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(text[c.capacity], 'x') << "wrote past the capacity";
    }
}

TEST(AppendBounded, StopsAtTheCapacityEvenWhenTheDestinationIsUnterminated) {
    char text[8];
    memset(text, 'x', sizeof text);
    // No terminator lies within the eight bytes, so the search for the end must stop at the
    // capacity. The last byte then becomes the terminator and seven 'x' remain.
    append_bounded(text, "abc", sizeof text);
    EXPECT_EQ(text[7], '\0');
    EXPECT_EQ(std::string(text), "xxxxxxx");
}

namespace {

struct SplitCase {
    const char* name;
    std::string text;
    const char* separators;
    int max_tokens;
    std::vector<std::string> expected;
};

std::vector<std::string> split(const SplitCase& c) {
    // split_tokens writes terminators into the text it cuts, so it gets a copy and the case stays
    // unchanged for the comparison.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    // One null slot beyond max_tokens acts as a guard. It also gives the zero-maximum case an
    // array with an element in it.
    std::vector<char*> tokens(static_cast<size_t>(c.max_tokens) + 1, nullptr);
    int count = split_tokens(text.data(), c.separators, tokens.data(), c.max_tokens);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        result.emplace_back(tokens[static_cast<size_t>(i)]);
    // A filled guard slot adds an extra entry, which makes the comparison with the expected list
    // fail.
    if (tokens[static_cast<size_t>(c.max_tokens)] != nullptr) result.emplace_back("<overrun>");
    return result;
}

std::string numbered_tokens(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "t" + std::to_string(i) + " ";
    return text;
}

std::vector<std::string> numbered_list(int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.push_back("t" + std::to_string(i));
    return list;
}

// Space, colon, comma and both line-ending characters separate; a tab does not, so "D\t6667\t10"
// stays one token.
const char CONFIG_SET[] = ": \n\r,";

} // namespace

TEST(SplitTokens, CutsAtSeparatorsAndNeverGivesAnEmptyToken) {
    const SplitCase cases[] = {
        {"plain", "D 6667 10", CONFIG_SET, 101, {"D", "6667", "10"}},
        {"leading and runs", ":: D,,6667 :\r\n10\r\n", CONFIG_SET, 101, {"D", "6667", "10"}},
        {"tab is not a separator", "D\t6667\t10\n", CONFIG_SET, 101, {"D\t6667\t10"}},
        {"empty", "", CONFIG_SET, 101, {}},
        {"separators only", " ,:\r\n", CONFIG_SET, 101, {}},
        {"high bytes kept", "\xe9\xff x", CONFIG_SET, 101, {"\xe9\xff", "x"}},
        {"max cuts the rest", "a b c d", CONFIG_SET, 2, {"a", "b"}},
        {"exactly the limit", numbered_tokens(101), CONFIG_SET, 101, numbered_list(101)},
        {"past the limit", numbered_tokens(150), CONFIG_SET, CONFIG_MAX_TOKENS, numbered_list(101)},
        {"zero max", "a b", CONFIG_SET, 0, {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c), c.expected);
    }
}

TEST(SplitTokens, TerminatesTheLastKeptTokenInPlace) {
    char text[] = "a b c";
    char* tokens[2];
    // Only two slots exist, so the limit of 2 must hold. The second token has to read "b" and not
    // "b c", which needs the separator after it overwritten although no third token is stored.
    ASSERT_EQ(split_tokens(text, " ", tokens, 2), 2);
    EXPECT_STREQ(tokens[1], "b");
    // Tokens point into the caller's buffer, so that buffer has to outlive them.
    EXPECT_EQ(tokens[0], text);
}

TEST(ReadNumber, ANumberBeyond32BitsIsTooLargeInsteadOfWrapping) {
    struct Case {
        const char* text;
        NumberReading reading;
        int32_t value; // 0 unless read
    };
    // Accepted values run from -2147483648 to 4294967295. Those above INT32_MAX keep their 32 bits
    // and read as negative, so 4294967295 gives -1, while 4294967296 is refused.
    const Case cases[] = {
        {"6667", NUMBER_READ, 6667},
        {" +15x", NUMBER_READ, 15},
        {"-5", NUMBER_READ, -5},
        {"000000000000000000000000000000000000000000123", NUMBER_READ, 123},
        {"4294967295", NUMBER_READ, -1},
        {"-2147483648", NUMBER_READ, INT32_MIN},
        {"4294967296", NUMBER_TOO_LARGE, 0},
        {"4294973963", NUMBER_TOO_LARGE, 0}, // 2^32 + 6667: wrapped, a real port
        {"-2147483649", NUMBER_TOO_LARGE, 0},
        {"-4294960629", NUMBER_TOO_LARGE, 0}, // wrapped, the negative is 6667
        {"12345678901234567890123", NUMBER_TOO_LARGE, 0},
        {"abc", NUMBER_NO_DIGITS, 0},
        {"", NUMBER_NO_DIGITS, 0},
        {"-", NUMBER_NO_DIGITS, 0},
        {"a12", NUMBER_NO_DIGITS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects 77, so a failed reading that left the output untouched would be caught:
        // it must store 0.
        int32_t value = 77;
        EXPECT_EQ(read_number(c.text, &value), c.reading);
        EXPECT_EQ(value, c.value);
        // The variant without a status gives the same values, so its 0 can mean a real zero, no
        // digits or a number too large.
        EXPECT_EQ(parse_number_unwrapped(c.text), c.value);
    }
}
