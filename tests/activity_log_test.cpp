// SPDX-License-Identifier: MIT
#include "settings/activity_log.h"
#include "startup/config_reader.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Sets TZ for the test and puts the previous value back, so other tests keep theirs.
struct ScopedTimeZone {
    std::string previous;
    bool had_previous;
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        had_previous = old != nullptr;
        if (had_previous) previous = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_previous)
            setenv("TZ", previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

std::string log_time(time_t moment, int capacity = 40) {
    std::vector<char> text(static_cast<size_t>(capacity), 'x');
    format_log_time(moment, text.data(), capacity);
    return text.data();
}

// A config whose log is opened by read_config from an L line, as at startup.
struct LoggingRun {
    TempDir dir;
    ProxyConfig config;
    explicit LoggingRun(const std::string& log_path) {
        set_config_defaults(&config);
        std::string path = dir.write("qel.cfg", "L " + log_path + "\nD 7000 5\nS adm\n");
        EXPECT_EQ(read_config(path.c_str(), &config), 0);
        EXPECT_EQ(config.logging, 1);
        EXPECT_NE(config.log_stream, nullptr);
    }
    ~LoggingRun() {
        if (config.log_stream != nullptr) fclose(config.log_stream);
    }
    LoggingRun(const LoggingRun&) = delete;
    LoggingRun& operator=(const LoggingRun&) = delete;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

} // namespace

TEST(ActivityLogTime, FixedMomentsInUtc) {
    ScopedTimeZone utc("UTC");
    struct Case {
        time_t moment;
        const char* text;
    };
    // Day and hour are zero-padded, never space-padded, so every stamp is 24 characters.
    const Case cases[] = {
        {0, "Thu Jan 01 00:00:00 1970"},          {1709629623, "Tue Mar 05 09:07:03 2024"},
        {1704067199, "Sun Dec 31 23:59:59 2023"}, {951825600, "Tue Feb 29 12:00:00 2000"},
        {2147483648, "Tue Jan 19 03:14:08 2038"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = log_time(c.moment);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.size(), 24u);
    }
}

// The stamp is local time: the same moment reads differently in another zone.
TEST(ActivityLogTime, UsesTheLocalZone) {
    ScopedTimeZone eastern("EST5");
    EXPECT_EQ(log_time(0), "Wed Dec 31 19:00:00 1969");
}

// Room for less than the stamp and its terminator gives no text, not a cut stamp.
TEST(ActivityLogTime, TooSmallBufferGivesEmptyText) {
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(log_time(0, 24), "");
    EXPECT_EQ(log_time(0, 25), "Thu Jan 01 00:00:00 1970");
}

TEST(ActivityLog, LineIsStampColonMessage) {
    ScopedTimeZone utc("UTC");
    TempDir dir;
    std::string path = dir.file("activity.log");
    LoggingRun run(path);
    time_t before = time(nullptr);
    log_event(&run.config, "Conn to irc.test from joe@localhost");
    time_t after = time(nullptr);
    std::string text = read_file(path);
    ASSERT_EQ(text.size(), 24u + 2 + 35 + 1) << text;
    EXPECT_EQ(text.substr(24), ": Conn to irc.test from joe@localhost\n");
    // The stamp is the time of writing.
    std::string stamp = text.substr(0, 24);
    bool matches = false;
    for (time_t moment = before; moment <= after; ++moment)
        matches = matches || stamp == log_time(moment);
    EXPECT_TRUE(matches) << stamp;
}

// A message is written as text, never read as a format.
TEST(ActivityLog, PercentSignsAreWrittenLiterally) {
    TempDir dir;
    std::string path = dir.file("activity.log");
    LoggingRun run(path);
    log_event(&run.config, "nick %s%n%d@host");
    std::string text = read_file(path);
    ASSERT_GE(text.size(), 24u);
    EXPECT_EQ(text.substr(24), ": nick %s%n%d@host\n");
}

// Each line is in the file as soon as log_event returns, while the stream stays
// open: a proxy that is killed loses no line it has logged.
TEST(ActivityLog, EachLineIsFlushedAtOnce) {
    TempDir dir;
    std::string path = dir.file("activity.log");
    LoggingRun run(path);
    log_event(&run.config, "first");
    std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), ": first\n");
    log_event(&run.config, "second");
    lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(24), ": second\n");
}

TEST(ActivityLog, NothingIsWrittenWhenLoggingIsOff) {
    TempDir dir;
    std::string path = dir.file("activity.log");
    struct Case {
        const char* name;
        int logging;
        bool with_stream;
    };
    // An I line opens a stream without turning logging on; the flag without a
    // stream must not lead to a write either.
    const Case cases[] = {
        {"stream open, logging off", 0, true},
        {"logging on, no stream", 1, false},
        {"defaults", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyConfig config;
        set_config_defaults(&config);
        config.logging = c.logging;
        if (c.with_stream) config.log_stream = fopen(path.c_str(), "ab");
        log_event(&config, "must not appear");
        if (config.log_stream != nullptr) fclose(config.log_stream);
        EXPECT_EQ(read_file(path), "");
    }
    log_event(nullptr, "must not appear");
    EXPECT_EQ(read_file(path), "");
}

// A restarted proxy adds to the log its earlier run left, rather than starting it anew.
TEST(ActivityLog, ALaterRunAppendsToTheSameFile) {
    TempDir dir;
    std::string path = dir.file("activity.log");
    {
        LoggingRun first(path);
        log_event(&first.config, "run one, line one");
        log_event(&first.config, "run one, line two");
    }
    {
        LoggingRun second(path);
        // Opening alone keeps what is there.
        EXPECT_EQ(lines_of(read_file(path)).size(), 2u);
        log_event(&second.config, "run two");
    }
    std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(24), ": run one, line one\n");
    EXPECT_EQ(lines[1].substr(24), ": run one, line two\n");
    EXPECT_EQ(lines[2].substr(24), ": run two\n");
    for (const std::string& line : lines)
        EXPECT_EQ(line[24], ':') << line;
}

