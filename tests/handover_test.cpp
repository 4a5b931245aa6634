// SPDX-License-Identifier: MIT
// The handover read back by the reader take-over uses: a state with every kind of
// record, at its edges, written, its old records dropped as an exec drops them
// (their sockets stay open), restored and compared field by field; then records
// that must not be restored, and the check that reads without keeping.
#include "core/admission.h"
#include "core/balancer_intake.h"
#include "core/failed_logins.h"
#include "core/handover.h"
#include "core/lists.h"
#include "core/teardown.h"
#include "core/timers.h"
#include "protocol/session.h"
#include "support/fixtures.h"
#include "util/bounded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A connected TCP socket the proxy's record holds, and the test's end of it.
struct Pair {
    // A plain number that closes nothing by itself. Once attached, it is the record's to close;
    // the tests close by hand what no record holds.
    int socket = -1;
    Peer peer;
};

Pair pair_from(Listener& listener) {
    Pair pair;
    pair.socket = tcp_pair(listener, &pair.peer);
    return pair;
}

// Repeats 23 consecutive values, so a field that comes back shifted or cut differs from what was
// written. Seed 'A' runs from 'A' to 'W' and then starts again. The seeds differ between fields,
// which makes swapped buffers show, and none of those used here yields a NUL or a newline.
std::string pattern(size_t length, char seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return bytes;
}

// Gives the bytes still to be sent, from offset on, so two buffers compare equal even when their
// offsets differ. Nothing held reads as an empty string.
std::string held_text(const PendingBytes* held) {
    if (held == nullptr) return "";
    return std::string(held->data + held->offset, static_cast<size_t>(held->length));
}

void hold(PendingBytes** held, const std::string& bytes) {
    ASSERT_TRUE(hold_bytes(held, bytes.data(), static_cast<ssize_t>(bytes.size())));
}

// Measures time left rather than the due time, as that is what has to survive the crossing. A
// timer that is not armed gives -1, which expect_left rejects for the durations armed in this
// test.
int64_t left_on(const Timer& timer) { return timer.slot < 0 ? -1 : timer.due - clock_now_ms(); }

// Time left after the crossing: not more than before, and not much less.
void expect_left(const Timer& timer, int64_t before, const char* what) {
    // Read once, so that both bounds judge the same moment. With 30000 ms before, anything from
    // 28001 to 30000 passes; the 2000 ms allow for a slow test machine.
    int64_t left = left_on(timer);
    EXPECT_LE(left, before) << what;
    EXPECT_GT(left, before - 2000) << what;
}

// A client as the test built it, by the fields the handover carries.
struct ClientCase {
    const char* name;
    ClientState state;
    size_t partial;   // bytes of a line not yet ended
    size_t unread;    // bytes after the line that started an operation
    size_t held;      // bytes waiting to go to the client
    bool restored;    // a state the new image can go on from
    ClientState then; // the state it goes on in
};

const ClientCase CLIENT_CASES[] = {
    {"naming, nothing held", CLIENT_NAMING, 0, 0, 0, true, CLIENT_NAMING},
    {"registering with a full partial line and full held bytes", CLIENT_REGISTERING,
     LINE_BUFFER_SIZE - 1, 0, RELAY_CHUNK, true, CLIENT_REGISTERING},
    {"checking a vhost with full unread bytes", CLIENT_CHECKING_VHOST, 7, RELAY_CHUNK, 1, true,
     CLIENT_CHECKING_VHOST},
    {"resolving", CLIENT_RESOLVING, 1, 12, 0, true, CLIENT_RESOLVING},
    {"connecting over a plain socket", CLIENT_CONNECTING, 0, 3, 0, true, CLIENT_CONNECTING},
    {"tarpitted", CLIENT_TARPITTED, 30, 0, 40, true, CLIENT_TARPITTED},
    {"negotiating with held lines", CLIENT_NEGOTIATING, 5, 9, 17, true, CLIENT_NEGOTIATING},
    {"listing: its listing ends", CLIENT_LISTING, 0, 0, 0, true, CLIENT_REGISTERING},
    {"handshaking: not a state to go on from", CLIENT_HANDSHAKING, 0, 0, 0, false,
     CLIENT_HANDSHAKING},
    {"checking a password: its line is read again", CLIENT_CHECKING_PASSWORD, 0, 0, 0, true,
     CLIENT_REGISTERING},
};

// Used both to build the records and to compare them, so a state added here is given a command
// before the crossing and must have one after it.
bool has_command(ClientState state) {
    return state == CLIENT_CHECKING_VHOST || state == CLIENT_RESOLVING ||
           state == CLIENT_CONNECTING || state == CLIENT_NEGOTIATING;
}
// Each state here is also in has_command. The answer decides too how many pairs add_client pushes:
// two with a server, else one.
bool has_server(ClientState state) {
    return state == CLIENT_CONNECTING || state == CLIENT_NEGOTIATING;
}

// What a client's record held before the crossing, to compare with after.
struct Expected {
    const ClientCase* from;
    size_t pair; // the test's end of its client socket
    // The descriptor number itself is compared, since the same open socket has to come back under
    // the number it had.
    int socket;
    int server;
    NetAddress address;
    NetAddress via;
    NetAddress server_address;
    std::string nick, user_line, vhost, peer_host, partial, unread, held, server_held;
    uint32_t flags;
    int32_t failed_passes;
    std::string pass_scratch;
    int32_t auto_argc;
    // Offsets into pass_scratch instead of pointers, because the restored record lies at another
    // address. A null token is kept as -1.
    std::vector<int64_t> auto_offsets;
    uint8_t caps;
    SaslStep sasl_step;
    std::string sasl_payload;
    bool tarpit_due;
    // A copy by value, as the client's own command goes away with its record.
    PendingCommand command;
    int64_t registration_left, tarpit_left, welcome_left;
    bool login_pending, broken, listed;
    uint8_t step;
    std::string line, server_caps, held_lines;
};

