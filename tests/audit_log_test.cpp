// SPDX-License-Identifier: MIT
#include "support/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// What a client sends, with {port} the upstream's and {refused} a port nobody
// listens on, and the log line that must follow.
struct AuditCase {
    const char* name;
    std::string send;
    std::string logged;
};
void PrintTo(const AuditCase& c, std::ostream* out) { *out << c.name; }

std::string with_ports(std::string text, unsigned port, unsigned refused) {
    for (auto [key, value] :
         {std::pair<std::string, unsigned>{"{port}", port}, {"{refused}", refused}})
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), std::to_string(value));
    return text;
}

const AuditCase kCases[] = {
    {"supervisor login", "MAIN supersecret\r\n", "Supervisor login by joe@localhost"},
    {"die names who asked", "MAIN supersecret\r\nDIE\r\n",
     "DIE by joe@localhost: every connection closed"},
    {"refused connect", "CONN 127.0.0.1 {refused}\r\n",
     "Failed conn to 127.0.0.1 port {refused} from joe@localhost: Connection refused"},
    {"unknown host", "CONN bad..name 6667\r\n",
     "Failed conn to bad..name port 6667 from joe@localhost: no such host"},
    {"vhost not here", "VIP 198.51.100.7\r\nCONN 127.0.0.1 {port}\r\n",
     "Failed conn to 127.0.0.1 port {port} from joe@localhost: vhost not on this system"},
};

class AuditLog : public testing::TestWithParam<AuditCase> {};

} // namespace

// Each audit line is written once, to the activity log, with who and what.
TEST_P(AuditLog, TheLogSaysWhoDidWhat) {
    const AuditCase& c = GetParam();
    Listener upstream;
    unsigned refused = free_port();
    InProcessProxy proxy;
    Peer client = register_client(proxy, "joe");
    std::string logged = with_ports(c.logged, upstream.port, refused);
    ASSERT_TRUE(client.send_all(with_ports(c.send, upstream.port, refused)));
    EXPECT_TRUE(proxy.pump_until([&] { return proxy.log_text().find(logged) != std::string::npos; },
                                 5000ms))
        << proxy.log_text();
}

INSTANTIATE_TEST_SUITE_P(Lines, AuditLog, testing::ValuesIn(kCases), case_name);

// Every earlier log line keeps its text: a successful CONN still logs as it did.
TEST(AuditLog, ASuccessfulConnKeepsItsLine) {
    Listener upstream;
    InProcessProxy proxy;
    LinkedClient linked = conn_through(proxy, upstream, "joe");
    EXPECT_NE(proxy.log_text().find(": Conn to 127.0.0.1 from joe@localhost\n"), std::string::npos);
    EXPECT_EQ(proxy.log_text().find("Failed conn"), std::string::npos);
}
