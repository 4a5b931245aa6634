// SPDX-License-Identifier: MIT
#include "core/listing_output.h"

// Flushes what is held, then asks the client's listing callback for the next chunk and holds
// whatever the socket did not take. The caller calls again while it gets LISTING_GOES_ON.
ListingStep listing_send(ClientConn* client) {
    Half* half = &client->conn.client;
    for (int chunk = 0; chunk < LISTING_CHUNKS_PER_TURN; ++chunk) {
        if (!half_flush(half)) return LISTING_PEER_GONE;
        // New lines only once the last chunk is all out.
        if (half->held != nullptr) return LISTING_GOES_ON;
        char text[RELAY_CHUNK];
        int length = client->listing(client, text, sizeof text);
        if (length <= 0) return LISTING_OVER;
        ssize_t sent = half_send(half, text, static_cast<size_t>(length));
        // Nothing was taken, so the whole chunk is held.
        if (sent == NET_AGAIN) sent = 0;
        if (sent < 0) return LISTING_PEER_GONE;
        if (!hold_bytes(&half->held, text + sent, length - sent)) return LISTING_NO_MEMORY;
    }
    return LISTING_GOES_ON;
}