// Holds the steps of a crossing: add_client and add_link build records on the global lists,
// expect_of copies what they hold, drop_records_as_an_exec_does empties the lists, and compare
// checks what the restore built. The copies must be taken before the drop, which frees the records
// they are read from.
struct Handover : ::testing::Test {
    InProcessProxy proxy;
    Listener clients;
    Listener servers;
    // Keeps the test's ends open for as long as the fixture lives, so a restored socket is still
    // connected. Growing the vector moves its elements, which is why the helpers copy the socket
    // number out before another pair is pushed.
    std::vector<Pair> pairs;
    std::vector<Expected> expected;
    Listener tls_listener; // stands for the T port's

    // The table of failed logins is shared by the whole process; clearing it before and after
    // keeps one test's bans out of the next.
    void SetUp() override { failed_logins_reset(); }
    void TearDown() override { failed_logins_reset(); }

    // Builds one record on ClientList, filling its text and buffers to the sizes the case asks
    // for. The client's pair is pushed first and add_server pushes a second one after it; the
    // index kept in Expected::pair relies on that order.
    ClientConn* add_client(const ClientCase& c, size_t index) {
        pairs.push_back(pair_from(clients));
        int socket = pairs.back().socket;
        ClientConn* client = append_client(&ClientList);
        half_attach(&client->conn.client, socket, ORDER_CLIENT, nullptr, &client->conn);
        client->conn.client.address = net_peer_address(socket);
        if (index % 3 == 1) {
            // Behind a balancer: the client it named, and the balancer the socket's peer.
            client->conn.client.via = client->conn.client.address;
            client->conn.client.address = address_from("198.51.100.7");
        }
        client->state = c.state;
        std::string tag = std::to_string(index);
        copy_bounded(session_of(client)->nick, ("nick" + tag).c_str(),
                     sizeof session_of(client)->nick);
        // A user line at its full size.
        std::string user(TEXT_FIELD_SIZE - 1, 'u');
        copy_bounded(session_of(client)->user_line, user.c_str(),
                     sizeof session_of(client)->user_line);
        copy_bounded(client->vhost, index % 2 == 0 ? "" : "127.0.0.2", sizeof client->vhost);
        copy_bounded(client->peer_host, ("host" + tag + ".example").c_str(),
                     sizeof client->peer_host);
        // Sets bits in the upper half and the index in the lower, 0x5a5a0003 for index 3, so a
        // value cut to 16 bits or taken from another client shows.
        session_of(client)->flags = 0x5a5a0000u | static_cast<uint32_t>(index);
        session_of(client)->failed_passes = static_cast<int32_t>(index);
        line_buffer_reset(&client->input);
        for (char byte : pattern(c.partial, 'a'))
            line_buffer_push(&client->input, byte);
        // PASS's pieces: tokens split by NULs, the automatic CONN's pointing into them.
        const char scratch[] = "pw\0irc.example\0+6697\0secret";
        // Copies 28 bytes, the last NUL included. "pw" starts at 0, "irc.example" at 3, "+6697" at
        // 15 and "secret" at 21, which gives the three offsets below. They must be changed
        // together with the text.
        memcpy(session_of(client)->pass_scratch, scratch, sizeof scratch);
        session_of(client)->auto_argc = 3;
        session_of(client)->auto_argv[0] = session_of(client)->pass_scratch + 3;
        session_of(client)->auto_argv[1] = session_of(client)->pass_scratch + 15;
        session_of(client)->auto_argv[2] = session_of(client)->pass_scratch + 21;
        session_of(client)->caps = static_cast<uint8_t>(CAPS_NEGOTIATED | CAPS_302 | CAPS_SASL);
        session_of(client)->sasl.step = index % 2 == 0 ? SASL_KEPT : SASL_IDLE;
        // Clients at even positions carry a payload one byte short of its room; the others leave
        // it empty, so both lengths cross.
        if (session_of(client)->sasl.step == SASL_KEPT) {
            std::string payload = pattern(SASL_PAYLOAD_SIZE - 1, 'A');
            memcpy(session_of(client)->sasl.payload, payload.data(), payload.size());
            session_of(client)->sasl.length = static_cast<int16_t>(payload.size());
        }
        client->tarpit_due = c.state == CLIENT_TARPITTED;
        timer_arm(&client->registration, 30000);
        if (c.state == CLIENT_TARPITTED) timer_arm(&client->tarpit, 5000);
        // A length of 0 creates no buffer at all, so the null pointer crosses too, not just an
        // empty buffer.
        if (c.unread > 0) hold(&client->unread, pattern(c.unread, 'k'));
        if (c.held > 0) hold(&client->conn.client.held, pattern(c.held, 'h'));
        if (has_command(c.state)) add_command(client, index);
        if (has_server(c.state)) add_server(client);
        if (c.state == CLIENT_NEGOTIATING) add_phase(client);
        if (c.state == CLIENT_CHECKING_PASSWORD) {
            const char asked[] = "PING :checked";
            EXPECT_TRUE(password_check_keep_asked(&client->password_check, asked, strlen(asked)));
        }
        return client;
    }

    static void add_command(ClientConn* client, size_t index) {
        client->command = static_cast<PendingCommand*>(calloc(1, sizeof(PendingCommand)));
        std::string server(sizeof client->command->text - 1, 's');
        // A name at its full size where no lookup starts again.
        bool looked_up =
            client->state == CLIENT_CHECKING_VHOST || client->state == CLIENT_RESOLVING;
        // A client that is checking a vhost or resolving looks its name up again after the
        // crossing, so it gets an ordinary host name. In the other states the text fills its field
        // up to the NUL.
        copy_bounded(client->command->text, looked_up ? "irc.example" : server.c_str(),
                     sizeof client->command->text);
        copy_bounded(client->command->password, "server-pass", sizeof client->command->password);
        client->command->has_password = true;
        // TLS alternates and the port grows with the index, 6669 with TLS for index 2, so commands
        // exchanged between clients would not compare equal.
        client->command->tls = index % 2 == 0;
        client->command->port = 6667 + static_cast<unsigned>(index);
    }

