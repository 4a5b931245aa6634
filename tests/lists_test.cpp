// SPDX-License-Identifier: MIT
#include "core/lists.h"
#include "core/teardown.h"
#include "support/records.h"
#include "util/net.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Socket numbers far above anything this test opens: the list operations only
// compare them, and a stray close of one would hit nothing.
constexpr int FAKE = 9000;

// Starts each test with empty lists and frees what is left without closing the
// fake socket numbers; the allocation hook is put back too.
struct EmptyLists {
    // The checks are EXPECT because googletest's fatal ASSERT macros cannot be used in a
    // constructor. A record left by an earlier test is reported here, against the test that finds
    // it.
    EmptyLists() {
        EXPECT_EQ(ClientList.next, nullptr);
        EXPECT_EQ(LinkList.next, nullptr);
        // The heads are cleared even when a check above failed, so leftovers cannot also upset the
        // order and count checks of this test.
        ClientList.next = nullptr;
        LinkList.next = nullptr;
    }
    ~EmptyLists() {
        // Comes first so that a test which returned early through an ASSERT does not leave the
        // hook set for the next one.
        lists_fail_allocations = false;
        // Retiring a record takes it off its list, so the head is read afresh on each pass and the
        // loop ends when nothing hangs from it. Stepping through next pointers instead would read
        // a record after it was retired.
        while (ClientList.next != nullptr)
            retire_connection(&ClientList.next->conn);
        while (LinkList.next != nullptr)
            retire_connection(&LinkList.next->conn);
        // Runs after both loops, so that it covers the clients and the links they retired.
        free_retired_records();
    }
};

// Returns void because ASSERT_NE needs that. A failed append ends this helper alone; the calling
// test goes on and its own comparisons then fail.
void add_clients(const std::vector<int>& sockets) {
    for (int socket : sockets) {
        ClientConn* client = append_client(&ClientList);
        ASSERT_NE(client, nullptr);
        // The record's own conn goes in as the last argument; retire_holder gets it back from the
        // socket through watch.owner.
        half_attach(&client->conn.client, socket, ORDER_CLIENT, nullptr, &client->conn);
    }
}

// Each link as {client socket, server socket}.
void add_links(const std::vector<std::pair<int, int>>& sockets) {
    for (auto [client_socket, server_socket] : sockets) {
        RelayLink* link = append_link(&LinkList);
        ASSERT_NE(link, nullptr);
        // Both halves are given the same conn, so a lookup by either socket leads to the one
        // record of the link.
        half_attach(&link->conn.client, client_socket, ORDER_LINK, nullptr, &link->conn);
        half_attach(&link->conn.server, server_socket, ORDER_LINK, nullptr, &link->conn);
    }
}

// The record that holds the socket is retired, as a close retires it; false when
// none does.
bool retire_holder(int socket) {
    Half* half = half_of_socket(socket);
    // Covers a number that no record holds as well as NO_SOCKET; there is no owner to read in
    // either case.
    if (half == nullptr) return false;
    // The cast holds because the helpers above attach halves with a Connection as owner.
    retire_connection(static_cast<Connection*>(half->watch.owner));
    return true;
}

// The sockets in list order. Comparing the whole vector checks content, order and length at once,
// so a lost, doubled or misplaced record shows up.
std::vector<int> client_sockets() {
    std::vector<int> sockets;
    for (const ClientConn* client = ClientList.next; client != nullptr; client = client->next)
        sockets.push_back(client_socket(client));
    return sockets;
}

std::vector<std::pair<int, int>> link_sockets() {
    std::vector<std::pair<int, int>> sockets;
    for (const RelayLink* link = LinkList.next; link != nullptr; link = link->next)
        sockets.emplace_back(link_client_socket(link), link_server_socket(link));
    return sockets;
}

} // namespace

TEST(Lists, AppendKeepsOrderNewestLastAndZeroed) {
    EmptyLists lists;
    add_clients({FAKE + 1, FAKE + 2, FAKE + 3});
    add_links({{FAKE + 10, FAKE + 11}, {FAKE + 12, FAKE + 13}});
    EXPECT_EQ(client_sockets(), (std::vector<int>{FAKE + 1, FAKE + 2, FAKE + 3}));
    EXPECT_EQ(link_sockets(),
              (std::vector<std::pair<int, int>>{{FAKE + 10, FAKE + 11}, {FAKE + 12, FAKE + 13}}));
    // A new record starts cleared, its protocol's session too: no stale text, flags
    // or held bytes.
    use_protocol(&client_line_protocol);
    ClientConn* client = append_client(&ClientList);
    ASSERT_NE(client, nullptr);
    // Three clients are already on the list, so a null next shows that the fourth went to the end.
    EXPECT_EQ(client->next, nullptr);
    EXPECT_EQ(session_of(client)->flags, 0u);
    EXPECT_STREQ(session_of(client)->nick, "");
    EXPECT_EQ(client->input.length, 0);
    RelayLink* link = append_link(&LinkList);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->next, nullptr);
    // A half's held is non-null while bytes wait for that side, so both must start null.
    EXPECT_EQ(link->conn.server.held, nullptr);
    EXPECT_EQ(link->conn.client.held, nullptr);
}

