// SPDX-License-Identifier: MIT
// Debian's inspircd 3 alone, for a test of what it makes of the proxy's links: on
// one address of the test's choice, with the modules the test adds.
#pragma once
#include "support/fixtures.h"

// The text with every key replaced by the value.
std::string fill_template(std::string text, const std::string& key, const std::string& value);

struct InspIrcd {
    TempDir dir;
    unsigned port = 0;
    int pid = -1;
    std::string error; // why start failed

    // Why it cannot run here, or "" when it can.
    static std::string missing();
    // extra: config lines (modules and their tags); ident: the connect class looks it up.
    bool start(const std::string& address, const std::string& extra, bool ident);
    std::string log() const { return read_file(dir.file("ircd.log")); }
    void stop();
    ~InspIrcd();
};

// Skips the test with the reason when the server cannot be had (fails in CI).
#define REQUIRE_INSPIRCD()                                                                         \
    do {                                                                                           \
        std::string why = InspIrcd::missing();                                                     \
        if (!why.empty()) {                                                                        \
            if (getenv("CI") != nullptr) FAIL() << why;                                            \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (0)
