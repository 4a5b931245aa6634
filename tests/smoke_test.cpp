// SPDX-License-Identifier: MIT
#include "core/lists.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

// Registers over an in-process proxy, with NICK and USER in a single send, and expects the two
// connect notices in exactly this order.
TEST(Smoke, RegistersAndGetsConnectNotices) {
    InProcessProxy proxy;
    Peer client = proxy.admit_client();
    client.send_all("NICK joe\r\nUSER a b c :real name\r\n");
    EXPECT_EQ(proxy.next_line(client),
              notice("joe", "Level two, lets connect to something real now"));
    EXPECT_EQ(proxy.next_line(client),
              notice("joe", "type /quote conn [server] <port> <pass> to connect"));
}