TEST(Lists, RetireClientAtEachPlace) {
    struct Case {
        const char* name;
        int socket;
        bool removed;
        // The sockets expected to remain, in list order.
        std::vector<int> left;
    };
    const Case cases[] = {
        {"head", FAKE + 1, true, {FAKE + 2, FAKE + 3}},
        {"middle", FAKE + 2, true, {FAKE + 1, FAKE + 3}},
        {"tail", FAKE + 3, true, {FAKE + 1, FAKE + 2}},
        {"unknown", FAKE + 4, false, {FAKE + 1, FAKE + 2, FAKE + 3}},
        {"no socket", NO_SOCKET, false, {FAKE + 1, FAKE + 2, FAKE + 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so its destructor empties the lists after each case and the next
        // one starts again from the same three clients.
        EmptyLists lists;
        add_clients({FAKE + 1, FAKE + 2, FAKE + 3});
        EXPECT_EQ(retire_holder(c.socket), c.removed);
        EXPECT_EQ(client_sockets(), c.left);
        // The list still ends where it should: a new record goes after the last one left.
        add_clients({FAKE + 9});
        // For "middle", 9002 goes, left is {9001, 9003} and the list must then read {9001, 9003,
        // 9009}. "tail" matters most: with 9003 gone, the new record has to hang from 9002 and not
        // from the retired one.
        std::vector<int> after = c.left;
        after.push_back(FAKE + 9);
        EXPECT_EQ(client_sockets(), after);
    }
    // The loop's own guard is gone by now, so this part runs on lists that are really empty:
    // retiring must report false and leave the head alone.
    EmptyLists lists;
    EXPECT_FALSE(retire_holder(FAKE + 1));
    EXPECT_EQ(ClientList.next, nullptr);
}

TEST(Lists, RetireLinkByEitherSocketAtEachPlace) {
    using Links = std::vector<std::pair<int, int>>;
    const Links three = {{FAKE + 1, FAKE + 2}, {FAKE + 3, FAKE + 4}, {FAKE + 5, FAKE + 6}};
    struct Case {
        const char* name;
        int socket;
        bool removed;
        Links left;
    };
    // Each place is tried twice, because a link has two sockets and either one must take the whole
    // link away, the other socket with it.
    const Case cases[] = {
        {"head by client socket", FAKE + 1, true, {three[1], three[2]}},
        {"head by server socket", FAKE + 2, true, {three[1], three[2]}},
        {"middle by client socket", FAKE + 3, true, {three[0], three[2]}},
        {"middle by server socket", FAKE + 4, true, {three[0], three[2]}},
        {"tail by client socket", FAKE + 5, true, {three[0], three[1]}},
        {"tail by server socket", FAKE + 6, true, {three[0], three[1]}},
        {"unknown", FAKE + 7, false, three},
        {"no socket", NO_SOCKET, false, three},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyLists lists;
        add_links(three);
        EXPECT_EQ(retire_holder(c.socket), c.removed);
        EXPECT_EQ(link_sockets(), c.left);
        add_links({{FAKE + 20, FAKE + 21}});
        // The same end-of-list check as for clients: after "tail by server socket" the new pair
        // must follow {9003, 9004}.
        Links after = c.left;
        after.emplace_back(FAKE + 20, FAKE + 21);
        EXPECT_EQ(link_sockets(), after);
    }
    EmptyLists lists;
    EXPECT_FALSE(retire_holder(FAKE + 1));
    EXPECT_EQ(LinkList.next, nullptr);
}

TEST(Lists, FindLinkAndPartnerByEitherSocket) {
    EmptyLists lists;
    add_links({{FAKE + 1, FAKE + 2}, {FAKE + 3, FAKE + 4}, {FAKE + 5, FAKE + 6}});
    // The middle link, {9003, 9004}, taken by its position so that find_link can later be checked
    // for the very same record, not just for equal socket numbers.
    RelayLink* second = LinkList.next->next;
    struct Case {
        int socket;
        int partner;
        int link_client_socket; // of the link found; -1 for none
    };
    const Case cases[] = {
        {FAKE + 1, FAKE + 2, FAKE + 1}, {FAKE + 2, FAKE + 1, FAKE + 1},
        {FAKE + 3, FAKE + 4, FAKE + 3}, {FAKE + 4, FAKE + 3, FAKE + 3},
        {FAKE + 5, FAKE + 6, FAKE + 5}, {FAKE + 6, FAKE + 5, FAKE + 5},
        {FAKE + 7, NO_SOCKET, -1},      {NO_SOCKET, NO_SOCKET, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        EXPECT_EQ(partner_socket(c.socket), c.partner);
        RelayLink* found = find_link(c.socket);
        if (c.link_client_socket < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Fatal, since the next line reads through the pointer.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(link_client_socket(found), c.link_client_socket);
        }
    }
    EXPECT_EQ(find_link(FAKE + 4), second);
    // A retired link is found no more, by either socket.
    retire_connection(&second->conn);
    // One lookup goes by the client socket and the other by the server socket, so neither side may
    // still lead to the retired link.
    EXPECT_EQ(find_link(FAKE + 3), nullptr);
    EXPECT_EQ(partner_socket(FAKE + 4), NO_SOCKET);
}

TEST(Lists, CountUsersCountsClientsAndLinks) {
    struct Case {
        size_t clients;
        size_t links;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {0, 1}, {3, 2}, {2, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clients << " clients, " << c.links << " links");
        EmptyLists lists;
        // Clients get 9000, 9001 and so on, links the pairs 9100/9101, 9102/9103 and so on. The
        // ranges stay apart as long as a case has at most 100 clients.
        for (size_t i = 0; i < c.clients; ++i)
            add_clients({FAKE + static_cast<int>(i)});
        for (size_t i = 0; i < c.links; ++i)
            add_links(
                {{FAKE + 100 + 2 * static_cast<int>(i), FAKE + 101 + 2 * static_cast<int>(i)}});
        // For {2, 5} this is 7; counting sockets would give 12.
        EXPECT_EQ(users_held(), c.clients + c.links);
        // A link is one user, though it holds two sockets.
        EXPECT_EQ(link_count(), c.links);
        EXPECT_EQ(client_count(), c.clients);
    }
}

// Freeing everything closes each record's sockets, so the far ends see the close.
TEST(Lists, FreeAllConnectionsEmptiesBothListsAndClosesSockets) {
    EmptyLists lists;
    // Real socket pairs are used here instead of FAKE numbers, because the test must see from the
    // far end that the near end was closed.
    Peer client_ends[2];
    Peer link_client_end;
    Peer link_server_end;
    add_pair_client(&client_ends[0]);
    add_pair_client(&client_ends[1]);
    RelayLink* link = add_pair_link(&link_client_end, &link_server_end);
    ASSERT_NE(link, nullptr);
    close_every_connection();
    EXPECT_EQ(ClientList.next, nullptr);
    EXPECT_EQ(LinkList.next, nullptr);
    EXPECT_EQ(users_held(), 0u);
    // Both ends of the link are checked, so closing just one of its two sockets would fail.
    for (Peer* end : {&client_ends[0], &client_ends[1], &link_client_end, &link_server_end})
        EXPECT_TRUE(wait_closed_blocking(*end));
    // Emptied lists take new records again.
    add_clients({FAKE + 1});
    EXPECT_EQ(client_sockets(), std::vector<int>{FAKE + 1});
}

TEST(Lists, FailedAllocationReturnsNullAndLeavesTheListAlone) {
    EmptyLists lists;
    add_clients({FAKE + 1, FAKE + 2});
    add_links({{FAKE + 3, FAKE + 4}});
    // Set after the lists are filled, because the helpers append through the same hook and would
    // fail too.
    lists_fail_allocations = true;
    EXPECT_EQ(append_client(&ClientList), nullptr);
    EXPECT_EQ(append_link(&LinkList), nullptr);
    EXPECT_EQ(client_sockets(), (std::vector<int>{FAKE + 1, FAKE + 2}));
    EXPECT_EQ(link_sockets(), (std::vector<std::pair<int, int>>{{FAKE + 3, FAKE + 4}}));
    // The second client must still be the last: a failed append may not leave a partly linked
    // record behind it.
    EXPECT_EQ(ClientList.next->next->next, nullptr);
    EXPECT_EQ(LinkList.next->next, nullptr);
}

TEST(Lists, FailedAllocationOnEmptyListsKeepsThemEmpty) {
    EmptyLists lists;
    lists_fail_allocations = true;
    EXPECT_EQ(append_client(&ClientList), nullptr);
    EXPECT_EQ(append_link(&LinkList), nullptr);
    EXPECT_EQ(ClientList.next, nullptr);
    EXPECT_EQ(LinkList.next, nullptr);
    // Allocation is allowed again before the append, which then shows that the earlier failures
    // did not spoil the empty list: the new client becomes its first record.
    lists_fail_allocations = false;
    add_clients({FAKE + 1});
    EXPECT_EQ(client_sockets(), std::vector<int>{FAKE + 1});
}
