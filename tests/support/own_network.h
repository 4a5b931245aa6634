// SPDX-License-Identifier: MIT
// A network namespace of the test program's own, whose lo carries extra addresses:
// made once, before any test runs and before any thread starts, so that every
// socket of the program (and every proxy it starts) lives in it.
#pragma once
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <sched.h>
#include <string>

// Why the namespace could not be made; empty once it stands.
inline std::string own_network_failure;

// Each address as ip(8) takes it, "10.99.0.2/32" or "2001:db8::1/128"; or a whole
// prefix routed to lo, "local 2001:db8::/32", whose addresses a socket binds to with
// IP_FREEBIND.
inline const testing::Environment* own_network(std::initializer_list<const char*> addresses) {
    struct OwnNetwork : testing::Environment {
        std::vector<std::string> steps{"ip link set lo up"};
        void SetUp() override {
            if (unshare(CLONE_NEWNET) != 0) {
                own_network_failure = "cannot make a network namespace (unshare -n)";
                return;
            }
            for (const auto& step : steps)
                if (system(step.c_str()) != 0) own_network_failure = "failed: " + step;
        }
    };
    auto* environment = new OwnNetwork;
    for (const char* address : addresses) {
        if (std::string(address).starts_with("local ")) {
            environment->steps.push_back(std::string("ip -6 route add ") + address + " dev lo");
            continue;
        }
        bool six = std::string(address).find(':') != std::string::npos;
        environment->steps.push_back(std::string(six ? "ip -6 addr add " : "ip addr add ") +
                                     address + " dev lo" + (six ? " nodad" : ""));
    }
    return testing::AddGlobalTestEnvironment(environment);
}

#define REQUIRE_NAMESPACE()                                                                        \
    do {                                                                                           \
        if (!own_network_failure.empty()) GTEST_SKIP() << own_network_failure;                     \
    } while (0)

// From the address to the same address: the proxy sees it as the client's.
inline Peer connect_within(const char* address, unsigned port) {
    NetAddress parsed = address_from(address);
    sockaddr_storage storage{};
    socklen_t length;
    if (parsed.family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        memcpy(&six->sin6_addr, parsed.bytes, 16);
        length = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        memcpy(&four->sin_addr, parsed.bytes, 4);
        length = sizeof *four;
    }
    int fd = socket(parsed.family, SOCK_STREAM, 0);
    // Any address of the routed prefix, though lo carries few of them. The port this
    // side leaves in TIME_WAIT must not keep a later proxy from listening on it.
    int on = 1;
    setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return Peer();
    }
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return Peer();
    }
    return Peer(fd);
}
