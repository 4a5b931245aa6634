// SPDX-License-Identifier: MIT
#include "core/lookups.h"

#include "util/bounded.h"
#include "util/net.h"

#include <ares.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

// Resolves names and addresses through one shared c-ares channel driven by the event loop. A
// lookup call either settles the matter itself or hands c-ares a small query that points back to
// the Lookup. c-ares reports the sockets it wants watched through socket_state; their events and
// the channel timer feed ares_process_fd, which runs the answer callbacks. These fill in the
// Lookup, while its delivery task is deferred so that the owner's callback runs later from the
// loop. A deadline for each query bounds the wait, and a query whose Lookup has left is merely
// freed when its answer comes.
int reverse_lookup_deadline_ms = REVERSE_LOOKUP_DEADLINE_MS;
int forward_lookup_deadline_ms = FORWARD_LOOKUP_DEADLINE_MS;

// Held by c-ares until its callback runs, which may be long after the owner left.
struct LookupQuery {
    // Null once the lookup was cancelled or timed out; the callback then has nothing to write to.
    Lookup* lookup;
};

// A socket c-ares asked the loop to watch.
struct NameServerSocket {
    Watch watch;
    NameServerSocket* next;
};

// Opened by the first lookup that needs a query, and null until then and after lookups_reset.
static ares_channel channel = nullptr;
static Timer channel_timer;
static NameServerSocket* name_server_sockets = nullptr;
static std::string chosen_servers;

// c-ares 1.18 waits 5 s per try and tries 4 times by default: far beyond the
// lookups' own deadlines.
constexpr int NAME_SERVER_TIMEOUT_MS = 1500;
constexpr int NAME_SERVER_TRIES = 2;

// Must run after each call that lets c-ares start, retry or finish queries, since its next timeout
// may have changed. ares_timeout returns null when no query is pending, and the timer then rests.
// The extra millisecond makes up for the truncation: 1 s and 499600 µs becomes 1500 ms, not 1499,
// so the timer does not fire before the timeout is due.
static void rearm_channel_timer() {
    timeval wait{};
    if (channel == nullptr || ares_timeout(channel, nullptr, &wait) == nullptr) {
        timer_cancel(&channel_timer);
        return;
    }
    timer_arm(&channel_timer, wait.tv_sec * 1000 + wait.tv_usec / 1000 + 1);
}

static void channel_due(Timer*) {
    // With no socket given, c-ares handles just the queries whose time has run out.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    rearm_channel_timer();
}

static void name_server_ready(Watch* watch) {
    // Both values are copied out first, because the watch may be gone once c-ares has run.
    uint32_t ready = watch->fired;
    ares_socket_t socket = watch->socket;
    // A failure is handed over as both, so that c-ares reads the error.
    uint32_t failed = READY_ERROR | READY_HUNG_UP;
    ares_socket_t readable = (ready & (WANT_READ | failed)) ? socket : ARES_SOCKET_BAD;
    ares_socket_t writable = (ready & (WANT_WRITE | failed)) ? socket : ARES_SOCKET_BAD;
    // May close the socket and free this watch.
    ares_process_fd(channel, readable, writable);
    rearm_channel_timer();
}

// Returns the pointer that leads to the entry, so that the caller can unlink it without knowing
// its predecessor. If the socket is unknown, this is the null pointer at the end of the list, and
// storing an entry there appends it.
static NameServerSocket** place_of(ares_socket_t socket) {
    NameServerSocket** place = &name_server_sockets;
    while (*place != nullptr && (*place)->watch.socket != socket)
        place = &(*place)->next;
    return place;
}

// The place must hold an entry. The loop has to let go of the watch before the memory that
// contains it is freed.
static void forget_socket(NameServerSocket** place) {
    NameServerSocket* gone = *place;
    *place = gone->next;
    loop_unwatch(&gone->watch);
    free(gone);
}

