// SPDX-License-Identifier: MIT
// BWHO to a supervisor that reads late through a small receive buffer: the
// listing goes out as its socket drains, so every line arrives whole, in order,
// and what the supervisor asked next follows it.
#include "core/teardown.h"
#include "support/fixtures.h"
#include "support/records.h"
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int LINKS = 5000;
const std::string kLongNick(255, 'n');
const std::string kLongHost(255, 'h');
// A long nick of its own: every notice carries it.
const std::string kBoss(255, 'b');

CertFiles& certificate() {
    static TestPki pki;
    static CertFiles made = [] {
        if (!pki.create()) ADD_FAILURE() << pki.error;
        return pki.server_cert("proxy", {"IP:127.0.0.1"});
    }();
    return made;
}

// The supervisor's side, on either port.
struct Supervisor {
    Peer plain;
    TlsPeer tls;
    bool over_tls = false;
    int socket() const { return over_tls ? tls.socket : plain.socket; }
    std::string& pending() { return over_tls ? tls.pending : plain.pending; }
    bool poll() { return over_tls ? tls.poll_input() : plain.poll_input(); }
    bool send(const std::string& bytes) {
        return over_tls ? tls.send_all(bytes) : plain.send_all(bytes);
    }
};

// A supervisor's connection through a receive buffer of 1 KB from the start, so
// that the window it offers stays small.
int connect_small(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(port));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// TLS over such a connection; the proxy's certificate is not what is tested.
TlsPeer tls_over(int fd) {
    TlsPeer peer;
    peer.socket = fd;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    peer.ssl = SSL_new(context);
    SSL_CTX_free(context);
    SSL_set_fd(peer.ssl, fd);
    SSL_set_connect_state(peer.ssl);
    peer.state = TlsState::Handshaking;
    return peer;
}

// Each link over one socket pair of its own: nothing flows, it is only listed.
std::vector<RelayLink*> add_links(int count) {
    std::vector<RelayLink*> links;
    for (int i = 0; i < count; ++i) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) break;
        std::string nick = std::to_string(i) + kLongNick.substr(std::to_string(i).size());
        links.push_back(add_link_of(ends[0], ends[1], nick.c_str(), kLongHost.c_str()));
    }
    return links;
}

std::string listed(const RelayLink* link) {
    return notice(kBoss, "(FD " + std::to_string(link_client_socket(link)) + ")[" + link->nick +
                             "@" + link->host + "]");
}

struct PortCase {
    const char* name;
    bool tls;
    bool links_end; // every seventh link not listed yet ends while the supervisor waits
};
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class SlowSupervisor : public testing::TestWithParam<PortCase> {};

TEST_P(SlowSupervisor, GetsEveryLineWholeAndInOrderThenItsNextReply) {
    const PortCase& c = GetParam();
    std::vector<std::string> lines;
    if (c.tls)
        lines.push_back("T " + std::to_string(free_port()) + " " + certificate().cert + " " +
                        certificate().key);
    InProcessProxy proxy(lines);
    Supervisor boss;
    boss.over_tls = c.tls;
    int fd = connect_small(c.tls ? proxy.tls_port : proxy.port);
    ASSERT_GE(fd, 0);
    if (c.tls) {
        boss.tls = tls_over(fd);
        ASSERT_TRUE(proxy.pump_until([&] { return boss.tls.handshake_step(); }));
        ASSERT_TRUE(boss.tls.ready()) << boss.tls.error;
    } else {
        boss.plain = Peer(fd);
    }
    ASSERT_TRUE(boss.send("NICK " + kBoss + "\r\nUSER b h s :r\r\nMAIN supersecret\r\n"));
    std::string welcome = notice(kBoss, "Welcome Supervisor!!");
    ASSERT_TRUE(proxy.pump_until([&] {
        boss.poll();
        return boss.pending().find(welcome) != std::string::npos;
    }));
    boss.pending().clear();

    std::vector<RelayLink*> links = add_links(LINKS);
    ASSERT_EQ(links.size(), size_t(LINKS));
    ASSERT_TRUE(boss.send("BWHO\r\nVN\r\n"));

    // Nothing is read for two seconds: whatever the socket cannot take waits.
    auto late = std::chrono::steady_clock::now() + 2s;
    proxy.pump_until([&] { return std::chrono::steady_clock::now() > late; }, 5s);
    ClientConn* record = ClientList.next;
    ASSERT_NE(record, nullptr);

    // Links end meanwhile, the one the listing stands at among them: they are skipped.
    std::vector<std::string> expected;
    size_t at = 0;
    if (c.links_end) {
        ASSERT_EQ(record->state, CLIENT_LISTING) << "the listing was not waiting on the reader";
        while (at < links.size() && links[at]->serial < record->cursor.next)
            expected.push_back(listed(links[at++]));
        ASSERT_LT(at + 100, links.size()) << "the kernel took nearly all of it";
    }
    for (size_t i = at; i < links.size(); ++i) {
        if (c.links_end && (i - at) % 7 == 0)
            close_connection(&links[i]->conn, CLOSE_BKILL);
        else
            expected.push_back(listed(links[i]));
    }
    std::string next_reply = notice(kBoss, "Nulling out Vhost to system internal default");
    expected.push_back(next_reply);

    // Then it catches up: a receive window of a few hundred bytes would take
    // minutes over TCP, whatever the proxy does.
    int usual = 256 * 1024;
    ASSERT_EQ(setsockopt(boss.socket(), SOL_SOCKET, SO_RCVBUF, &usual, sizeof usual), 0);
    // Read until the reply after the listing, or until nothing has come for a while.
    std::vector<std::string> got;
    auto progress = std::chrono::steady_clock::now();
    bool stalled = false;
    bool ended = proxy.pump_until(
        [&] {
            boss.poll();
            size_t end;
            while ((end = boss.pending().find('\n')) != std::string::npos) {
                got.push_back(boss.pending().substr(0, end + 1));
                boss.pending().erase(0, end + 1);
                progress = std::chrono::steady_clock::now();
            }
            stalled = std::chrono::steady_clock::now() - progress > 10s;
            return stalled || (!got.empty() && got.back() == next_reply);
        },
        60s);
    ended = ended && !stalled;
    ASSERT_TRUE(ended) << got.size() << " lines of " << expected.size();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "line " << i;
    EXPECT_EQ(record->state, CLIENT_REGISTERING);
}

const PortCase kPorts[] = {
    {"D port", false, false},
    {"T port", true, false},
    {"D port, links ending meanwhile", false, true},
    {"T port, links ending meanwhile", true, true},
};
INSTANTIATE_TEST_SUITE_P(Ports, SlowSupervisor, testing::ValuesIn(kPorts), case_name);

} // namespace
