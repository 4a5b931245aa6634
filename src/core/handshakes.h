// SPDX-License-Identifier: MIT
// TLS handshakes of the TLS port's clients: the cheapest way to spend the proxy's
// CPU and memory. They are bounded per address (an IPv6 client by its /64) and in
// all, end at a deadline of their own, and get only so many steps and so much time
// a turn, so that established links keep their latency under a flood. At the bound
// in all, a newcomer takes the slot of the oldest handshake of the source holding
// the most, so that no source can hold every slot against the others.
#pragma once
#include "core/lists.h"

#include <cstdint>

constexpr int TLS_HANDSHAKE_DEADLINE_MS = 10000;
// Loopback is exempt, as from the cap on unlinked connections.
constexpr int TLS_HANDSHAKES_PER_ADDRESS = 10;
constexpr int TLS_HANDSHAKES_IN_FLIGHT = 1000;
// An RSA-2048 step costs about a millisecond of the loop; the rest wait a turn.
constexpr int HANDSHAKE_STEPS_PER_TURN = 8;
// And at most about this much of a turn while links or other clients wait.
constexpr int HANDSHAKE_TURN_BUDGET_US = 2000;
// In force; tests shorten them.
extern int tls_handshake_deadline_ms;
extern int tls_handshake_limit;
extern int handshake_turn_budget_us;
// The clock the budget is kept by, in microseconds; tests replace it.
extern int64_t (*handshake_clock_us)();

enum HandshakeVerdict {
    HANDSHAKE_ADMITTED,
    HANDSHAKE_ADDRESS_FULL,
    HANDSHAKE_ALL_FULL,
    HANDSHAKE_DISPLACES, // its slot is *displaced's, once that is closed
};
// Whether a new client of the TLS port from the address may start a handshake. At
// the bound in all it may take the slot of *displaced, which the caller closes and
// then asks handshake_room_made. A refusal is logged at most once a minute for
// each bound, and so is a slot taken.
HandshakeVerdict handshake_verdict(const NetAddress* address, ClientConn** displaced);
// After the displaced handshake closed: admitted, or all full still (a bound
// lowered by a reload).
HandshakeVerdict handshake_room_made();

// A client counts from the start of its handshake until it ends or the client goes.
void count_handshake(ClientConn* client);
void release_handshake(ClientConn* client);

// Takes a step of this turn's share; false when it is spent. The step's time is
// counted until handshake_step_over.
bool handshake_step_allowed();
void handshake_step_over();

// How the turns' shares went (tests): turns that took steps, the most steps in
// one, and steps begun with the time already spent.
struct HandshakeTurns {
    int turns;
    int most_steps;
    int past_budget;
};
HandshakeTurns handshake_turns();

// Handshakes in flight now (tests).
int handshakes_in_flight();
// Forgets every count and restores the bounds.
void handshakes_reset();