// c-ares calls this whenever its interest in a socket changes; neither reading nor writing means
// that it is done with the socket.
static void socket_state(void*, ares_socket_t socket, int readable, int writable) {
    NameServerSocket** place = place_of(socket);
    if (!readable && !writable) {
        if (*place != nullptr) forget_socket(place);
        return;
    }
    if (*place == nullptr) {
        auto* added = static_cast<NameServerSocket*>(calloc(1, sizeof(NameServerSocket)));
        // The socket then goes unwatched, and the query ends through c-ares's timeouts or the
        // lookup's own deadline.
        if (added == nullptr) return;
        watch_init(&added->watch, socket, ORDER_CLIENT, name_server_ready, nullptr);
        *place = added;
    }
    loop_watch(&(*place)->watch, (readable ? WANT_READ : 0u) | (writable ? WANT_WRITE : 0u));
}

static bool open_channel() {
    if (channel != nullptr) return true;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return false;
    ares_options options{};
    options.sock_state_cb = socket_state;
    options.timeout = NAME_SERVER_TIMEOUT_MS;
    options.tries = NAME_SERVER_TRIES;
    // "f" stands for the hosts file and "b" for DNS, tried in that order. It is an array because
    // the option field takes a non-const pointer.
    char files_first[] = "fb";
    options.lookups = files_first;
    // c-ares reads just the option fields named in this mask; ARES_OPT_TIMEOUTMS also makes it
    // take the timeout as milliseconds and not seconds.
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
        // Null keeps the test at the top truthful, so the next lookup tries to open the channel
        // again.
        channel = nullptr;
        return false;
    }
    timer_init(&channel_timer, channel_due, nullptr);
    if (!chosen_servers.empty()) ares_set_servers_ports_csv(channel, chosen_servers.c_str());
    return true;
}

int lookups_use_servers(const char* servers) {
    chosen_servers = servers;
    // With no channel yet, the list is kept unparsed until open_channel applies it, and the answer
    // is 0.
    if (channel == nullptr) return 0;
    return ares_set_servers_ports_csv(channel, servers) == ARES_SUCCESS ? 0 : -1;
}

// Touches nothing after the callback, which may therefore start another lookup in the same Lookup.
static void deliver(Task* task) {
    auto* lookup = static_cast<Lookup*>(task->owner);
    lookup->done(lookup->owner, lookup);
}

// The query itself is not freed: c-ares still holds the pointer, and `answered` frees it when the
// callback comes.
static void detach_query(Lookup* lookup) {
    if (lookup->query != nullptr) lookup->query->lookup = nullptr;
    lookup->query = nullptr;
}

// c-ares may go on with the query, but its answer no longer reaches this lookup. The owner sees
// found as false, the same as for a name that does not exist.
static void lookup_timed_out(Timer* timer) {
    auto* lookup = static_cast<Lookup*>(timer->owner);
    detach_query(lookup);
    lookup->found = false;
    loop_defer(&lookup->delivery);
}

// Must come before the other lookup calls, since they begin with lookup_cancel, which reads the
// query, the timer and the task set up here.
void lookup_init(Lookup* lookup, void* owner) {
    task_init(&lookup->delivery, deliver, lookup);
    timer_init(&lookup->deadline, lookup_timed_out, lookup);
    lookup->query = nullptr;
    lookup->done = nullptr;
    lookup->owner = owner;
}

// Covers the three ways a result could still arrive: the answer, the deadline, and a delivery
// already deferred. The owner is kept, so the Lookup can be used again.
void lookup_cancel(Lookup* lookup) {
    detach_query(lookup);
    timer_cancel(&lookup->deadline);
    task_cancel(&lookup->delivery);
}

// Drops a lookup still in flight, whose callback is then not called. It also wipes the address and
// name, so callers must not pass pointers to those fields as the new question.
static void start(Lookup* lookup, LookupDone done) {
    lookup_cancel(lookup);
    lookup->done = done;
    lookup->found = false;
    lookup->address = NetAddress{};
    lookup->name[0] = '\0';
}

// The lookup that a finished query belongs to, or none when nobody waits for it.
static bool socket_address_of(const sockaddr* platform, NetAddress* address) {
    *address = NetAddress{};
    if (platform->sa_family == AF_INET) {
        address->family = AF_INET;
        memcpy(address->bytes, &reinterpret_cast<const sockaddr_in*>(platform)->sin_addr, 4);
        return true;
    }
    if (platform->sa_family != AF_INET6) return false;
    address->family = AF_INET6;
    memcpy(address->bytes, &reinterpret_cast<const sockaddr_in6*>(platform)->sin6_addr, 16);
    return true;
}

