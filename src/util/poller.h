// Readiness of many sockets at once: level-triggered epoll.
#pragma once
#include <cstdint>

constexpr uint32_t WANT_READ = 1;
constexpr uint32_t WANT_WRITE = 2;
// Reported whatever was asked for: a hang-up or an error on the socket.
constexpr uint32_t READY_FAILED = 4;

struct PollerEvent {
    void* owner;
    uint32_t ready; // WANT_READ, WANT_WRITE and READY_FAILED bits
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
