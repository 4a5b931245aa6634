// SPDX-License-Identifier: MIT
// Fuzz target for the filter on a negotiated link's server lines after the 001.
// The input is the server's stream (a line feed is added at its end), read in
// chunks as the relay reads; the first byte chooses the chunk size. Checked against
// a line-by-line reading of the same stream: no CAP LS or NEW line reaches the
// client with sts or draft/sts, every other line arrives byte for byte, and a list
// line that lost its policy keeps its other capabilities in order.
#define FUZZ_TARGET_NAME "cap_filter_fuzz"
#include "fuzz_checks.h"
#include "protocol/protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

constexpr size_t CHUNK_SIZES[] = {1, 2, 3, 7, 64, 511, RELAY_CHUNK};

static std::vector<std::string> lines_of(const std::string& stream) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = 0; at < stream.size(); ++at)
        if (stream[at] == '\n') {
            lines.push_back(stream.substr(start, at + 1 - start));
            start = at + 1;
        }
    REQUIRE(start == stream.size());
    return lines;
}

static bool same_letters(const std::string& word, const char* upper) {
    if (word.size() != strlen(upper)) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
    return true;
}

static std::vector<std::string> split(const std::string& text, const char* separators) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c != '\0' && strchr(separators, c) != nullptr) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// The capabilities of a CAP LS or NEW line in order, a continuation's * left out;
// false for any other line. The words up to the subcommand end at spaces, those of
// the list also at a CR.
static bool list_of(const std::string& line, std::vector<std::string>* list) {
    std::string body = line.substr(0, line.size() - 1);
    std::vector<std::string> head;
    size_t at = 0;
    while (head.size() < 5) {
        at = body.find_first_not_of(' ', at);
        if (at == std::string::npos) return false;
        size_t end = body.find(' ', at);
        if (end == std::string::npos) end = body.size();
        head.push_back(body.substr(at, end - at));
        at = end;
        size_t first = 0;
        if (head[0][0] == '@') ++first;
        if (head.size() > first && head[first][0] == ':') ++first;
        if (head.size() == first + 3) break;
    }
    size_t first = 0;
    if (head[0][0] == '@') ++first;
    if (head.size() > first && head[first][0] == ':') ++first;
    if (head.size() != first + 3 || at >= body.size()) return false;
    if (!same_letters(head[first], "CAP")) return false;
    if (!same_letters(head[first + 2], "NEW") && !same_letters(head[first + 2], "LS")) return false;
    list->clear();
    bool trailing = false;
    for (std::string word : split(body.substr(at), " \r")) {
        if (!trailing && word[0] == ':') {
            trailing = true;
            word.erase(0, 1);
            if (word.empty()) continue;
        }
        if (!trailing && word == "*") continue;
        list->push_back(word);
    }
    return true;
}

static bool is_policy(const std::string& word) {
    std::string name = word.substr(0, word.find('='));
    return name == "sts" || name == "draft/sts";
}

// Whether the lines sent from i on arrive as the lines got from j on. A line left
// with nothing may be dropped or arrive with an empty list, so both are tried;
// what failed is kept, so that each pair is tried once.
static bool lines_match(const std::vector<std::string>& sent, size_t i,
                        const std::vector<std::string>& got, size_t j,
                        std::set<std::pair<size_t, size_t>>* failed) {
    for (;; ++i, ++j) {
        if (i == sent.size()) return j == got.size();
        if (failed->count({i, j}) != 0) return false;
        std::vector<std::string> list;
        bool policy = list_of(sent[i], &list) && std::any_of(list.begin(), list.end(), is_policy);
        if (!policy) {
            if (j < got.size() && got[j] == sent[i]) continue;
            break;
        }
        std::vector<std::string> kept;
        for (const std::string& word : list)
            if (!is_policy(word)) kept.push_back(word);
        std::vector<std::string> arrived;
        bool cleaned = j < got.size() && list_of(got[j], &arrived) && arrived == kept;
        if (kept.empty()) {
            if ((cleaned && lines_match(sent, i + 1, got, j + 1, failed)) ||
                lines_match(sent, i + 1, got, j, failed))
                return true;
            break;
        }
        if (cleaned) continue;
        break;
    }
    failed->insert({i, j});
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = CHUNK_SIZES[data[0] % (sizeof CHUNK_SIZES / sizeof CHUNK_SIZES[0])];
    std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    stream += '\n';
    ServerLineFilter filter{};
    filter.active = true;
    std::string out;
    char buffer[RELAY_CHUNK];
    for (size_t at = 0; at < stream.size();) {
        size_t room = static_cast<size_t>(RELAY_CHUNK - server_filter_backlog(&filter));
        REQUIRE(room > 0);
        size_t length = std::min({chunk, room, stream.size() - at});
        int written =
            filter_server_bytes(&filter, stream.data() + at, static_cast<int>(length), buffer);
        REQUIRE(written >= 0 && written <= RELAY_CHUNK);
        out.append(buffer, static_cast<size_t>(written));
        at += length;
    }
    REQUIRE(filter.held == nullptr);

    std::vector<std::string> sent = lines_of(stream);
    std::vector<std::string> got = lines_of(out);
    std::set<std::pair<size_t, size_t>> failed;
    REQUIRE(lines_match(sent, 0, got, 0, &failed));
    return 0;
}