    // Gives the client a connected server half with a short line waiting for it. Both halves
    // belong to the same conn and are attached with ORDER_CLIENT, unlike those of a link.
    void add_server(ClientConn* client) {
        pairs.push_back(pair_from(servers));
        int socket = pairs.back().socket;
        half_attach(&client->conn.server, socket, ORDER_CLIENT, nullptr, &client->conn);
        client->conn.server.address = net_peer_address(socket);
        hold(&client->conn.server.held, "NICK joe\r\n");
        timer_arm(&client->deadline, 20000);
    }

    static void add_phase(ClientConn* client) {
        auto* phase = static_cast<ServerPhase*>(calloc(1, sizeof(ServerPhase)));
        client->phase = phase;
        // Has to come before timer_arm: calloc leaves the slot at 0, and a slot of 0 or more is
        // what left_on takes for an armed timer.
        timer_init(&phase->welcome, nullptr, &client->conn);
        timer_arm(&phase->welcome, 10000);
        // These two flags are set while broken stays false from calloc, so a restore that mixed
        // them up would fail the comparison.
        phase->login_pending = true;
        phase->listed = true;
        phase->step = 2;
        std::string line = pattern(SERVER_LINE_LIMIT - 1, 'l');
        memcpy(phase->line, line.data(), line.size());
        // The line, the capabilities and the held lines are measured by their length fields, so
        // each memcpy must be followed by its length; a restore that relied on a NUL could lose
        // bytes.
        phase->length = static_cast<int32_t>(line.size());
        std::string caps = pattern(SERVER_CAPS_SIZE - 1, 'c');
        memcpy(phase->caps, caps.data(), caps.size());
        phase->caps_length = static_cast<int32_t>(caps.size());
        // More lines than the first buffer the phase grows takes.
        std::string held = pattern(3 * SERVER_LINE_LIMIT, 'x');
        // The capacity is larger than the 3 * SERVER_LINE_LIMIT bytes in use. compare does not ask
        // for the same capacity back, just for one that covers the length.
        phase->held_capacity = 4 * SERVER_LINE_LIMIT;
        phase->held = static_cast<char*>(malloc(static_cast<size_t>(phase->held_capacity)));
        memcpy(phase->held, held.data(), held.size());
        phase->held_length = static_cast<int32_t>(held.size());
    }

    // Copies the bytes rather than the pointers, so the result stays usable after the record is
    // freed. Fields of parts the client lacks, such as its command or phase, keep the zeros of the
    // initialiser.
    static Expected expect_of(const ClientCase* c, const ClientConn* client) {
        Expected e{};
        e.from = c;
        e.socket = client_socket(client);
        e.server = half_socket(&client->conn.server);
        e.address = client->conn.client.address;
        e.via = client->conn.client.via;
        e.server_address = client->conn.server.address;
        e.nick = session_of(client)->nick;
        e.user_line = session_of(client)->user_line;
        e.vhost = client->vhost;
        e.peer_host = client->peer_host;
        // Takes just the input from read_pos on; what was consumed before it need not cross, and
        // the restored buffer may start at another position.
        e.partial = std::string(client->input.data + client->input.read_pos,
                                static_cast<size_t>(client->input.length - client->input.read_pos));
        e.unread = held_text(client->unread);
        e.held = held_text(client->conn.client.held);
        e.server_held = held_text(client->conn.server.held);
        e.flags = session_of(client)->flags;
        e.failed_passes = session_of(client)->failed_passes;
        // Assigned with the full size, because the NULs between the tokens would end a copy made
        // as a C string.
        e.pass_scratch.assign(session_of(client)->pass_scratch,
                              sizeof session_of(client)->pass_scratch);
        e.auto_argc = session_of(client)->auto_argc;
        for (const char* token : session_of(client)->auto_argv)
            e.auto_offsets.push_back(token == nullptr ? -1
                                                      : token - session_of(client)->pass_scratch);
        e.caps = session_of(client)->caps;
        e.sasl_step = session_of(client)->sasl.step;
        e.sasl_payload.assign(session_of(client)->sasl.payload,
                              static_cast<size_t>(session_of(client)->sasl.length));
        e.tarpit_due = client->tarpit_due;
        if (client->command != nullptr) e.command = *client->command;
        e.registration_left = left_on(client->registration);
        e.tarpit_left = left_on(client->tarpit);
        if (client->phase != nullptr) {
            const ServerPhase* phase = client->phase;
            e.welcome_left = left_on(phase->welcome);
            e.login_pending = phase->login_pending;
            e.broken = phase->broken;
            e.listed = phase->listed;
            e.step = phase->step;
            e.line.assign(phase->line, static_cast<size_t>(phase->length));
            e.server_caps.assign(phase->caps, static_cast<size_t>(phase->caps_length));
            e.held_lines.assign(phase->held, static_cast<size_t>(phase->held_length));
        }
        return e;
    }

