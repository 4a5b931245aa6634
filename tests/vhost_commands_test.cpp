// SPDX-License-Identifier: MIT
#include "support/records.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

// Lines a client sends, and exactly the notice texts that come back.
struct Step {
    // Sent as it stands, so it carries its own line ends and may hold several commands.
    std::string send;
    // The bare texts; the test wraps each one with proxy.notice before comparing. An empty list
    // means that no reply is expected.
    std::vector<std::string> texts;
};

// The steps run in order on one client of one proxy, so a vhost set by one step is what the next
// step starts from.
struct Scenario {
    const char* name;
    std::vector<std::string> config;
    bool registered; // as joe; otherwise admitted only, with no nickname
    std::vector<Step> steps;
    // Compared with the client's vhost after the last step. An empty string is the state that the
    // listing shows as -SYSTEM DEFAULT-.
    const char* final_vhost;
};
// Test output names the case, not its bytes.
void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

// The X line sets the default. The V lines are numbered from 0 in this order in the listing, and
// the default gets no number.
const std::vector<std::string> kThreeVhosts = {"X 127.0.0.5", "V 127.0.0.2", "V 127.0.0.3",
                                               "V 127.0.0.4"};

// Used both for a new client and after VD, which must bring back the same listing.
const std::vector<std::string> kListingOfDefault = {"Listing Vhosts", "Default Vhost: 127.0.0.5",
                                                    " (0) 127.0.0.2", " (1) 127.0.0.3",
                                                    " (2) 127.0.0.4", "End of Vhost list"};

const Scenario kScenarios[] = {
    {"no V lines: one line", {}, true, {{"VIP\r\n", {"End of Vhost list"}}}, ""},
    {"no V lines with a default: still one line",
     {"X 127.0.0.5"},
     true,
     {{"V\r\n", {"End of Vhost list"}}},
     "127.0.0.5"},
    {"three V lines and a default",
     kThreeVhosts,
     true,
     {{"VIP\r\n", kListingOfDefault}},
     "127.0.0.5"},
    {"listing after VN shows the system default",
     kThreeVhosts,
     true,
     {{"VN\r\n", {"Nulling out Vhost to system internal default"}},
      {"VIP\r\n",
       {"Listing Vhosts", "Default Vhost: -SYSTEM DEFAULT-", " (0) 127.0.0.2", " (1) 127.0.0.3",
        " (2) 127.0.0.4", "End of Vhost list"}}},
     ""},
    {"a name outside the list is accepted and listed",
     kThreeVhosts,
     true,
     {{"VIP localhost\r\n", {"Switching Vhost to localhost (127.0.0.1)"}},
      {"VIP\r\n",
       {"Listing Vhosts", "Default Vhost: localhost", " (0) 127.0.0.2", " (1) 127.0.0.3",
        " (2) 127.0.0.4", "End of Vhost list"}}},
     "localhost"},
    {"mixed case kept as typed",
     {},
     true,
     {{"VIP LocalHost\r\n", {"Switching Vhost to LocalHost (127.0.0.1)"}}},
     "LocalHost"},
    {"two parameters: the first is used",
     {},
     true,
     {{"vi 127.0.0.2 127.0.0.3\r\n", {"Switching Vhost to 127.0.0.2 (127.0.0.2)"}}},
     "127.0.0.2"},
    {"unresolvable name leaves the vhost",
     kThreeVhosts,
     true,
     {{"VIP 127.0.0.3\r\n", {"Switching Vhost to 127.0.0.3 (127.0.0.3)"}},
      {"VIP bad..name\r\n", {"Vhost bad..name invalid"}}},
     "127.0.0.3"},
    {"a bracketed IPv6 literal is taken as a V line takes it",
     kThreeVhosts,
     true,
     {{"VIP [2001:db8::10]\r\n", {"Switching Vhost to 2001:db8::10 (2001:db8::10)"}},
      {"VIP\r\n",
       {"Listing Vhosts", "Default Vhost: 2001:db8::10", " (0) 127.0.0.2", " (1) 127.0.0.3",
        " (2) 127.0.0.4", "End of Vhost list"}},
      {"VIP [::1]\r\n", {"Switching Vhost to ::1 (::1)"}}},
     "::1"},
    {"only one whole pair of brackets is taken off",
     {},
     true,
     {{"VIP 127.0.0.3\r\n", {"Switching Vhost to 127.0.0.3 (127.0.0.3)"}},
      {"VIP [::1\r\n", {"Vhost [::1 invalid"}},
      {"VIP [[::1]]\r\n", {"Vhost [::1] invalid"}},
      {"VIP []\r\n", {"Vhost  invalid"}}},
     "127.0.0.3"},
    {"the unspecified and broadcast addresses are refused",
     {},
     true,
     {{"VIP 127.0.0.3\r\n", {"Switching Vhost to 127.0.0.3 (127.0.0.3)"}},
      {"VIP 0.0.0.0\r\n", {"Vhost 0.0.0.0 invalid"}},
      {"VIP 0\r\n", {"Vhost 0 invalid"}},
      {"VIP 255.255.255.255\r\n", {"Vhost 255.255.255.255 invalid"}},
      {"VIP ::\r\n", {"Vhost :: invalid"}},
      {"VIP [::]\r\n", {"Vhost :: invalid"}},
      {"VIP ::ffff:0.0.0.0\r\n", {"Vhost ::ffff:0.0.0.0 invalid"}},
      {"VIP ::ffff:255.255.255.255\r\n", {"Vhost ::ffff:255.255.255.255 invalid"}},
      {"VIP 255.255.255.254\r\n", {"Switching Vhost to 255.255.255.254 (255.255.255.254)"}}},
     "255.255.255.254"},
    {"VDF puts the configured default back",
     kThreeVhosts,
     true,
     {{"VIP localhost\r\n", {"Switching Vhost to localhost (127.0.0.1)"}},
      {"VD\r\n", {"Switching Vhost back to default (127.0.0.5)"}},
      {"VIP\r\n", kListingOfDefault}},
     "127.0.0.5"},
    {"VDF without a default empties the vhost",
     {},
     true,
     {{"VIP localhost\r\n", {"Switching Vhost to localhost (127.0.0.1)"}},
      {"VDF extra\r\n", {"Switching Vhost back to default"}}},
     ""},
    {"VIP before registration: no reply, no change",
     {"X 127.0.0.5"},
     false,
     {{"NICK joe\r\nVIP localhost\r\nVIP\r\n", {}}},
     "127.0.0.5"},
};

