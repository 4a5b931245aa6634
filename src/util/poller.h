// SPDX-License-Identifier: MIT
// Readiness of many sockets at once: level-triggered epoll.
#pragma once
#include <cstdint>

constexpr uint32_t WANT_READ = 1;
constexpr uint32_t WANT_WRITE = 2;
// Reported whatever was asked for: an error on the socket (a reset), or its hang-up
// (the peer has gone; what it sent before may still wait to be read).
constexpr uint32_t READY_ERROR = 4;
constexpr uint32_t READY_HUNG_UP = 8;

struct PollerEvent {
    void* owner;
    uint32_t ready; // WANT_READ, WANT_WRITE, READY_ERROR and READY_HUNG_UP bits
};

// A new poller, or -1.
int poller_open();
void poller_close(int poller);
// Adds the socket (registered false), changes what it waits for, or with remove
// takes it out. A socket with nothing wanted stays in: its failure is still reported.
int poller_add(int poller, int socket, uint32_t wanted, void* owner);
int poller_change(int poller, int socket, uint32_t wanted, void* owner);
void poller_remove(int poller, int socket);
// Waits up to timeout_ms (-1: forever), retrying after signals. Returns the number
// of events stored, or -1 when the wait failed.
int poller_wait(int poller, PollerEvent* events, int capacity, int timeout_ms);
