// SPDX-License-Identifier: MIT
#include "support/haproxy.h"

#include <unistd.h>

// Runs haproxy as a child process of a test. The start method turns the routes into a config file
// in the temporary directory, spawns the program on it and returns true once each frontend accepts
// a connection. Ports it draws are kept in routes, where the test reads them afterwards.
static const char HAPROXY_PATH[] = "/usr/sbin/haproxy";

bool Haproxy::available() { return access(HAPROXY_PATH, X_OK) == 0; }

// The index keeps names apart: route 0 becomes frontend and backend "route0", joined by
// default_backend.
static std::string route_config(const HaproxyRoute& route, size_t index) {
    std::string name = "route" + std::to_string(index);
    return "frontend " + name + "\n    bind " + route.bind + ":" + std::to_string(route.port) +
           "\n    default_backend " + name + "\nbackend " + name +
           "\n    server s 127.0.0.1:" + std::to_string(route.server_port) +
           (route.v2 ? " send-proxy-v2" : " send-proxy") + "\n";
}

bool Haproxy::start(std::vector<HaproxyRoute> wanted) {
    routes = std::move(wanted);
    std::string config = "global\n    maxconn 1000\n"
                         "defaults\n    mode tcp\n    timeout connect 5s\n"
                         "    timeout client 1h\n    timeout server 1h\n";
    for (size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].port == 0) routes[i].port = free_port();
        config += route_config(routes[i], i);
    }
    std::string path = dir.write("haproxy.cfg", config);
    pid = spawn_program({HAPROXY_PATH, "-db", "-f", path}, dir.path, {}, dir.file("haproxy.out"));
    if (pid <= 0) return false;
    return wait_until(
        [&] {
            // A probe is a real client connection, so haproxy may pass it on to the server port
            // too.
            for (const HaproxyRoute& route : routes)
                if (Peer::connect_to(route.port, route.bind.c_str()).socket < 0) return false;
            return true;
        },
        5000ms);
}

void Haproxy::stop() { end_child(pid); }

Haproxy::~Haproxy() { stop(); }
