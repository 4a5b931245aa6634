// SPDX-License-Identifier: MIT
// What core asks of the client protocol: the words spoken on a client's
// connection before it is linked. Core owns the sockets; the protocol is called
// only through this table, which start-up hands over.
#pragma once
#include "core/failed_logins.h"
#include "core/lists.h"
#include "util/field_table.h"

#include <ctime>

// Why a connect to a server failed, as the client is told.
enum UpstreamFailure {
    UPSTREAM_UNRESOLVED,       // the server's name gave no address
    UPSTREAM_FAILED,           // no socket, refused, unreachable, timed out
    UPSTREAM_BIND_FAILED,      // the vhost is not an address of this machine
    UPSTREAM_TLS_FAILED,       // the TLS handshake failed: reason (and fingerprint) say how
    UPSTREAM_TLS_TIMED_OUT,    // the server took the connect but not the handshake in time
    UPSTREAM_LOGIN_FAILED,     // the server refused the SASL login: reason holds its words
    UPSTREAM_LOGIN_UNANSWERED, // the server closed, or gave no outcome before the deadline
    UPSTREAM_COOLING,          // the server refused this address lately: reason holds its words
    UPSTREAM_QUEUE_FULL,       // too many connects already wait for this server and address
};

// How a client links: at once, or after reading the server's lines until its 001.
enum LinkPhase {
    LINK_DIRECT,          // the client never negotiated capabilities
    LINK_NEGOTIATED,      // it did: the server's capabilities are read and announced
    LINK_NEGOTIATED_LOGIN // and it gave SASL credentials, which the server is sent
};

// What becomes of one of the server's lines before its 001.
enum ServerLineVerdict {
    SERVER_LINE_RELAY,     // to the client, held while the login is pending
    SERVER_LINE_READ,      // the proxy's own negotiation: not relayed
    SERVER_LINE_LOGGED_IN, // the login succeeded: the success notice, then what was held
    SERVER_LINE_WELCOME,   // 001: relayed and announced; from its end on, the relay is raw
    SERVER_LINE_FAILED     // the login failed: the connect fails with the failure given
};

struct ConnectFailure {
    UpstreamFailure kind;
    int error;                    // UPSTREAM_FAILED: the system's error number, 0 when none
    char reason[128];             // UPSTREAM_TLS_FAILED: "certificate not trusted" and the like
    char fingerprint[3 * 64];     // an untrusted certificate's SHA-256, or empty
    time_t refused_at = 0;        // UPSTREAM_COOLING: when the server refused
    time_t retry_after = 0;       // and when the cool-down ends
    const char* server = nullptr; // the server as typed, when the client's command is another
};

// Slots are named after what the protocol does when core calls them.
struct ClientProtocol {
    // The bytes of the protocol's session, which every client record carries for
    // it zero-filled (ClientConn::session). Core never reads them.
    size_t session_size;
    // A new client, before its first line.
    void (*start_registration)(ClientConn* client);
    // A complete line, in line_text, its end cut off.
    void (*take_client_line)(ClientConn* client);
    // The lookup or connect the client waited for has ended and said so.
    void (*registration_after_operation)(ClientConn* client);
    void (*report_connect_failure)(ClientConn* client, const ConnectFailure* failure);
    // The server took the connect: the last words to the client before the link.
    void (*announce_link)(ClientConn* client);
    // The lines that replay the registration to the server, and their length.
    int (*registration_replay)(const ClientConn* client, char* lines, int capacity);
    // The line a refused connection gets before it is closed.
    const char* (*refusal_line)(AddressVerdict verdict);
    // VIP's lookup has answered.
    LookupDone vhost_checked;
    // Whether the server is read before the link is made, and why.
    LinkPhase (*link_phase)(const ClientConn* client);
    // One of the server's lines before its 001, line feed included. The protocol
    // answers the server through server_send (core/negotiation.h).
    ServerLineVerdict (*take_server_line)(ClientConn* client, const char* line, int length,
                                          ConnectFailure* failure);
    // The 001 has been relayed: what the client is told of the server's capabilities.
    void (*announce_capabilities)(ClientConn* client, const char* line, int length);
    // The connect waits this many seconds for its pair's pace.
    void (*report_connect_waiting)(ClientConn* client, const char* server, int seconds);
    // The nickname the client gave, "" before it gave one: for log lines and links.
    const char* (*session_nick)(const ClientConn* client);
    // The user line the client gave, "" before it gave one: its first word is the
    // username an ident query is told.
    const char* (*session_user_line)(const ClientConn* client);
    // The record is retired: the session's secrets are wiped, what it holds freed.
    void (*forget_session)(ClientConn* client);
    // An upgrade: the session as fields of the protocol's own table, which the
    // client's handover record holds as one block, and back; false when what is
    // read does not hold together.
    void (*save_session)(const ClientConn* client, FieldBytes* out);
    bool (*restore_session)(ClientConn* client, FieldIn fields);
    // The server's bytes on a link whose client negotiated, as the client is to get
    // them, into out: at most what the filter kept back and length together.
    int (*filter_server_bytes)(ServerLineFilter* filter, const char* bytes, int length, char* out);
};

void use_protocol(const ClientProtocol* protocol);
extern const ClientProtocol* client_protocol;
