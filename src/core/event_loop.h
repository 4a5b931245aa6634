// The listening socket, the one loop, admission of clients.
#pragma once
#include "startup/config.h"
#include "util/net.h"

extern int listener_socket;
extern int highest_socket;

int open_listener(ProxyConfig* config);
[[noreturn]] void run_event_loop(ProxyConfig* config);

// One turn: build the set, wait up to timeout_ms (-1: until something is ready),
// relay, then admit and read clients. Returns the wait's count.
int run_turn(int timeout_ms);

void build_read_set(ReadSet* set);
void client_step(ReadSet* set);
// False when a connection was refused for the user limit: no client is read this turn.
bool accept_client(ReadSet* set);

// How long accepting pauses after the process ran out of descriptors.
constexpr int ACCEPT_PAUSE_MS = 250;
