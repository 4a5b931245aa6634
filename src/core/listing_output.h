// SPDX-License-Identifier: MIT
// A long reply (BWHO's listing) sent as the client's socket drains, whole lines at
// a time: a slow reader gets every line, no line is cut, and what waits in the
// proxy stays one chunk whatever the listing's length.
#pragma once
#include "core/lists.h"

// At most this many chunks go to one client in a turn: a fast reader of a long
// listing does not hold up everyone else.
constexpr int LISTING_CHUNKS_PER_TURN = 16;

enum ListingStep { LISTING_GOES_ON, LISTING_OVER, LISTING_PEER_GONE, LISTING_NO_MEMORY };

// Sends what waits, then new lines, while the socket takes them.
ListingStep listing_send(ClientConn* client);
