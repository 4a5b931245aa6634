// SPDX-License-Identifier: MIT
// Debian's haproxy as a TCP balancer of the test, in the foreground, with a
// generated config: each route is one frontend port passed to one proxy with a
// PROXY protocol header (send-proxy, or send-proxy-v2).
#pragma once
#include "support/fixtures.h"

#include <string>
#include <vector>

struct HaproxyRoute {
    std::string bind;         // the address the frontend listens on
    unsigned port = 0;        // given by start when 0
    unsigned server_port = 0; // a proxy on 127.0.0.1
    bool v2 = false;
};

struct Haproxy {
    int pid = -1;
    TempDir dir;
    std::vector<HaproxyRoute> routes;
    static bool available();
    // Starts with the routes and waits until every frontend takes connections.
    bool start(std::vector<HaproxyRoute> wanted);
    std::string output() const { return read_file(dir.file("haproxy.out")); }
    void stop();
    ~Haproxy();
};

// Skips the test when haproxy is missing, except in CI where it must run.
#define REQUIRE_HAPROXY()                                                                          \
    do {                                                                                           \
        if (!Haproxy::available()) {                                                               \
            if (getenv("CI") != nullptr) FAIL() << "haproxy is required in CI";                    \
            GTEST_SKIP() << "haproxy not installed (apt-get install haproxy)";                     \
        }                                                                                          \
    } while (0)
