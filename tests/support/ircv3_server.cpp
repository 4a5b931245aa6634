// SPDX-License-Identifier: MIT
#include "support/ircv3_server.h"

#include "support/inspircd.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs an inspircd and an atheme-services linked to it, and gives tests the SASL strings and the
// account to log in with. The start method writes both configs with the same pair of ports, waits
// for the server to accept a client and then starts the services, which need it to link to. An
// account can be registered once start has returned true. The process ids stay in the object, so
// that stop can end both.
std::string base64(const std::string& bytes) {
    // Four characters for each group of three bytes begun, and one for the NUL that
    // EVP_EncodeBlock adds. Four bytes give 4 * 2 + 1 = 9, and the resize below cuts that to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string sasl_plain(const std::string& account, const std::string& password) {
    // The length of 1 is needed: without it "\0" would make an empty string and the separators
    // would be lost. Account "joe" with password "pw" gives 1 + 3 + 1 + 2 = 7 bytes before the
    // encoding.
    return base64(std::string("\0", 1) + account + std::string("\0", 1) + password);
}

static const char INSPIRCD[] = "/usr/sbin/inspircd";
static const char ATHEME[] = "/usr/bin/atheme-services";
static const char SETPRIV[] = "/usr/bin/setpriv";

std::string Ircv3Server::missing() {
    if (access(ATHEME, X_OK) != 0) return "atheme-services not installed (make test installs it)";
    return InspIrcd::missing();
}

static std::string from_template(const std::string& name, const TempDir& dir, unsigned port,
                                 unsigned link_port) {
    std::string text = read_file(std::string(QEL_SOURCE_DIR) + "/tests/data/" + name);
    text = fill_template(text, "@DIR@", dir.path);
    text = fill_template(text, "@CLIENT_PORT@", std::to_string(port));
    return fill_template(text, "@LINK_PORT@", std::to_string(link_port));
}

bool Ircv3Server::start() {
    port = free_port();
    link_port = free_port();
    // Neither port is bound yet, so two draws may give the same number.
    while (link_port == port)
        link_port = free_port();
    const passwd* irc = getpwnam("irc");
    std::string data = dir.file("data");
    // Made before the chown loop, which hands it to the irc user along with the configs.
    mkdir(data.c_str(), 0700);
    std::string ircd_conf =
        dir.write("inspircd.conf", from_template("inspircd.conf.in", dir, port, link_port));
    std::string services_conf =
        dir.write("atheme.conf", from_template("atheme.conf.in", dir, port, link_port));
    for (const std::string& path : {dir.path, data, ircd_conf, services_conf})
        if (chown(path.c_str(), irc->pw_uid, irc->pw_gid) != 0) {
            error = "chown " + path + " failed";
            return false;
        }
    std::vector<std::string> as_irc{SETPRIV, "--reuid=irc", "--regid=irc", "--init-groups"};
    std::vector<std::string> ircd = as_irc;
    ircd.insert(ircd.end(), {INSPIRCD, "--config", ircd_conf, "--nofork"});
    ircd_pid = spawn_program(ircd, dir.path, {}, dir.file("inspircd.out"));
    if (!wait_until([&] { return Peer::connect_to(port).socket >= 0; }, 20000ms)) {
        error = "inspircd did not listen: " + read_file(dir.file("inspircd.out"));
        return false;
    }
    std::vector<std::string> services = as_irc;
    services.insert(services.end(), {ATHEME, "-n", "-c", services_conf, "-D", data, "-l",
                                     dir.file("atheme.log"), "-p", dir.file("atheme.pid")});
    services_pid = spawn_program(services, dir.path, {}, dir.file("atheme.out"));
    if (!wait_until(
            [&] {
                // The services are ready when their log says so; there is no port of theirs to
                // probe.
                return read_file(dir.file("atheme.log")).find("finished synching with uplink") !=
                       std::string::npos;
            },
            30000ms)) {
        error = "atheme did not link: " + read_file(dir.file("atheme.out")) + ircd_log();
        return false;
    }
    return true;
}

bool Ircv3Server::register_account(const std::string& nick, const std::string& password) {
    Peer client = irc_register_direct(port, nick, 10000ms);
    if (client.socket < 0) return false;
    // Numeric 376 ends the message of the day, so the client is fully registered before it writes
    // to NickServ.
    if (read_line_containing(client, " 376 " + nick, 10000ms).empty()) return false;
    client.send_all("PRIVMSG NickServ :REGISTER " + password + " " + nick + "@example.test\r\n");
    // Numeric 900 says the client is logged in, which here shows that the account was made.
    return !read_line_containing(client, " 900 " + nick, 10000ms).empty();
}

void Ircv3Server::stop() {
    // The services end first, while the server they are linked to still runs.
    end_child(services_pid, 5000ms);
    end_child(ircd_pid, 5000ms);
}

Ircv3Server::~Ircv3Server() { stop(); }

void start_before_ircv3(Ircv3Server& server, ProxyProcess& proxy, const char* client_password,
                        const char* account, const char* account_password) {
    // A failed ASSERT returns from this function alone, so the calling test goes on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(server.start()) << server.error;
    ASSERT_TRUE(server.register_account(account, account_password)) << server.ircd_log();
    ASSERT_TRUE(proxy.start(std::string("D {port} 10 ") + client_password +
                            "\nS overseer\nL {dir}/activity.log\nP {dir}/pid.qel\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
}