// Each answer callback must call this first, whatever the status, because it frees the query.
// Delivery is deferred before the caller has written the result; that works because the task runs
// from the loop, after the callback has returned. Null means that the lookup was detached.
static Lookup* answered(void* argument) {
    auto* query = static_cast<LookupQuery*>(argument);
    Lookup* lookup = query->lookup;
    free(query);
    if (lookup == nullptr) return nullptr;
    lookup->query = nullptr;
    timer_cancel(&lookup->deadline);
    loop_defer(&lookup->delivery);
    return lookup;
}

// Families are compared first, so an IPv4-mapped IPv6 address does not equal its IPv4 form.
static bool same_address(const NetAddress* one, const NetAddress* other) {
    if (one->family != other->family) return false;
    size_t length = one->family == AF_INET6 ? 16 : 4;
    return memcmp(one->bytes, other->bytes, length) == 0;
}

// The answer's first address, or, with wanted, that address if the answer holds it
// anywhere; false when there is none.
static bool address_in_answer(const ares_addrinfo* result, const NetAddress* wanted,
                              NetAddress* found) {
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        NetAddress address;
        // An entry that is neither IPv4 nor IPv6 is passed over, and the search goes on.
        if (!socket_address_of(node->ai_addr, &address)) continue;
        if (wanted != nullptr && !same_address(&address, wanted)) continue;
        *found = address;
        return true;
    }
    return false;
}

// The first address of the family asked for; c-ares has sorted them as the
// system's address selection would.
static void name_answered(void* argument, int status, int, ares_addrinfo* result) {
    Lookup* lookup = answered(argument);
    NetAddress address;
    if (lookup != nullptr && status == ARES_SUCCESS && result != nullptr &&
        address_in_answer(result, nullptr, &address)) {
        lookup->address = address;
        lookup->found = true;
    }
    // The result belongs to this callback and is freed even when nobody waits for it.
    if (result != nullptr) ares_freeaddrinfo(result);
}

// Any address of the name may be the one asked about, not only the first.
static void confirm_answered(void* argument, int status, int, ares_addrinfo* result) {
    Lookup* lookup = answered(argument);
    NetAddress address;
    // The match goes to a local variable, so lookup->address keeps the address asked about; found
    // alone changes.
    if (lookup != nullptr && status == ARES_SUCCESS && result != nullptr &&
        address_in_answer(result, &lookup->address, &address))
        lookup->found = true;
    if (result != nullptr) ares_freeaddrinfo(result);
}

// On the early returns found stays false, as `start` left it, and the delivery deferred by
// `answered` still reports the failure. The entry is c-ares's own, so the name is copied and
// nothing is freed.
static void address_answered(void* argument, int status, int, hostent* entry) {
    Lookup* lookup = answered(argument);
    if (lookup == nullptr || status != ARES_SUCCESS || entry == nullptr) return;
    if (entry->h_name == nullptr || entry->h_name[0] == '\0') return;
    copy_bounded(lookup->name, entry->h_name, sizeof lookup->name);
    lookup->found = true;
}

// A query for c-ares, or none (the lookup then fails through the loop).
static LookupQuery* new_query(Lookup* lookup, int deadline_ms) {
    if (net_confinement.on || !open_channel()) return nullptr;
    auto* query = static_cast<LookupQuery*>(malloc(sizeof(LookupQuery)));
    if (query == nullptr) return nullptr;
    // The link and the deadline are set before c-ares sees the query, because its callback may run
    // inside the asking call. Set afterwards, they would leave a pointer to a freed query and a
    // timer for a finished lookup.
    query->lookup = lookup;
    lookup->query = query;
    timer_arm(&lookup->deadline, deadline_ms);
    return query;
}

