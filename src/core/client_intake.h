// SPDX-License-Identifier: MIT
// A client's connection from admission to linking: its TLS handshake, the lookup
// of its name, the reading of its lines (handed up to the client protocol one by
// one), the pauses between them, and what is sent back.
#pragma once
#include "core/lists.h"

// After a wrong PASS or MAIN the client's next line is read no sooner than this:
// about one guess a second per connection.
constexpr int TARPIT_MS = 1000;
// A client that has not registered (NICK, USER and, when required, PASS) this long
// after it connected is closed, so that silent sockets cannot hold the user limit.
// A registered client, linked or not, stays as long as it likes.
constexpr int REGISTRATION_DEADLINE_MS = 120000;
// In force; tests shorten them.
extern int tarpit_ms;
extern int registration_deadline_ms;

// Handed each admitted client, of the plain port or the TLS port.
void client_admitted(ClientConn* client, bool tls);
// A record made without admission (tests) starts reading its lines.
void client_start_reading(ClientConn* client);
// What the client's socket waits for in its state.
uint32_t client_interest(const ClientConn* client);

// Sends a line to the client without waiting. A plain client misses what its full
// buffer cannot take; a TLS client's session keeps up to a buffer of it, and a
// client that lets more pile up is dropped.
void client_send(ClientConn* client, const char* text, int length);

// The client gets the lines a listing makes as its socket drains, however slowly
// it reads. Its later lines wait until the last is out, and their replies follow.
void client_send_listing(ClientConn* client, ListingLines lines);

// A wrong password: once its line is handled, the client's further lines wait out
// the tarpit. Its reply and log line are not held up.
void tarpit_client(ClientConn* client);
// NICK, USER and a required PASS are in: the registration deadline lets go of the
// client. Its address still counts it until it links or becomes supervisor.
void client_registered(ClientConn* client);
// VIP's lookup of client->command->text; the protocol's vhost_checked is told the answer.
void client_check_vhost(ClientConn* client);
// Time left on a client's deadlines when it was handed over, -1 for one not armed.
struct TimeLeft {
    int64_t registration;
    int64_t tarpit;
    int64_t deadline; // of its connect, or of a negotiating client's login
    int64_t welcome;  // of a negotiating client's wait for the server's 001
};
// A client the new image restored goes on where it stood: a lookup in flight starts
// again, the deadlines run out their time left. False for a client past its CONN
// (resolving, connecting or negotiating): its connect's step is the caller's to
// take on.
bool client_taken_over(ClientConn* client, const TimeLeft* left);
// A hashed password is checked off the loop; done is told the verdict. The
// client's later lines wait meanwhile. asked is the line that asked, as the
// protocol would read it again: an upgrade during the check hands that line over
// unread, and the new image checks it afresh.
void client_check_password(ClientConn* client, const char* asked, const char* given,
                           const char* stored, PasswordCheckDone done);
// An operation has ended and sent its notices: the completion step, then held lines.
void finish_operation(ClientConn* client);
