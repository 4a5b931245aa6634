// SPDX-License-Identifier: MIT
// Debian's inspircd 3 with its IRCv3 modules, and atheme-services linked to it for
// SASL, on loopback ports of their own. Both run as the irc user, as Debian runs them.
#pragma once
#include "support/fixtures.h"

// Base64 as SASL carries it, without line breaks.
std::string base64(const std::string& bytes);
// A SASL PLAIN payload in base64: an empty authzid, so the server takes the authcid.
std::string sasl_plain(const std::string& account, const std::string& password);

struct Ircv3Server;
// Starts the servers with the account registered, and a proxy before them with the
// client password, a supervisor password, an activity log and a pid file.
void start_before_ircv3(Ircv3Server& server, ProxyProcess& proxy, const char* client_password,
                        const char* account, const char* account_password);

struct Ircv3Server {
    TempDir dir;
    unsigned port = 0;      // for clients
    unsigned link_port = 0; // for the services
    int ircd_pid = -1;
    int services_pid = -1;
    std::string error; // why start failed

    // Why the servers cannot run here, or "" when they can.
    static std::string missing();
    // Starts both and waits for the services to link.
    bool start();
    // Registers the account with NickServ over a client connection of its own.
    bool register_account(const std::string& nick, const std::string& password);
    std::string ircd_log() const { return read_file(dir.file("ircd.log")); }
    void stop();
    ~Ircv3Server();
};

// Skips the test with the reason when the servers cannot be had.
#define REQUIRE_IRCV3_SERVER()                                                                     \
    do {                                                                                           \
        std::string why = Ircv3Server::missing();                                                  \
        if (!why.empty()) {                                                                        \
            if (getenv("CI") != nullptr) FAIL() << why;                                            \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (0)
