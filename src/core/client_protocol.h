// What core asks of the client protocol: the words spoken on a client's
// connection before it is linked. Core owns the sockets; the protocol is called
// only through this table, which start-up hands over.
#pragma once
#include "core/failed_logins.h"
#include "core/lists.h"

// Why a connect to a server failed, as the client is told.
enum UpstreamFailure {
    UPSTREAM_UNRESOLVED,   // the server's name gave no address
    UPSTREAM_FAILED,       // no socket, refused, unreachable, timed out
    UPSTREAM_BIND_FAILED,  // the vhost is not an address of this machine
    UPSTREAM_TLS_FAILED,   // the TLS handshake failed: reason (and fingerprint) say how
    UPSTREAM_TLS_TIMED_OUT // the server took the connect but not the handshake in time
};

struct ConnectFailure {
    UpstreamFailure kind;
    int error;                // UPSTREAM_FAILED: the system's error number, 0 when none
    char reason[128];         // UPSTREAM_TLS_FAILED: "certificate not trusted" and the like
    char fingerprint[3 * 64]; // an untrusted certificate's SHA-256, or empty
};

struct ClientProtocol {
    // A new client, before its first line.
    void (*admitted)(ClientConn* client);
    // A complete line, in line_text, its end cut off.
    void (*line)(ClientConn* client);
    // The lookup or connect the client waited for has ended and said so.
    void (*operation_over)(ClientConn* client);
    void (*connect_failed)(ClientConn* client, const ConnectFailure* failure);
    // The server took the connect: the last words to the client before the link.
    void (*linked)(ClientConn* client);
    // The lines that replay the registration to the server, and their length.
    int (*registration_replay)(const ClientConn* client, char* lines, int capacity);
    // The line a refused connection gets before it is closed.
    const char* (*refusal)(AddressVerdict verdict);
    // VIP's lookup has answered.
    LookupDone vhost_checked;
};

void use_protocol(const ClientProtocol* protocol);
extern const ClientProtocol* client_protocol;
