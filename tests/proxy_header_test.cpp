// SPDX-License-Identifier: MIT
// Connections from a trusted balancer begin with a PROXY protocol header, which
// names the client that every later use of its address judges: the log, the bans,
// the cap. The reader alone, as a table of headers, then through the loop.
#include "core/balancer_intake.h"
#include "core/failed_logins.h"
#include "core/proxy_header.h"
#include "support/fixtures.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

// Checks how a PROXY header is read and what the proxy does with the address in it, at two levels.
// The helpers build headers byte by byte, and two tables pair them with the outcome expected. The
// first table drives the reader directly, once with all bytes offered and once with single bytes.
// The second table and the Balancer tests send headers over a socket to an InProcessProxy whose F
// lines say which peers are balancers. They advance its loop with turn and pump_until, then judge
// by the log text, the lines received, users_held() and headers_awaited().
const std::string V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);

// Two bytes, high one first: 6667 is 0x1A0B and gives 0x1A, 0x0B. A value past 65535 loses its
// upper bits, so 65536 would give 0, 0.
std::string be16(size_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

std::string address_bytes(const char* text) {
    NetAddress address = address_from(text);
    return std::string(reinterpret_cast<const char*>(address.bytes),
                       address.family == AF_INET ? 4 : 16);
}

// Version 2: the signature, version and command, family and transport, the length.
std::string v2(uint8_t command, uint8_t family, const std::string& rest) {
    // The length counts only what follows it. A plain IPv4 block is 4 + 4 + 2 + 2 = 12 bytes, so
    // that header is 16 + 12 = 28 bytes long.
    return V2_SIGNATURE + static_cast<char>(command) + static_cast<char>(family) +
           be16(rest.size()) + rest;
}
// Both addresses come before both ports. TLVs go after the ports and are counted in the header's
// length.
std::string v2_tcp4(const char* source, uint16_t port, const std::string& tlvs = "") {
    return v2(0x21, 0x11,
              address_bytes(source) + address_bytes("127.0.0.1") + be16(port) + be16(6667) + tlvs);
}
// Takes the source as 16 raw bytes, so that a row can pass a form built by hand, such as an IPv4
// address mapped into IPv6. The length is not checked here.
std::string v2_tcp6(const std::string& source, uint16_t port) {
    return v2(0x21, 0x21, source + address_bytes("::1") + be16(port) + be16(6667));
}
// Chosen for a C string, which is parsed as an address. The same text in a std::string would pick
// the overload above and be sent as raw bytes.
std::string v2_tcp6(const char* source, uint16_t port) {
    return v2_tcp6(address_bytes(source), port);
}
// The length leaves out the three bytes of type and length: a value of "abcd" makes seven bytes
// with length 4. The value may itself be a run of TLVs, which is how they are nested.
std::string tlv(uint8_t type, const std::string& value) {
    return static_cast<char>(type) + be16(value.size()) + value;
}
// What haproxy sends for a TLS client it terminated: AUTHORITY, then SSL with sub-TLVs.
const std::string HAPROXY_TLVS =
    tlv(0x02, "irc.example.test") +
    tlv(0x20, std::string("\x07\0\0\0\0", 5) + tlv(0x21, "TLSv1.3") + tlv(0x22, "clientcn"));

// One header and what the reader must make of it. Source and port are compared only when step is
// PROXY_HEADER_DONE, so the other rows just fill them with "" and 0.
struct ReaderCase {
    const char* name;
    std::string bytes;
    // PROXY_HEADER_MORE also changes the input: such a row is fed without the client's bytes after
    // it.
    ProxyHeaderStep step;
    const char* source; // "" for the balancer's own connection
    uint16_t port;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

// Must stay below V2_SIGNATURE and HAPROXY_TLVS, since globals of one file are initialised in the
// order written. The bounds are tested from both sides. In version 1, 14 + 91 + 2 = 107 bytes
// pass, while 108 without a line feed are too long. In version 2, a block of 216 bytes passes and
// 217 do not. The 216 zero bytes are a valid block: 12 for addresses and ports, then 204 that
// divide into 68 empty TLVs.
const ReaderCase reader_cases[] = {
    {"v1 TCP4", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 6667\r\n", PROXY_HEADER_DONE, "203.0.113.7",
     40000},
    {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 36266 6667\r\n", PROXY_HEADER_DONE, "2001:db8::7",
     36266},
    {"v1 TCP6 mapped IPv4", "PROXY TCP6 ::ffff:203.0.113.8 ::ffff:127.0.0.1 47082 6667\r\n",
     PROXY_HEADER_DONE, "203.0.113.8", 47082},
    {"v1 destination of the other family", "PROXY TCP6 2001:db8::1 127.0.0.1 40001 6667\r\n",
     PROXY_HEADER_DONE, "2001:db8::1", 40001},
    {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", PROXY_HEADER_DONE, "", 0},
    {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 65535 65535\r\n", PROXY_HEADER_DONE,
     "", 0},
    {"v1 port zero", "PROXY TCP4 203.0.113.7 127.0.0.1 0 6667\r\n", PROXY_HEADER_DONE,
     "203.0.113.7", 0},
    {"v1 leading zero in the address", "PROXY TCP4 203.0.113.07 127.0.0.1 1 2\r\n",
     PROXY_HEADER_MALFORMED, "", 0},
    {"v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::7 127.0.0.1 1 2\r\n", PROXY_HEADER_MALFORMED, "",
     0},
    {"v1 port past 65535", "PROXY TCP4 203.0.113.7 127.0.0.1 65536 2\r\n", PROXY_HEADER_MALFORMED,
     "", 0},
    {"v1 leading zero in a port", "PROXY TCP4 203.0.113.7 127.0.0.1 080 2\r\n",
     PROXY_HEADER_MALFORMED, "", 0},
    {"v1 two spaces", "PROXY TCP4  203.0.113.7 127.0.0.1 1 2\r\n", PROXY_HEADER_MALFORMED, "", 0},
    {"v1 a field too many", "PROXY TCP4 203.0.113.7 127.0.0.1 1 2 3\r\n", PROXY_HEADER_MALFORMED,
     "", 0},
    {"v1 unknown protocol", "PROXY UDP4 203.0.113.7 127.0.0.1 1 2\r\n", PROXY_HEADER_MALFORMED, "",
     0},
    {"v1 lone line feed", "PROXY TCP4 203.0.113.7 127.0.0.1 1 2\n", PROXY_HEADER_MALFORMED, "", 0},
    {"v1 without its end", "PROXY UNKNOWN " + std::string(93, 'a') + "\r", PROXY_HEADER_TOO_LONG,
     "", 0},
    {"v1 longest line", "PROXY UNKNOWN " + std::string(91, 'a') + "\r\n", PROXY_HEADER_DONE, "", 0},
    {"v1 cut", "PROXY TCP4 203.0.113.7 127.0", PROXY_HEADER_MORE, "", 0},
    {"v2 TCP over IPv4", v2_tcp4("203.0.113.9", 45586), PROXY_HEADER_DONE, "203.0.113.9", 45586},
    {"v2 TCP over IPv6", v2_tcp6("2001:db8::9", 40000), PROXY_HEADER_DONE, "2001:db8::9", 40000},
    {"v2 IPv6 mapped IPv4",
     v2_tcp6(std::string(10, '\0') + "\xff\xff" + address_bytes("203.0.113.10"), 1),
     PROXY_HEADER_DONE, "203.0.113.10", 1},
    {"v2 LOCAL", v2(0x20, 0x00, ""), PROXY_HEADER_DONE, "", 0},
    {"v2 LOCAL with an address block", v2(0x20, 0x11, std::string(12, '\1')), PROXY_HEADER_DONE, "",
     0},
    {"v2 with TLVs", v2_tcp4("203.0.113.11", 2, HAPROXY_TLVS), PROXY_HEADER_DONE, "203.0.113.11",
     2},
    {"v2 UDP keeps the balancer", v2(0x21, 0x12, std::string(12, '\1')), PROXY_HEADER_DONE, "", 0},
    {"v2 UNIX keeps the balancer", v2(0x21, 0x31, std::string(216, 'u')), PROXY_HEADER_DONE, "", 0},
    {"v2 TLV past the end", v2_tcp4("203.0.113.9", 1, tlv(0x04, "abcd").substr(0, 5)),
     PROXY_HEADER_MALFORMED, "", 0},
    {"v2 stray byte after the TLVs", v2_tcp4("203.0.113.9", 1, tlv(0x04, "") + "x"),
     PROXY_HEADER_MALFORMED, "", 0},
    {"v2 block shorter than its family", v2(0x21, 0x21, std::string(12, '\1')),
     PROXY_HEADER_MALFORMED, "", 0},
    {"v2 version 1", V2_SIGNATURE + "\x11\x11" + be16(0), PROXY_HEADER_MALFORMED, "", 0},
    {"v2 command 2", v2(0x22, 0x11, std::string(12, '\1')), PROXY_HEADER_MALFORMED, "", 0},
    {"v2 family 4", v2(0x21, 0x41, std::string(12, '\1')), PROXY_HEADER_MALFORMED, "", 0},
    {"v2 transport 3", v2(0x21, 0x13, std::string(12, '\1')), PROXY_HEADER_MALFORMED, "", 0},
    {"v2 longest", v2(0x21, 0x11, std::string(216, '\0')), PROXY_HEADER_DONE, "0.0.0.0", 0},
    {"v2 over its bound", v2(0x21, 0x11, std::string(217, '\0')), PROXY_HEADER_TOO_LONG, "", 0},
    {"v2 cut in the signature", V2_SIGNATURE.substr(0, 7), PROXY_HEADER_MORE, "", 0},
    {"v2 cut in the block", v2_tcp4("203.0.113.9", 1).substr(0, 20), PROXY_HEADER_MORE, "", 0},
    {"wrong v2 signature", std::string("\r\n\r\n\0\r\nQUIX\n\x21\x11", 14) + be16(12),
     PROXY_HEADER_NONE, "", 0},
    {"wrong v1 signature", "PROXI TCP4 203.0.113.7 127.0.0.1 1 2\r\n", PROXY_HEADER_NONE, "", 0},
    {"IRC without a header", "NICK joe\r\n", PROXY_HEADER_NONE, "", 0},
    {"TLS hello without a header", "\x16\x03\x01\x02\x00", PROXY_HEADER_NONE, "", 0},
};

class HeaderReader : public testing::TestWithParam<ReaderCase> {};

// Gives "" for a connection that stands for the balancer itself, which matches the empty source in
// the table. The address is not looked at in that case.
std::string source_text(const ProxySource& source) {
    return source.proxied ? address_text(source.address) : "";
}

} // namespace

// At once, and a byte at a time: the same outcome, and nothing of what follows a
// whole header is taken.
TEST_P(HeaderReader, ReadsWholeOrByteByByte) {
    const ReaderCase& c = GetParam();
    // Follows the header in the same input, so that a reader taking a byte too many is caught by
    // the offset check below.
    const std::string after = "NICK joe\r\n";
    std::string input = c.bytes + after;
    auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    for (bool byte_by_byte : {false, true}) {
        SCOPED_TRACE(byte_by_byte ? "byte by byte" : "at once");
        // A new reader for each pass, because it keeps its progress between calls.
        ProxyHeaderReader reader;
        proxy_header_start(&reader);
        // Zeroed, so that nothing counts as proxied unless the reader says so.
        ProxySource source{};
        ProxyHeaderStep step = PROXY_HEADER_MORE;
        size_t offset = 0;
        // A cut header is all the balancer sent: it never gets the bytes after.
        size_t end = c.step == PROXY_HEADER_MORE ? c.bytes.size() : input.size();
        while (step == PROXY_HEADER_MORE && offset < end) {
            size_t taken = 0;
            // At once, the first call offers the client's bytes as well: for "PROXY UNKNOWN\r\n"
            // that is 25 bytes, of which 15 may be taken.
            size_t offered = byte_by_byte ? 1 : end - offset;
            step = proxy_header_take(&reader, bytes + offset, offered, &taken, &source);
            ASSERT_LE(taken, offered);
            offset += taken;
            if (step == PROXY_HEADER_MORE) {
                // This also keeps the loop finite: a reader that asked for more while taking
                // nothing would be offered the same bytes forever.
                ASSERT_EQ(taken, offered) << "a part is taken whole";
            }
        }
        // A cut row gets here by running out of bytes, with step still PROXY_HEADER_MORE.
        EXPECT_EQ(step, c.step);
        if (c.step == PROXY_HEADER_DONE) {
            EXPECT_EQ(offset, c.bytes.size()) << "the client's own bytes stay";
            EXPECT_EQ(source_text(source), c.source);
            if (source.proxied) {
                EXPECT_EQ(source.port, c.port);
            }
        }
    }
}

// Test names may hold only letters, digits and underscores, so case_name has to make one from each
// row, and no two rows may end up with the same.
INSTANTIATE_TEST_SUITE_P(Table, HeaderReader, testing::ValuesIn(reader_cases), case_name);

namespace {

// Reads and drops lines until one matches; an empty line from next_line ends the search. Lines
// passed over are gone, so successive calls must look for things in the order they arrive.
bool line_containing(InProcessProxy& proxy, Peer& peer, const std::string& needle) {
    for (std::string line = proxy.next_line(peer); !line.empty(); line = proxy.next_line(peer))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// Leaves out PASS, so that a test can append a right or wrong one, or see the proxy ask for it.
std::string registration(const std::string& nick) {
    return "NICK " + nick + "\r\nUSER " + nick + " h s :r\r\n";
}

// One connection from the balancer and the log line it must cause. The expected text also decides
// which half of the test's checks applies, through admitted().
struct BalancerCase {
    const char* name;
    std::string header;
    bool hang_up;         // the balancer closes after the header
    const char* expected; // the log line's text after the time stamp
};
void PrintTo(const BalancerCase& c, std::ostream* out) { *out << c.name; }

// The truncated row needs hang_up, since an open connection would just wait for the rest. The last
// row has an empty header, so the first bytes the proxy sees are the client's NICK.
const BalancerCase balancer_cases[] = {
    {"v1 TCP4", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 6667\r\n", false,
     "Connection from 203.0.113.7"},
    {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 40000 6667\r\n", false, "Connection from 2001:db8::7"},
    {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", false, "Connection from localhost"},
    {"v2 IPv4", v2_tcp4("203.0.113.9", 45586), false, "Connection from 203.0.113.9"},
    {"v2 IPv6", v2_tcp6("2001:db8::9", 40000), false, "Connection from 2001:db8::9"},
    {"v2 LOCAL", v2(0x20, 0x00, ""), false, "Connection from localhost"},
    {"v2 with TLVs", v2_tcp4("203.0.113.11", 2, HAPROXY_TLVS), false,
     "Connection from 203.0.113.11"},
    {"truncated", v2_tcp4("203.0.113.9", 1).substr(0, 20), true,
     "Bad PROXY header from 127.0.0.1 (cut short): closed"},
    {"overlong", "PROXY UNKNOWN " + std::string(120, 'a') + "\r\n", false,
     "Bad PROXY header from 127.0.0.1 (too long): closed"},
    {"malformed", "PROXY TCP4 203.0.113.7 127.0.0.1 99999 6667\r\n", false,
     "Bad PROXY header from 127.0.0.1 (malformed): closed"},
    {"wrong signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12), false,
     "Bad PROXY header from 127.0.0.1 (no header): closed"},
    {"IRC without a header", "", false, "Bad PROXY header from 127.0.0.1 (no header): closed"},
};

class FromBalancer : public testing::TestWithParam<BalancerCase> {};

bool admitted(const BalancerCase& c) { return std::string(c.expected).starts_with("Connection"); }

} // namespace

TEST_P(FromBalancer, HeaderNamesTheClientOrClosesTheConnection) {
    const BalancerCase& c = GetParam();
    InProcessProxy proxy({"F 127.0.0.1"});
    Peer balancer = proxy.connect_client();
    // The client's lines go out in the same write as the header, so the proxy must keep what
    // follows it. The truncated row sends none: it lacks 8 bytes, and the registration would
    // supply them.
    ASSERT_TRUE(balancer.send_all(c.header + (c.hang_up ? "" : registration("joe"))));
    // Closes only the sending half, so the test can still see the proxy close its side.
    if (c.hang_up) shutdown(balancer.socket, SHUT_WR);
    // The newline ends the match, so an address cannot pass as the beginning of a longer one.
    std::string line = std::string(": ") + c.expected + "\n";
    ASSERT_TRUE(proxy.pump_until([&] { return proxy.log_text().find(line) != std::string::npos; }))
        << proxy.log_text();
    if (admitted(c)) {
        std::string last = notice("joe", "type /quote conn [server] <port> <pass> to connect");
        // Reads up to the last line of the greeting; an empty line means it never came and ends
        // the test.
        for (std::string got = proxy.next_line(balancer); got != last;
             got = proxy.next_line(balancer))
            ASSERT_NE(got, "") << "the client registers with the bytes after its header";
        EXPECT_EQ(users_held(), 1u);
    } else {
        EXPECT_TRUE(proxy.wait_closed(balancer));
        EXPECT_EQ(balancer.pending, "") << "a balancer that sent no header is told nothing";
        EXPECT_EQ(users_held(), 0u);
        // A refused connection must also leave the count of those still owing a header.
        EXPECT_EQ(headers_awaited(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FromBalancer, testing::ValuesIn(balancer_cases), case_name);

// Balancers write their header at once, but TCP may cut it anywhere.
TEST(Balancer, HeaderSplitOverManySmallWrites) {
    for (const std::string& header :
         {std::string("PROXY TCP4 203.0.113.7 127.0.0.1 40000 6667\r\n"),
          v2_tcp4("203.0.113.9", 45586, HAPROXY_TLVS)}) {
        InProcessProxy proxy({"F 127.0.0.1"});
        Peer balancer = proxy.connect_client();
        // Sends everything but the last byte, turning the loop after each one so that the proxy
        // can read it before the next is written.
        for (size_t i = 0; i + 1 < header.size(); ++i) {
            ASSERT_TRUE(balancer.send_all(header.substr(i, 1)));
            proxy.turn(1ms);
        }
        EXPECT_EQ(users_held(), 0u) << "nobody is admitted before the header is whole";
        EXPECT_EQ(headers_awaited(), 1);
        // The final byte arrives together with the client's lines, so the header's end falls
        // inside a write.
        ASSERT_TRUE(balancer.send_all(header.back() + registration("joe")));
        // Version 1 begins with 'P' and version 2 with a carriage return, which tells the two
        // headers apart.
        std::string expected = header[0] == 'P' ? "203.0.113.7" : "203.0.113.9";
        EXPECT_TRUE(proxy.pump_until([&] {
            return proxy.log_text().find("Connection from " + expected + "\n") != std::string::npos;
        }));
    }
}

TEST(Balancer, HeaderNotWholeInTimeIsClosed) {
    InProcessProxy proxy({"F 127.0.0.1"});
    // Set before either client connects, so that both are held to it.
    proxy_header_deadline_ms = 150;
    Peer silent = proxy.connect_client();
    Peer partial = proxy.connect_client();
    // A good beginning must not earn more time: this peer has to be closed just like the silent
    // one.
    ASSERT_TRUE(partial.send_all("PROXY TCP4 203.0.113.7"));
    EXPECT_TRUE(proxy.wait_closed(silent));
    EXPECT_TRUE(proxy.wait_closed(partial));
    // Two late headers, one line: the log tells of a broken balancer once a minute.
    std::string log = proxy.log_text();
    EXPECT_NE(log.find("Bad PROXY header from 127.0.0.1 (not in time)"), std::string::npos) << log;
    // The first and last match being the same means there is exactly one. The check before it is
    // needed, as two failed searches would be equal too.
    EXPECT_EQ(log.find("Bad PROXY header"), log.rfind("Bad PROXY header")) << log;
    EXPECT_EQ(headers_awaited(), 0);
}

// Anyone else's header is only bytes it sent: it names nobody, and its client is
// not registered by it.
TEST(Balancer, HeaderFromAnUntrustedAddressIsJustBytes) {
    InProcessProxy proxy({"F 192.0.2.1", "F [2001:db8::]/32"});
    Peer client = proxy.connect_client();
    ASSERT_TRUE(client.send_all("PROXY TCP4 203.0.113.7 127.0.0.1 40000 6667\r\n"));
    ASSERT_TRUE(proxy.pump_until([] { return users_held() == 1; }));
    // Silence is the passing result here, so the wait is kept short.
    EXPECT_EQ(proxy.next_line(client, 300ms), "") << "no notice: it is not registered";
    ASSERT_TRUE(client.send_all(registration("joe")));
    EXPECT_NE(proxy.next_line(client), "");
    std::string log = proxy.log_text();
    EXPECT_NE(log.find(": Connection from localhost\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("203.0.113.7"), std::string::npos) << log;
}

// The client a header names is the one banned and capped; the balancer, which
// carries everyone, is neither, nor are the other clients behind it.
TEST(Balancer, BansAndTheCapCountEachClientBehindTheBalancer) {
    InProcessProxy proxy({"D 0 0 pw", "F 127.0.0.0/8"});
    // Each call is a new connection from the same loopback address; only the header tells the
    // proxy whose it is.
    auto through = [&](const char* client) {
        Peer peer = proxy.connect_client();
        peer.send_all(std::string("PROXY TCP4 ") + client + " 127.0.0.1 40000 6667\r\n");
        return peer;
    };
    for (int attempt = 0; attempt < BAN_FAILURES; ++attempt) {
        Peer guesser = through("203.0.113.5");
        guesser.send_all(registration("g") + "PASS wrong\r\n");
        // Waiting for the answer makes sure this failure has been handled before the next attempt
        // connects.
        ASSERT_TRUE(line_containing(proxy, guesser, "Failed Pass!!"));
    }
    ASSERT_TRUE(proxy.pump_until(
        [&] { return proxy.log_text().find("Banned 203.0.113.5 for 60 s") != std::string::npos; }));
    Peer banned = through("203.0.113.5");
    // The refusal comes on the header alone, before the client has sent a line of its own.
    EXPECT_EQ(proxy.next_line(banned), "ERROR :Too many failed passwords, try again later\n");
    Peer other = through("203.0.113.6");
    other.send_all(registration("o") + "PASS pw\r\n");
    EXPECT_TRUE(line_containing(proxy, other, "Wecome to QEL"));

    std::vector<Peer> crowd;
    unsigned before = users_held();
    // Starts at 1 because the client called other, from the same address, already takes one place.
    // With a cap of 10, nine more fill it and the next one is refused.
    for (int i = 1; i < UNREGISTERED_PER_ADDRESS; ++i)
        crowd.push_back(through("203.0.113.6"));
    // Everyone in the crowd must be admitted first, or the connection meant to be refused could
    // still find room.
    ASSERT_TRUE(proxy.pump_until([&] { return users_held() == before + crowd.size(); }));
    Peer eleventh = through("203.0.113.6");
    EXPECT_EQ(proxy.next_line(eleventh),
              "ERROR :Too many unregistered connections from your address\n");
    // Neither a third client nor the balancer's own check is crowded out.
    Peer third = through("203.0.113.7");
    third.send_all(registration("t"));
    EXPECT_NE(proxy.next_line(third).find("You need to say /quote PASS"), std::string::npos);
    Peer health_check = proxy.connect_client();
    // A LOCAL header names no client, so this connection is judged by the balancer's own address.
    health_check.send_all(v2(0x20, 0x00, "") + registration("h"));
    EXPECT_NE(proxy.next_line(health_check).find("You need to say /quote PASS"), std::string::npos);
}

namespace {

// Made on the first call and shared afterwards. The pki is static as well, so it lives on with the
// files it issued. A failed create() is recorded as a test failure but does not stop the caller.
CertFiles& balancer_cert() {
    static TestPki pki;
    static CertFiles made = [] {
        if (!pki.create()) ADD_FAILURE() << pki.error;
        return pki.server_cert("irc", {"IP:127.0.0.1"});
    }();
    return made;
}

} // namespace

// Balancers send their header before the TLS hello they pass on.
TEST(Balancer, TlsPortReadsTheHeaderBeforeTheHandshake) {
    const CertFiles& cert = balancer_cert();
    InProcessProxy proxy(
        {"F 127.0.0.1", "T " + std::to_string(free_port()) + " " + cert.cert + " " + cert.key});
    // The header goes out in the clear, ahead of the first TLS bytes.
    TlsPeer client = TlsPeer::begin_connect_after(proxy.tls_port, v2_tcp6("2001:db8::42", 50000));
    // Client and proxy share this thread, so the handshake advances only if the client's step and
    // the proxy's loop take turns.
    ASSERT_TRUE(proxy.pump_until([&] { return client.handshake_step(); }));
    ASSERT_TRUE(client.ready()) << client.error;
    ASSERT_TRUE(client.send_all(registration("tls")));
    // Here too the client must be polled between turns of the loop, or the decrypted reply would
    // never be collected.
    EXPECT_TRUE(proxy.pump_until([&] {
        client.poll_input();
        return client.has_line();
    }));
    std::string log = proxy.log_text();
    EXPECT_NE(log.find(": Connection from 2001:db8::42\n"), std::string::npos) << log;
}