// Adds nothing of its own; it gives the table a suite to be instantiated under.
class VhostCommands : public testing::TestWithParam<Scenario> {};

TEST_P(VhostCommands, NoticesAndVhost) {
    const Scenario& scenario = GetParam();
    InProcessProxy proxy(scenario.config);
    Peer client = scenario.registered ? register_client(proxy, "joe") : proxy.admit_client();
    for (const Step& step : scenario.steps) {
        SCOPED_TRACE("after sending: " + step.send);
        std::vector<std::string> want;
        for (const auto& text : step.texts)
            want.push_back(notice("joe", text));
        client.send_all(step.send);
        EXPECT_EQ(collect_lines(proxy, client, want.size()), want);
    }
    ASSERT_NE(ClientList.next, nullptr);
    EXPECT_STREQ(ClientList.next->vhost, scenario.final_vhost);
}

// Each table row becomes a test of its own, named by case_name.
INSTANTIATE_TEST_SUITE_P(Scenarios, VhostCommands, testing::ValuesIn(kScenarios), case_name);

// VDF and VN need no registration; before NICK the notice has an empty nickname.
TEST(VhostBeforeNick, DefaultAndNullAnswerWithEmptyNick) {
    InProcessProxy proxy({"X 127.0.0.5"});
    Peer client = proxy.admit_client();
    ASSERT_NE(ClientList.next, nullptr);
    client.send_all("VN\r\n");
    EXPECT_EQ(proxy.next_line(client),
              ":Qel!system@qel.proxy NOTICE  :Nulling out Vhost to system internal default\n");
    EXPECT_STREQ(ClientList.next->vhost, "");
    client.send_all("VDF\r\n");
    EXPECT_EQ(proxy.next_line(client),
              ":Qel!system@qel.proxy NOTICE  :Switching Vhost back to default (127.0.0.5)\n");
    EXPECT_STREQ(ClientList.next->vhost, "127.0.0.5");
    // Neither counts towards registration.
    EXPECT_EQ(session_of(ClientList.next)->flags & (CF_NICK | CF_USER | CF_READY), 0u);
}

} // namespace