    // Checks one restored client against its copy. Where the case's state decides what must exist,
    // it goes by the state before the crossing, while the state itself is compared with the one
    // the case says it goes on in.
    static void compare(const Expected& e, const ClientConn* client) {
        SCOPED_TRACE(e.from->name);
        EXPECT_EQ(client_socket(client), e.socket);
        EXPECT_EQ(client->state, e.from->then);
        EXPECT_EQ(address_text(client->conn.client.address), address_text(e.address));
        EXPECT_EQ(client->conn.client.via.family, e.via.family);
        // A family of 0 means that no balancer stood in between, so there is no address text to
        // compare.
        if (e.via.family != 0) {
            EXPECT_EQ(address_text(client->conn.client.via), address_text(e.via));
        }
        EXPECT_EQ(session_of(client)->nick, e.nick);
        EXPECT_EQ(session_of(client)->user_line, e.user_line);
        EXPECT_EQ(client->vhost, e.vhost);
        EXPECT_EQ(client->peer_host, e.peer_host);
        EXPECT_EQ(std::string(client->input.data + client->input.read_pos,
                              static_cast<size_t>(client->input.length - client->input.read_pos)),
                  e.partial);
        EXPECT_EQ(held_text(client->unread), e.unread);
        EXPECT_EQ(held_text(client->conn.client.held), e.held);
        EXPECT_EQ(session_of(client)->flags, e.flags);
        EXPECT_EQ(session_of(client)->failed_passes, e.failed_passes);
        EXPECT_EQ(
            std::string(session_of(client)->pass_scratch, sizeof session_of(client)->pass_scratch),
            e.pass_scratch);
        EXPECT_EQ(session_of(client)->auto_argc, e.auto_argc);
        for (int i = 0; i < AUTO_CONN_TOKENS; ++i) {
            const char* token = session_of(client)->auto_argv[i];
            EXPECT_EQ(token == nullptr ? -1 : token - session_of(client)->pass_scratch,
                      e.auto_offsets[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(session_of(client)->caps, e.caps);
        EXPECT_EQ(session_of(client)->sasl.step, e.sasl_step);
        EXPECT_EQ(std::string(session_of(client)->sasl.payload,
                              static_cast<size_t>(session_of(client)->sasl.length)),
                  e.sasl_payload);
        EXPECT_EQ(client->tarpit_due, e.tarpit_due);
        expect_left(client->registration, e.registration_left, "registration");
        if (e.from->state == CLIENT_TARPITTED) expect_left(client->tarpit, e.tarpit_left, "tarpit");
        // Fails in both directions: a command that was lost, and one that appeared in a state
        // without any. As an ASSERT it also keeps the rest from running on a wrong record.
        ASSERT_EQ(client->command != nullptr, has_command(e.from->state));
        if (client->command != nullptr) {
            EXPECT_STREQ(client->command->text, e.command.text);
            EXPECT_STREQ(client->command->password, e.command.password);
            EXPECT_EQ(client->command->has_password, e.command.has_password);
            EXPECT_EQ(client->command->tls, e.command.tls);
            EXPECT_EQ(client->command->port, e.command.port);
        }
        // The server half is compared just for the states that had one, by number, address and
        // waiting bytes.
        if (has_server(e.from->state)) {
            EXPECT_EQ(half_socket(&client->conn.server), e.server);
            EXPECT_EQ(address_text(client->conn.server.address), address_text(e.server_address));
            EXPECT_EQ(held_text(client->conn.server.held), e.server_held);
        }
        // A phase belongs to the negotiating state alone; for every other state a restored phase
        // is an error.
        ASSERT_EQ(client->phase != nullptr, e.from->state == CLIENT_NEGOTIATING);
        if (client->phase != nullptr) {
            const ServerPhase* phase = client->phase;
            expect_left(phase->welcome, e.welcome_left, "welcome");
            EXPECT_EQ(phase->login_pending, e.login_pending);
            EXPECT_EQ(phase->broken, e.broken);
            EXPECT_EQ(phase->listed, e.listed);
            EXPECT_EQ(phase->step, e.step);
            EXPECT_EQ(std::string(phase->line, static_cast<size_t>(phase->length)), e.line);
            EXPECT_EQ(std::string(phase->caps, static_cast<size_t>(phase->caps_length)),
                      e.server_caps);
            EXPECT_EQ(std::string(phase->held, static_cast<size_t>(phase->held_length)),
                      e.held_lines);
            EXPECT_GE(phase->held_capacity, phase->held_length);
        }
    }

    // With held at 0 this is a quiet link: no balancer address and no buffers. Otherwise the
    // client half gets that many bytes and the server half half as many, so the two directions
    // cannot be mistaken for each other.
    RelayLink* add_link(const char* nick, size_t held) {
        pairs.push_back(pair_from(clients));
        int client = pairs.back().socket;
        pairs.push_back(pair_from(servers));
        int server = pairs.back().socket;
        RelayLink* link = append_link(&LinkList);
        half_attach(&link->conn.client, client, ORDER_LINK, nullptr, &link->conn);
        half_attach(&link->conn.server, server, ORDER_LINK, nullptr, &link->conn);
        link->conn.client.address = net_peer_address(client);
        link->conn.server.address = net_peer_address(server);
        copy_bounded(link->nick, nick, sizeof link->nick);
        std::string host(TEXT_FIELD_SIZE - 1, 'h');
        copy_bounded(link->host, host.c_str(), sizeof link->host);
        if (held > 0) {
            link->conn.client.via = link->conn.client.address;
            link->conn.client.address = address_from("2001:db8::7");
            hold(&link->conn.client.held, pattern(held, 'c'));
            hold(&link->conn.server.held, pattern(held / 2, 's'));
            // The stall timer lives inside the held buffer, so it can be armed once hold has made
            // that buffer. The two times differ to tell the directions apart.
            timer_arm(&link->conn.client.held->stall, 8000);
            timer_arm(&link->conn.server.held->stall, 9000);
        }
        return link;
    }

    // What an exec does to the old image's records: gone, their sockets open.
    static void drop_records_as_an_exec_does() {
        // Each retire takes the record off its list, so the loop works on the head until nothing
        // is left. The sockets stay open, as the restore needs them under their old numbers.
        while (ClientList.next != nullptr)
            retire_connection(&ClientList.next->conn);
        while (LinkList.next != nullptr)
            retire_connection(&LinkList.next->conn);
        free_retired_records();
        // Bans live in process memory and would be gone as well. Left in place, they would make a
        // restore that brought none back look right.
        failed_logins_reset();
    }

    // Covers the lengths a text field can have: version and certificate path filled up to the NUL,
    // a short listen address and an empty key path. The ports and the counter differ from each
    // other, so exchanged fields show.
    HandoverHeader full_header() const {
        HandoverHeader header{};
        copy_bounded(header.version, std::string(sizeof header.version - 1, 'v').c_str(),
                     sizeof header.version);
        header.tls_closed = 7;
        header.daemon_port = 6667;
        header.tls_port = 6697;
        std::string path(sizeof header.tls_cert_file - 1, 'p');
        copy_bounded(header.listen_address, "::1", sizeof header.listen_address);
        copy_bounded(header.tls_cert_file, path.c_str(), sizeof header.tls_cert_file);
        copy_bounded(header.tls_key_file, "", sizeof header.tls_key_file);
        return header;
    }
};

NetAddress remote(int n) { return address_from(("192.0.2." + std::to_string(n)).c_str()); }

TEST_F(Handover, EveryKindOfRecordComesBackAsItWasWritten) {
    // The test's own listener stands in this global just while the state is written. The old value
    // goes back before the restore, which reports the socket in its outcome.
    int old_tls_listener = tls_listener_socket;
    tls_listener_socket = tls_listener.socket;
    // Short enough for the ban to run out within the 5000 ms that the last check waits, and still
    // long enough to be in force right after the crossing.
    ban_ms = 1500;
    // Static, so that the lambda at the end can use banned without capturing it.
    static const NetAddress banned = remote(1), failing = remote(2);
    for (int i = 0; i < BAN_FAILURES; ++i)
        login_failed(&banned, LOGIN_PASS);
    login_failed(&failing, LOGIN_MAIN); // failures short of a ban
    for (size_t i = 0; i < std::size(CLIENT_CASES); ++i) {
        ClientConn* client = add_client(CLIENT_CASES[i], i);
        expected.push_back(expect_of(&CLIENT_CASES[i], client));
        // A client with a server has pushed two pairs, its own first, so its own is second from
        // the end. The connecting client at index 4 owns pairs 4 and 5: with 6 pairs in all, 6 - 2
        // gives 4.
        expected.back().pair = pairs.size() - (has_server(CLIENT_CASES[i].state) ? 2 : 1);
    }
    RelayLink* quiet = add_link("quiet", 0);
    RelayLink* full = add_link("full", RELAY_CHUNK);
    // Copied now, together with the stall times and socket numbers, because the link records are
    // freed before the restore.
    std::string full_client_held = held_text(full->conn.client.held);
    std::string full_server_held = held_text(full->conn.server.held);
    int64_t client_stall = left_on(full->conn.client.held->stall);
    int64_t server_stall = left_on(full->conn.server.held->stall);
    std::vector<int> quiet_sockets = {link_client_socket(quiet), link_server_socket(quiet)};
    std::vector<int> full_sockets = {link_client_socket(full), link_server_socket(full)};
    size_t addresses = addresses_held();

    HandoverWriter writer{};
    HandoverHeader header = full_header();
    handover_write_state(&writer, &header);
    int listener = listener_socket;
    // From here on nothing of the old records is left but open sockets; the restore has just the
    // written bytes and the descriptor numbers to work from.
    drop_records_as_an_exec_does();
    tls_listener_socket = old_tls_listener;

    HandoverOutcome outcome;
    handover_restore(writer.bytes.data(), writer.bytes.size(),
                     {writer.descriptors.data(), static_cast<int>(writer.descriptors.size())},
                     &outcome);

    EXPECT_STREQ(outcome.header.version, header.version);
    EXPECT_EQ(outcome.header.tls_closed, header.tls_closed);
    EXPECT_EQ(outcome.header.daemon_port, header.daemon_port);
    EXPECT_EQ(outcome.header.tls_port, header.tls_port);
    EXPECT_STREQ(outcome.header.listen_address, header.listen_address);
    EXPECT_STREQ(outcome.header.tls_cert_file, header.tls_cert_file);
    EXPECT_STREQ(outcome.header.tls_key_file, header.tls_key_file);
    EXPECT_EQ(outcome.listener, listener);
    EXPECT_EQ(outcome.tls_listener, tls_listener.socket);
    size_t refused = 0;
    // The restored list is expected in the order of writing. A refused case is skipped without
    // moving this pointer, so the next case is still compared with the right client.
    const ClientConn* client = ClientList.next;
    for (const Expected& e : expected) {
        if (!e.from->restored) {
            ++refused;
            // Refusing a record closes its socket, and the test's end sees that as the connection
            // ending.
            EXPECT_TRUE(wait_closed_blocking(pairs[e.pair].peer, 1000ms)) << e.from->name;
            continue;
        }
        ASSERT_NE(client, nullptr) << e.from->name;
        compare(e, client);
        client = client->next;
    }
    // The list must end exactly here: a record restored twice or one made from nothing would be
    // left over.
    EXPECT_EQ(client, nullptr);
    // Of the ten cases the handshaking one is refused, so nine clients come back and one record
    // counts as dropped.
    EXPECT_EQ(outcome.clients, std::size(CLIENT_CASES) - refused);
    EXPECT_EQ(outcome.dropped, refused);

    ASSERT_EQ(outcome.links, 2u);
    const RelayLink* first = LinkList.next;
    const RelayLink* second = first->next;
    EXPECT_STREQ(first->nick, "quiet");
    EXPECT_EQ(std::vector<int>({link_client_socket(first), link_server_socket(first)}),
              quiet_sockets);
    EXPECT_EQ(first->conn.client.held, nullptr);
    EXPECT_EQ(first->conn.server.held, nullptr);
    EXPECT_STREQ(second->nick, "full");
    EXPECT_EQ(std::string(second->host), std::string(TEXT_FIELD_SIZE - 1, 'h'));
    EXPECT_EQ(std::vector<int>({link_client_socket(second), link_server_socket(second)}),
              full_sockets);
    EXPECT_EQ(address_text(second->conn.server.address), "127.0.0.1");
    EXPECT_EQ(address_text(second->conn.client.address), "2001:db8::7");
    EXPECT_EQ(address_text(second->conn.client.via), "127.0.0.1");
    EXPECT_EQ(first->conn.client.via.family, 0);
    EXPECT_EQ(held_text(second->conn.client.held), full_client_held);
    EXPECT_EQ(held_text(second->conn.server.held), full_server_held);
    expect_left(second->conn.client.held->stall, client_stall, "client stall");
    expect_left(second->conn.server.held->stall, server_stall, "server stall");

    // The ban runs out its time left; the failures short of one still count.
    EXPECT_EQ(addresses_held(), addresses);
    EXPECT_EQ(address_verdict(&banned), ADDRESS_BANNED);
    // The second failure of this address: it stays admitted. The third one below bans it. Had the
    // failure from before the crossing been lost, that one would be just the second and the
    // address would still be admitted.
    login_failed(&failing, LOGIN_MAIN);
    EXPECT_EQ(address_verdict(&failing), ADDRESS_ADMITTED);
    login_failed(&failing, LOGIN_MAIN);
    EXPECT_EQ(address_verdict(&failing), ADDRESS_BANNED);
    EXPECT_TRUE(wait_until([] { return address_verdict(&banned) == ADDRESS_ADMITTED; }, 5000ms));
}

// A balancer's connection whose header is half in: the new image reads the rest as
// the end of the same header, and admits the client it names.
TEST_F(Handover, ABalancersConnectionGoesOnWithWhatOfItsHeaderIsIn) {
    int listener = listener_socket;
    // Without a listener in the global the written state names none, so the restore has no claim
    // on the proxy's own listening socket. The value is put back once the state is written.
    listener_socket = NO_SOCKET;
    pairs.push_back(pair_from(clients));
    Pair& balancer = pairs.back();
    NetAddress peer = net_peer_address(balancer.socket);
    await_proxy_header(balancer.socket, &peer, false);
    ASSERT_TRUE(balancer.peer.send_all("PROXY TCP4 192.0.2.9 "));
    // The part is read once it is in; nothing shows it but the turns.
    for (int i = 0; i < 5; ++i)
        proxy.turn(5ms);
    ASSERT_EQ(headers_awaited(), 1);
    HandoverWriter writer{};
    HandoverHeader header = full_header();
    handover_write_state(&writer, &header);
    listener_socket = listener;
    // The exec drops the wait; the socket stays open under its number.
    int kept = dup(balancer.socket);
    balancer_intake_reset();
    ASSERT_EQ(dup2(kept, balancer.socket), balancer.socket);
    close(kept);

    HandoverOutcome outcome;
    handover_restore(writer.bytes.data(), writer.bytes.size(),
                     {writer.descriptors.data(), static_cast<int>(writer.descriptors.size())},
                     &outcome);
    EXPECT_EQ(outcome.dropped, 0u);
    // The wait is back, but no client may exist until the header is complete.
    ASSERT_EQ(headers_awaited(), 1);
    ASSERT_TRUE(balancer.peer.send_all("127.0.0.1 5555 6667\r\n"));
    ASSERT_TRUE(proxy.pump_until([] { return ClientList.next != nullptr; }));
    EXPECT_EQ(address_text(ClientList.next->conn.client.address), "192.0.2.9");
    // The address from the header becomes the client's own, and the balancer's real address moves
    // to via.
    EXPECT_EQ(address_text(ClientList.next->conn.client.via), address_text(peer));
}

// Makes as many failures as a ban takes, all for the same address.
void ban(const NetAddress& address) {
    for (int i = 0; i < BAN_FAILURES; ++i)
        login_failed(&address, LOGIN_PASS);
}

// The arguments are the second, third and fourth groups: a picks the /32, b the /48 within it and
// c the /64 within that. v6(0x1000, 0, 17) is 2001:1000:0:11::1, as the groups are written in
// hexadecimal.
NetAddress v6(unsigned a, unsigned b, unsigned c) {
    char text[64];
    snprintf(text, sizeof text, "2001:%x:%x:%x::1", a, b, c);
    return address_from(text);
}

// Every width of the table is full of records that hold a ban, and the record that
// newcomers then share is banned too: after the crossing a newcomer is still
// refused, and each width holds what it held.
TEST_F(Handover, TheRecordNewcomersShareWhenTheTableIsFullKeepsItsBan) {
    // Addresses of one /48, then /48s of one /32, then /32s: each fills one width.
    for (unsigned n = 0; n < ADDRESS_TABLE_SIZE; ++n)
        ban(v6(0x1000, 0, n));
    // Starts at n + 1, since the /48 numbered 0 is the one the first loop took its addresses from.
    for (unsigned n = 0; n < static_cast<unsigned>(PREFIX_TABLE_SIZES[1]); ++n)
        ban(v6(0x1000, n + 1, 0));
    for (unsigned n = 0; n < static_cast<unsigned>(PREFIX_TABLE_SIZES[2]); ++n)
        ban(v6(0x2000 + n, 1, 0));
    // Its /32 differs from those banned above and from the one banned next, so its verdict can
    // come just from a record it shares.
    NetAddress another = v6(0x3001, 1, 0);
    EXPECT_EQ(address_verdict(&another), ADDRESS_ADMITTED);
    ban(v6(0x3000, 1, 0));
    // This address has failed no login itself. That it is refused now shows that it shares a
    // record with the one just banned.
    ASSERT_EQ(address_verdict(&another), ADDRESS_BANNED);
    size_t held[TABLE_WIDTHS];
    for (int width = 0; width < TABLE_WIDTHS; ++width)
        held[width] = addresses_held_of_width(width);

    HandoverWriter writer{};
    HandoverHeader header = full_header();
    handover_write_state(&writer, &header);
    drop_records_as_an_exec_does();
    // Shows that the drop really emptied the table, so the refusal after the restore comes from
    // the handover.
    EXPECT_EQ(address_verdict(&another), ADDRESS_ADMITTED);
    HandoverOutcome outcome;
    handover_restore(writer.bytes.data(), writer.bytes.size(),
                     {writer.descriptors.data(), static_cast<int>(writer.descriptors.size())},
                     &outcome);
    EXPECT_EQ(outcome.dropped, 0u);
    for (int width = 0; width < TABLE_WIDTHS; ++width)
        EXPECT_EQ(addresses_held_of_width(width), held[width]) << width;
    EXPECT_EQ(address_verdict(&another), ADDRESS_BANNED);
    // One of the addresses banned by the first loop, at n = 17: records with a place of their own
    // keep their bans as well.
    NetAddress old = v6(0x1000, 0, 17);
    EXPECT_EQ(address_verdict(&old), ADDRESS_BANNED);
}

} // namespace

namespace {

// A handover of one registering client and one link, and ways to spoil it.
struct Spoiled {
    // The offsets below count into this writer's bytes, so a spoiler that changes the length of an
    // earlier record has to move the later ones.
    HandoverWriter writer{};
    size_t client_at = 0; // where the client's record starts
    size_t link_at = 0;
    // The descriptors that take-over is told it was given. Kept apart from the writer's own list,
    // so that a case can withhold one that the records still name.
    std::vector<int> given;
};

struct RefusalCase {
    const char* name;
    // A plain function pointer; the lambdas in the table can be stored here because they capture
    // nothing.
    void (*spoil)(Spoiled* handover);
    unsigned clients, links, dropped; // as take-over restores them
    bool client_socket_open;          // after take-over: left alone or kept
};

// A record's payload length and where its payload starts.
size_t payload_at(const FieldBytes& bytes, size_t record) {
    // A record starts with two bytes of kind and one byte counting its descriptors, then four
    // bytes for each descriptor and four for the payload length. A client with one socket has its
    // payload 11 bytes in, a link with two sockets 15.
    return record + 2 + 1 + 4 * bytes[record + 2] + 4;
}

// Appends a whole field to the client's payload and keeps the record well formed: the stored
// length grows with it, and link_at moves by the same amount as the link behind it. The length
// goes through memcpy, as it may lie at any alignment.
void add_to_client_payload(Spoiled* s, const FieldBytes& field) {
    size_t length_at = payload_at(s->writer.bytes, s->client_at) - 4;
    uint32_t length;
    memcpy(&length, s->writer.bytes.data() + length_at, sizeof length);
    size_t end = length_at + 4 + length;
    s->writer.bytes.insert(s->writer.bytes.begin() + static_cast<long>(end), field.begin(),
                           field.end());
    length += static_cast<uint32_t>(field.size());
    memcpy(s->writer.bytes.data() + length_at, &length, sizeof length);
    s->link_at += field.size();
}

const RefusalCase REFUSAL_CASES[] = {
    {"as written", [](Spoiled*) {}, 1, 1, 0, true},
    {"a field it does not know is skipped",
     [](Spoiled* s) {
         FieldBytes field;
         // The field takes 2 bytes of tag, 4 of length and 5 of text, so the record grows by 11
         // bytes and the client must still come back.
         field_put(&field, 9999, "later", 5);
         add_to_client_payload(s, field);
     },
     1, 1, 0, true},
    {"a field twice",
     [](Spoiled* s) {
         size_t at = payload_at(s->writer.bytes, s->client_at);
         uint32_t length;
         memcpy(&length, s->writer.bytes.data() + at + 2, sizeof length);
         // Copies the first field of the payload, tag and length included: 6 bytes and then its
         // value. Appended at the end it is valid by itself, and what gets the client refused is
         // the tag coming twice.
         FieldBytes first(s->writer.bytes.begin() + static_cast<long>(at),
                          s->writer.bytes.begin() + static_cast<long>(at + 6 + length));
         add_to_client_payload(s, first);
     },
     0, 1, 1, false},
    {"a descriptor that was not given is left open",
     [](Spoiled* s) { s->given.erase(s->given.begin()); }, 0, 1, 1, true},
    {"a second record of the same descriptors",
     [](Spoiled* s) {
         // The link is the last record, so everything from link_at on is that record. Its copy
         // names sockets that the first one already holds; the copy is dropped and the link stays.
         FieldBytes link(s->writer.bytes.begin() + static_cast<long>(s->link_at),
                         s->writer.bytes.end());
         s->writer.bytes.insert(s->writer.bytes.end(), link.begin(), link.end());
     },
     1, 1, 1, true},
    {"a record of a kind it does not know closes its descriptors",
     [](Spoiled* s) {
         // Cuts the link off and puts a record of an unknown kind in its place, holding the last
         // descriptor given. The client before it is not affected.
         s->writer.bytes.resize(s->link_at);
         handover_begin(&s->writer, static_cast<HandoverKind>(99), {s->given.back()});
         field_put(&s->writer.bytes, 1, "x", 1);
         handover_end(&s->writer);
     },
     1, 0, 1, true},
    {"a cut last record", [](Spoiled* s) { s->writer.bytes.resize(s->writer.bytes.size() - 3); }, 1,
     0, 1, true},
    // Tag 10 is the registration deadline's time left: one no clock could reach
    // would overflow the deadline made of it.
    {"a time left longer than any this machine could mean",
     [](Spoiled* s) {
         FieldBytes field;
         // One millisecond past the longest time accepted. The client is refused as a whole and
         // its socket closed, not restored with a shortened deadline.
         field_put_value(&field, 10, HANDOVER_LONGEST_MS + 1);
         add_to_client_payload(s, field);
     },
     0, 1, 1, false},
};

struct Refusal : ::testing::TestWithParam<RefusalCase> {
    InProcessProxy proxy;
    Listener side;
    std::vector<Pair> pairs;
};

// Writes a state of one client and one link, lets the case spoil it, and gives the same bytes
// first to the check and then to the restore. The check has to come first and leave everything
// untouched, since the restore takes the sockets over or closes them.
TEST_P(Refusal, TakeOverAndTheCheckAgree) {
    const RefusalCase& c = GetParam();
    Spoiled s;
    HandoverHeader header{};
    copy_bounded(header.version, "1.0.0", sizeof header.version);
    int listener = listener_socket;
    listener_socket = NO_SOCKET; // the proxy's stays its own
    // Written while both lists are empty, so its size is where the client's record will start in
    // the full state. The same header and the same lack of a listener are needed for both writes.
    HandoverWriter header_only{};
    handover_write_state(&header_only, &header);
    s.client_at = header_only.bytes.size();
    for (int i = 0; i < 3; ++i)
        pairs.push_back(pair_from(side));
    ClientConn* client = append_client(&ClientList);
    half_attach(&client->conn.client, pairs[0].socket, ORDER_CLIENT, nullptr, &client->conn);
    client->conn.client.address = net_peer_address(pairs[0].socket);
    client->state = CLIENT_REGISTERING;
    copy_bounded(session_of(client)->nick, "joe", sizeof session_of(client)->nick);
    line_buffer_reset(&client->input);
    RelayLink* link = append_link(&LinkList);
    half_attach(&link->conn.client, pairs[1].socket, ORDER_LINK, nullptr, &link->conn);
    half_attach(&link->conn.server, pairs[2].socket, ORDER_LINK, nullptr, &link->conn);
    link->conn.client.address = net_peer_address(pairs[1].socket);
    link->conn.server.address = net_peer_address(pairs[2].socket);
    handover_write_state(&s.writer, &header);
    // Gets the link's start in two steps: where the client's payload begins, then its length, read
    // from the four bytes just before that.
    s.link_at = payload_at(s.writer.bytes, s.client_at);
    uint32_t length;
    memcpy(&length, s.writer.bytes.data() + s.link_at - 4, sizeof length);
    s.link_at += length;
    listener_socket = listener;
    retire_connection(&client->conn);
    retire_connection(&link->conn);
    free_retired_records();
    // Copied before the case spoils it. The view given to the check and the restore is made
    // afterwards, because erasing an element changes the size.
    s.given = s.writer.descriptors;
    c.spoil(&s);
    HandoverGiven given = {s.given.data(), static_cast<int>(s.given.size())};

    char reason[200];
    // The check calls the state whole exactly when the restore would drop nothing. An unknown
    // field therefore passes, while an unknown kind of record does not.
    bool whole = handover_check_bytes(s.writer.bytes.data(), s.writer.bytes.size(), given, reason,
                                      sizeof reason);
    EXPECT_EQ(whole, c.dropped == 0) << reason;
    EXPECT_EQ(reason[0] == '\0', whole) << reason;
    // The check kept nothing and closed nothing.
    EXPECT_EQ(ClientList.next, nullptr);
    EXPECT_EQ(LinkList.next, nullptr);
    for (const Pair& pair : pairs)
        EXPECT_TRUE(socket_is_open(pair.socket));

    HandoverOutcome outcome;
    handover_restore(s.writer.bytes.data(), s.writer.bytes.size(), given, &outcome);
    EXPECT_EQ(outcome.clients, c.clients);
    EXPECT_EQ(outcome.links, c.links);
    EXPECT_EQ(outcome.dropped, c.dropped);
    // Pair 0 is the client's socket. It stays open when the client is restored, and also when its
    // descriptor was not given, since the restore must not close what it was not handed.
    EXPECT_EQ(socket_is_open(pairs[0].socket), c.client_socket_open);
    if (outcome.clients > 0) {
        EXPECT_STREQ(session_of(ClientList.next)->nick, "joe");
    }
    // What take-over did not keep and did not close is still the test's.
    for (const Pair& pair : pairs)
        if (half_of_socket(pair.socket) == nullptr && socket_is_open(pair.socket))
            close(pair.socket);
}

INSTANTIATE_TEST_SUITE_P(Handover, Refusal, ::testing::ValuesIn(REFUSAL_CASES), case_name);

TEST(HandoverCheck, ReadsTheMemfdItIsGivenAndNamesWhatWouldNotBeRestored) {
    InProcessProxy proxy;
    HandoverWriter writer{};
    HandoverHeader header{};
    handover_write_state(&writer, &header);
    int memfd = static_cast<int>(memfd_create("handover-test", 0));
    ASSERT_GE(memfd, 0);
    // Writing leaves the file position at the end. The checks that follow still have to find the
    // whole state, more than once, so they cannot depend on that position.
    ASSERT_EQ(write(memfd, writer.bytes.data(), writer.bytes.size()),
              static_cast<ssize_t>(writer.bytes.size()));
    char reason[200];
    EXPECT_TRUE(handover_check(memfd, &listener_socket, 1, reason, sizeof reason)) << reason;
    // The bytes are the same, but no descriptor comes with them, so the listener they name cannot
    // be taken over, and the reason says which socket it was.
    EXPECT_FALSE(handover_check(memfd, nullptr, 0, reason, sizeof reason));
    EXPECT_EQ(std::string(reason),
              "a listener on socket " + std::to_string(listener_socket) + ": not handed over");
    // Cut short where the reason must still end within the room it has.
    char small[8];
    EXPECT_FALSE(handover_check(memfd, nullptr, 0, small, sizeof small));
    // Eight bytes hold seven characters and the NUL, so the reason is cut to fit and still
    // terminated.
    EXPECT_EQ(strlen(small), sizeof small - 1);
    FieldBytes newer = writer.bytes;
    uint32_t format = HANDOVER_FORMAT + 1;
    // Overwrites just the format number, which starts 8 bytes into the state. Everything else is
    // as in the state that passed, so the refusal comes from the format alone.
    memcpy(newer.data() + 8, &format, sizeof format);
    EXPECT_FALSE(handover_check_bytes(newer.data(), newer.size(), {&listener_socket, 1}, reason,
                                      sizeof reason));
    EXPECT_STREQ(reason, "the handover is of a format this binary does not read");
    close(memfd);
    // Nothing is written to this one: a state without a single byte is reported as unreadable, not
    // taken for one with no records.
    int empty = static_cast<int>(memfd_create("handover-test", 0));
    EXPECT_FALSE(handover_check(empty, &listener_socket, 1, reason, sizeof reason));
    EXPECT_STREQ(reason, "the handover cannot be read");
    close(empty);
}

} // namespace
