// SPDX-License-Identifier: MIT
// Connections from a trusted balancer (F lines): the PROXY protocol header they
// begin with is read here, before admission judges anything, so that the client
// it names is the one counted, banned, named and listed. A balancer is never
// counted as a client; its header must be whole within a deadline of its own.
#pragma once
#include "util/field_table.h"
#include "util/net.h"

#include <cstdint>

// A header not whole this long after the accept closes the connection; one TCP
// retransmit fits.
constexpr int PROXY_HEADER_DEADLINE_MS = 3000;
// In force; tests shorten it.
extern int proxy_header_deadline_ms;

// Whether connections from the address must begin with a header.
bool balancer_trusted(const NetAddress* address);
// The connection waits for its header; then it goes on to admission, or is closed.
void await_proxy_header(int socket, const NetAddress* balancer, bool tls);
// Connections waiting for their header now.
int headers_awaited();

// Upgrade: each connection still waiting, with what of its header is in and the
// time left, as records of the handover; and one such record read back (its
// socket, already checked to be a connection), waiting again when keep (the check
// only reads). False when it does not hold together.
struct HandoverWriter;
void handover_write_header_waits(HandoverWriter* writer);
bool handover_read_header_wait(FieldIn payload, int socket, bool keep);

// Closes every connection still waiting (tests, and a fresh start of the loop).
void balancer_intake_reset();