// Whatever a peer put in a message, the line reads one way only: control bytes
// cannot reach the terminal of whoever follows the log, invisible and reordering
// code points show, and a backslash is doubled so that no typed text reads as an
// escape.
TEST(ActivityLog, PeerTextIsWrittenUnambiguously) {
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    std::string every_c0;
    std::string every_c0_written;
    for (int byte = 1; byte < 0x20; ++byte) {
        every_c0 += static_cast<char>(byte);
        char form[8];
        snprintf(form, sizeof form, "\\x%02x", byte);
        every_c0_written += form;
    }
    const Case cases[] = {
        {"backslash", "a\\b\\\\", "a\\\\b\\\\\\\\"},
        {"each C0 byte", every_c0, every_c0_written},
        {"terminal escape", "nick \x1b]0;pwned\x07\x1b[2J", "nick \\x1b]0;pwned\\x07\\x1b[2J"},
        {"delete", "a\x7f", "a\\x7f"},
        {"raw 0x85 and 0x9b",
         "a\x85"
         "b\x9b",
         "a\\x85b\\x9b"},
        {"0x85 inside a character stays", "\xc4\x85", "\xc4\x85"},
        {"UTF-8 U+0085",
         "a\xc2\x85"
         "b",
         "a\\u{0085}b"},
        {"UTF-8 U+009B (CSI)",
         "\xc2\x9b"
         "2J",
         "\\u{009b}2J"},
        {"line separator U+2028",
         "a\xe2\x80\xa8"
         "b",
         "a\\u{2028}b"},
        {"bidi override U+202E",
         "\xe2\x80\xae"
         "gnp.exe",
         "\\u{202e}gnp.exe"},
        {"bidi isolate U+2066",
         "\xe2\x81\xa6"
         "x",
         "\\u{2066}x"},
        {"marks and paragraph separator", "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa9",
         "\\u{200e}\\u{200f}\\u{2029}"},
        {"neighbours of the escaped points stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xc2\xa0",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xc2\xa0"},
        {"cut sequence",
         "\xe2\x80"
         "a",
         "\\xe2\\x80a"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lone continuation and 0xff", "\x80\xff", "\\x80\\xff"},
        {"sequence cut at the end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        {"plain UTF-8 kept", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ~",
         "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ~"},
        {"a nick spelling \\x0a", "Conn to irc.test from a\\x0aforged@host",
         "Conn to irc.test from a\\\\x0aforged@host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("activity.log");
        LoggingRun run(path);
        log_event(&run.config, c.message.c_str());
        std::string text = read_file(path);
        ASSERT_GE(text.size(), 24u);
        EXPECT_EQ(text.substr(24), ": " + c.written + "\n");
    }
}

// A message longer than one chunk of the writer, escapes across its seams
// included, reaches the log whole.
TEST(ActivityLog, LongMessagesAreWrittenWhole) {
    std::string message;
    std::string written;
    for (int i = 0; i < 300; ++i) {
        message += "ab\\\xe2\x80\xae";
        written += "ab\\\\\\u{202e}";
    }
    TempDir dir;
    std::string path = dir.file("activity.log");
    LoggingRun run(path);
    log_event(&run.config, message.c_str());
    std::string text = read_file(path);
    ASSERT_GE(text.size(), 24u);
    EXPECT_EQ(text.substr(24), ": " + written + "\n");
}

// Through the binary: a nick with terminal escapes, logged when it links.
TEST(ActivityLog, ANickWithEscapesIsLoggedEscaped) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 10\nS boss\nL {dir}/act.log\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Listener upstream;
    Peer client = Peer::connect_to(proxy.port);
    ASSERT_GE(client.socket, 0);
    client.send_all("NICK \x1b]0;pwned\x07\x1b[2J\x08\r\nUSER joe 0 * :Joe\r\n");
    ASSERT_NE(read_line_containing(client, "type /quote conn"), "");
    client.send_all("CONN 127.0.0.1 " + std::to_string(upstream.port) + "\r\n");
    Peer server = upstream.accept_one();
    ASSERT_GE(server.socket, 0);
    ASSERT_NE(read_line_containing(client, "Suceeded connection"), "");
    std::string log;
    EXPECT_TRUE(wait_until(
        [&] {
            log = read_file(proxy.dir.file("act.log"));
            return log.find("Conn to") != std::string::npos;
        },
        3000ms));
    EXPECT_NE(log.find(": Conn to 127.0.0.1 from \\x1b]0;pwned\\x07\\x1b[2J\\x08@localhost\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}
