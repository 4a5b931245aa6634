// The raw relay between the two sockets of every link.
#pragma once
#include "core/lists.h"
#include "util/net.h"

// What a link's socket waits for this turn, given the bytes it holds.
short client_side_interest(const RelayLink* link);
short server_side_interest(const RelayLink* link);

int relay_links(RelayLink* first, ReadSet* set);
void relay_step(ReadSet* set);