// A name with an empty label, or longer than DNS allows, can name nothing.
static bool plausible_name(const char* name) {
    size_t length = strlen(name);
    // The limit is 253 characters, plus one for a closing dot: 254 characters pass only if the
    // last is a dot, and 255 never do.
    if (length == 0 || length > 254 || name[0] == '.') return false;
    if (length == 254 && name[253] != '.') return false;
    return strstr(name, "..") == nullptr;
}

void lookup_name(Lookup* lookup, const char* name, int family, LookupDone done) {
    start(lookup, done);
    NetAddress literal;
    if (net_parse_address(name, &literal)) {
        // A literal of the wrong family, or one that confinement rules out, ends as not found,
        // though its address is still stored.
        lookup->found =
            !net_confined_away(&literal) && (family == AF_UNSPEC || family == literal.family);
        lookup->address = literal;
    } else if (plausible_name(name)) {
        LookupQuery* query = new_query(lookup, forward_lookup_deadline_ms);
        if (query != nullptr) {
            ares_addrinfo_hints hints{};
            hints.ai_family = family;
            // The hosts file is read inside this call and may answer at once.
            ares_getaddrinfo(channel, name, nullptr, &hints, name_answered, query);
            // The query may already be freed here, so it must not be touched after the call above.
            rearm_channel_timer();
            return;
        }
    }
    // Reached by literals, implausible names and failed queries, so that these too are delivered
    // from the loop and not inside this call.
    loop_defer(&lookup->delivery);
}

void lookup_address(Lookup* lookup, const NetAddress* address, LookupDone done) {
    start(lookup, done);
    // Copied after `start`, which clears the field; lookup_confirm later compares against it.
    lookup->address = *address;
    LookupQuery* query = new_query(lookup, reverse_lookup_deadline_ms);
    if (query == nullptr) {
        loop_defer(&lookup->delivery);
        return;
    }
    int length = address->family == AF_INET6 ? 16 : 4;
    ares_gethostbyaddr(channel, address->bytes, length, address->family, address_answered, query);
    rearm_channel_timer();
}

// "localhost", "irc.localhost." and the like, in any letter case.
static bool is_localhost_name(const char* name) {
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '.') --length;
    const size_t word = sizeof "localhost" - 1;
    if (length < word || strncasecmp(name + length - word, "localhost", word) != 0) return false;
    return length == word || name[length - word - 1] == '.';
}

void lookup_confirm(Lookup* lookup, int deadline_ms, LookupDone done) {
    // Not `start`, which would wipe the name and address that are the question here.
    lookup_cancel(lookup);
    lookup->done = done;
    lookup->found = false;
    NetAddress literal;
    if (net_parse_address(lookup->name, &literal)) {
        lookup->found = same_address(&literal, &lookup->address);
    } else if (is_localhost_name(lookup->name)) {
        // Loopback by definition (RFC 6761), and not asked: c-ares 1.18 leaks the
        // name on each localhost lookup the hosts file has no line for.
        lookup->found = net_is_loopback(&lookup->address);
    } else if (deadline_ms > 0 && plausible_name(lookup->name)) {
        LookupQuery* query = new_query(lookup, deadline_ms);
        if (query != nullptr) {
            ares_addrinfo_hints hints{};
            // Addresses of the other family could not match, so they are not asked for.
            hints.ai_family = lookup->address.family;
            ares_getaddrinfo(channel, lookup->name, nullptr, &hints, confirm_answered, query);
            rearm_channel_timer();
            return;
        }
    }
    loop_defer(&lookup->delivery);
}

void lookups_reset() {
    if (channel != nullptr) {
        timer_cancel(&channel_timer);
        // Destroying the channel runs the callback of each pending query with an error status,
        // which frees the query and defers a not-found delivery to a lookup still attached.
        ares_destroy(channel);
        channel = nullptr;
    }
    // Removes the watches that c-ares did not give up while closing its sockets.
    while (name_server_sockets != nullptr)
        forget_socket(&name_server_sockets);
    chosen_servers.clear();
    forward_lookup_deadline_ms = FORWARD_LOOKUP_DEADLINE_MS;
    reverse_lookup_deadline_ms = REVERSE_LOOKUP_DEADLINE_MS;
}
