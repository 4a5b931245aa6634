// SPDX-License-Identifier: MIT
// The filter on a negotiated link's server lines: sts never reaches the client,
// and every byte that is not an sts capability passes as it came, however the
// stream is cut into reads.
#include "protocol/protocol.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The filter run over the stream in reads of at most `read` bytes, each read no
// larger than what leaves room for what the filter keeps back, as the relay reads.
std::string filtered(const std::string& stream, size_t read, ServerLineFilter* filter) {
    std::string out;
    char buffer[RELAY_CHUNK];
    for (size_t at = 0; at < stream.size();) {
        size_t room = static_cast<size_t>(RELAY_CHUNK - server_filter_backlog(filter));
        size_t length = std::min({read, room, stream.size() - at});
        int written =
            filter_server_bytes(filter, stream.data() + at, static_cast<int>(length), buffer);
        EXPECT_LE(written, RELAY_CHUNK);
        out.append(buffer, static_cast<size_t>(written));
        at += length;
    }
    return out;
}

struct FilterCase {
    const char* name;
    std::string in;
    std::string out;
};
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

const std::string LONG_TAGS = "@a=" + std::string(700, 'x');

const FilterCase CASES[] = {
    {"NewWithStsAmongOthers",
     ":irc.test CAP joe NEW :away-notify sts=port=6697,duration=300 batch\r\n",
     ":irc.test CAP joe NEW :away-notify batch\r\n"},
    {"NewOnlyStsDroppedWhole", "@time=x :irc.test CAP joe NEW :sts=port=6697\r\n:s PING :a\r\n",
     ":s PING :a\r\n"},
    {"DraftStsToo", ":s CAP joe NEW :draft/sts=port=1 server-time\r\n",
     ":s CAP joe NEW :server-time\r\n"},
    {"StsFirstAndLast", ":s CAP joe NEW :sts=a x sts y sts=b\r\n", ":s CAP joe NEW :x y\r\n"},
    {"CommandInAnyCase", "cap joe new :sts=port=1 a\r\n:s Cap joe New :a sts\r\n",
     "cap joe new :a\r\n:s Cap joe New :a\r\n"},
    {"LsContinuation", ":s CAP * LS * :sts=port=1 a\r\n:s CAP * LS :b\r\n",
     ":s CAP * LS * :a\r\n:s CAP * LS :b\r\n"},
    {"LsContinuationOfStsDropped", ":s CAP * LS * :sts=port=1\r\n:s CAP * LS :b\r\n",
     ":s CAP * LS :b\r\n"},
    // The last line of an LS reply still ends the reply that a client may wait for.
    {"LastLsLineKeptEmpty", ":s CAP * LS :sts=port=1\r\n", ":s CAP * LS :\r\n"},
    // Only a lone * before the colon marks a continuation; with a value it is a word.
    {"StarWithAValueIsAWord", ":s CAP x LS *= sts=1\r\n", ":s CAP x LS *=\r\n"},
    {"WithoutColon", ":s CAP joe NEW sts=port=1\r\n:s CAP joe NEW a\r\n", ":s CAP joe NEW a\r\n"},
    {"LineFeedOnly", ":s CAP joe NEW :a sts\n", ":s CAP joe NEW :a\n"},
    // Names are case-sensitive: these are other capabilities.
    {"OtherNamesStay", ":s CAP joe NEW :STS=port=1 Sts draft/STS stsx sts-policy ssts\r\n",
     ":s CAP joe NEW :STS=port=1 Sts draft/STS stsx sts-policy ssts\r\n"},
    {"SpacingKeptWhenNothingGoes", ":s CAP joe  NEW  :a  b \r\n", ":s CAP joe  NEW  :a  b \r\n"},
    {"OtherSubcommandsStay",
     ":s CAP joe DEL :sts\r\n:s CAP joe ACK :sts\r\n:s CAP joe LIST :sts\r\n:s CAP joe NEWS "
     ":sts\r\n",
     ":s CAP joe DEL :sts\r\n:s CAP joe ACK :sts\r\n:s CAP joe LIST :sts\r\n:s CAP joe NEWS "
     ":sts\r\n"},
    {"OtherCommandsStay",
     ":s PRIVMSG #c :CAP joe NEW :sts=x\r\n:s CAPS joe NEW :sts\r\n:s NOTICE joe :sts\r\n",
     ":s PRIVMSG #c :CAP joe NEW :sts=x\r\n:s CAPS joe NEW :sts\r\n:s NOTICE joe :sts\r\n"},
    {"EveryByteValueElsewhere", std::string("\x00\x01\xff\x1b[0m :CAP\r\r\n\n\n", 14),
     std::string("\x00\x01\xff\x1b[0m :CAP\r\r\n\n\n", 14)},
    // A start too long to hold goes out: the list is still cleaned.
    {"LongTagsStillCleaned", LONG_TAGS + " :s CAP joe NEW :sts=port=1 a\r\n",
     LONG_TAGS + " :s CAP joe NEW :a\r\n"},
    {"LongTagsOnlyStsLeavesAnEmptyList", LONG_TAGS + " :s CAP joe NEW :sts=port=1\r\n",
     LONG_TAGS + " :s CAP joe NEW :\r\n"},
    {"LongLineOfOtherBytes", ":s PRIVMSG #c :" + std::string(5000, 'y') + "\r\n",
     ":s PRIVMSG #c :" + std::string(5000, 'y') + "\r\n"},
};

class StsFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(StsFilter, TakesOutOnlySts) {
    const FilterCase& c = GetParam();
    for (size_t read : {size_t(1), size_t(2), size_t(7), size_t(RELAY_CHUNK)}) {
        SCOPED_TRACE("reads of " + std::to_string(read));
        ServerLineFilter filter{};
        filter.active = true;
        EXPECT_EQ(filtered(c.in, read, &filter), c.out);
        EXPECT_EQ(filter.held, nullptr) << "a whole stream leaves nothing held";
    }
}
INSTANTIATE_TEST_SUITE_P(Lines, StsFilter, ::testing::ValuesIn(CASES), case_name);

} // namespace
