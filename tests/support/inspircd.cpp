// SPDX-License-Identifier: MIT
#include "support/inspircd.h"

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks whether an inspircd can run on this machine, then runs one as the irc user on a config
// filled in from a template. A test calls missing first, as start relies on the irc user being
// there. After a failed start the reason is in error, with the server's own output if it did not
// listen.
static const char INSPIRCD[] = "/usr/sbin/inspircd";
static const char SETPRIV[] = "/usr/bin/setpriv";

std::string InspIrcd::missing() {
    if (access(INSPIRCD, X_OK) != 0) return "inspircd not installed (make test installs it)";
    if (access(SETPRIV, X_OK) != 0) return "setpriv not installed";
    if (getuid() != 0) return "inspircd runs as the irc user: the test must be root";
    if (getpwnam("irc") == nullptr) return "no irc user";
    return "";
}

// The search resumes at the start of the inserted value, so the value must not contain the key.
std::string fill_template(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), value);
    return text;
}

bool InspIrcd::start(const std::string& address, const std::string& extra, bool ident) {
    port = free_port();
    std::string text =
        read_file(std::string(QEL_SOURCE_DIR) + "/tests/data/inspircd-plain.conf.in");
    text = fill_template(text, "@DIR@", dir.path);
    text = fill_template(text, "@ADDRESS@", address);
    text = fill_template(text, "@CLIENT_PORT@", std::to_string(port));
    text = fill_template(text, "@USEIDENT@", ident ? "yes" : "no");
    // Filled in last, so that text in extra is not searched for the other keys.
    text = fill_template(text, "@EXTRA@", extra);
    std::string conf = dir.write("inspircd.conf", text);
    const passwd* irc = getpwnam("irc");
    // Done before the spawn: setpriv drops root, and the server must then read its config and
    // write into the directory.
    for (const std::string& path : {dir.path, conf})
        if (chown(path.c_str(), irc->pw_uid, irc->pw_gid) != 0) {
            error = "chown " + path + " failed";
            return false;
        }
    pid = spawn_program({SETPRIV, "--reuid=irc", "--regid=irc", "--init-groups", INSPIRCD,
                         "--config", conf, "--nofork"},
                        dir.path, {}, dir.file("inspircd.out"));
    if (!wait_until([&] { return Peer::connect_to(port, address.c_str()).socket >= 0; }, 20000ms)) {
        error = "inspircd did not listen: " + read_file(dir.file("inspircd.out"));
        return false;
    }
    return true;
}

void InspIrcd::stop() { end_child(pid, 5000ms); }

InspIrcd::~InspIrcd() { stop(); }
