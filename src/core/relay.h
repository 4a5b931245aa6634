// The raw relay between the two sockets of every link.
#pragma once
#include "core/lists.h"

constexpr int STALL_DEADLINE_MS = 60000;
// The deadline in force; tests shorten it.
extern int stall_deadline_ms;

// What a link's socket waits for, given the bytes held for and from it.
uint32_t client_side_interest(const RelayLink* link);
uint32_t server_side_interest(const RelayLink* link);

// Puts a new link's sockets into the loop. early holds bytes the client sent after
// its CONN line: they go to the server first. unsent_to_client, if any, holds
// notices a TLS client has not taken yet: the link takes it over.
bool start_link(RelayLink* link, const char* early, int early_length,
                PendingBytes* unsent_to_client = nullptr);
// Held bytes whose destination is not the dead socket get one last send.
void relay_last_try(RelayLink* link, int dead);
