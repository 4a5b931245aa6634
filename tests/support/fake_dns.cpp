// SPDX-License-Identifier: MIT
#include "support/fake_dns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t type_a = 1, type_ptr = 12, type_txt = 16, type_aaaa = 28;
// The id, the flags and four counts of two bytes each; the question starts right behind them, at
// offset 12.
constexpr size_t header_size = 12;
constexpr size_t udp_limit = 512; // what a client without EDNS takes over UDP
constexpr int poll_ms = 50;       // how long the stop flag may go unseen

struct Question {
    std::string name; // dotted, as asked
    uint16_t type = 0;
    uint16_t klass = 0;
    size_t end = 0; // offset just past the question
};

// The form in which names are table keys and are counted: "Irc.Test." and "irc.test" become one.
// The cast matters because tolower is undefined for negative values, which a plain char can hold.
std::string normalized(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string type_text(uint16_t type) {
    switch (type) {
    case type_a:
        return "A";
    case type_aaaa:
        return "AAAA";
    case type_ptr:
        return "PTR";
    default:
        return std::to_string(type);
    }
}

// High byte first; the caller must have checked that at + 1 lies inside the packet. Without the
// casts a byte of 0x80 or more would be sign-extended: 0x01 0x80 must give 384.
uint16_t read16(const std::string& packet, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(packet[at]) << 8 |
                                 static_cast<unsigned char>(packet[at + 1]));
}

// High byte first, so 300 goes out as 0x01 0x2c; bits above the sixteenth are dropped.
void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value >> 8 & 0xff);
    out += static_cast<char>(value & 0xff);
}

// Wire labels of a dotted name; "" when a label is empty or too long.
std::string encoded_name(const std::string& name) {
    std::string out;
    size_t start = 0;
    // With a final dot added, the last label ends at a dot like the others and needs no case of
    // its own. "a.bc" comes out as 1, a, 2, bc, 0.
    std::string plain = name.empty() || name.back() != '.' ? name + "." : name;
    for (size_t dot = plain.find('.'); dot != std::string::npos; dot = plain.find('.', start)) {
        size_t length = dot - start;
        // A length byte has six bits for the length, as the top two mark a compression pointer,
        // hence 63. An empty name is refused here too, since it has become a lone dot.
        if (length == 0 || length > 63) return "";
        out += static_cast<char>(length);
        out += plain.substr(start, length);
        start = dot + 1;
    }
    return out + '\0';
}

// Labels only: a client's question holds no compression pointers.
bool parse_question(const std::string& packet, Question& question) {
    // Short packets are refused before any offset is read. So are replies, which have the top bit
    // of the flags set, and packets without exactly one question.
    if (packet.size() < header_size || (packet[2] & 0x80) != 0 || read16(packet, 4) != 1)
        return false;
    size_t at = header_size;
    while (at < packet.size() && packet[at] != 0) {
        size_t length = static_cast<unsigned char>(packet[at]);
        // The byte behind the label must exist as well, since it is the next length or the closing
        // zero.
        if (length > 63 || at + 1 + length >= packet.size()) return false;
        if (!question.name.empty()) question.name += '.';
        question.name += packet.substr(at + 1, length);
        at += 1 + length;
    }
    // The closing zero, the type and the class take five bytes. For "a.b" the labels start at 12,
    // the zero is at 16 and end becomes 21.
    if (at + 5 > packet.size()) return false;
    question.type = read16(packet, at + 1);
    question.klass = read16(packet, at + 3);
    question.end = at + 5;
    return true;
}

// The query's header turned into a reply's, then its question.
std::string reply_start(const std::string& query, const Question& question, unsigned rcode,
                        unsigned answers, bool truncated = false) {
    std::string out = query.substr(0, 2);
    // Marks the packet as an authoritative reply and keeps the query's opcode and its
    // recursion-desired bit. A query with 0x01 here gets 0x85, or 0x87 when truncated.
    out += static_cast<char>(0x80 | (query[2] & 0x79) | 0x04 | (truncated ? 0x02 : 0));
    out += static_cast<char>(0x80 | rcode);
    put16(out, 1);
    put16(out, answers);
    put16(out, 0);
    put16(out, 0);
    // The question is copied as it came, letter case included. What follows it in the query, such
    // as an EDNS record, is left out, in keeping with the two zero counts above.
    return out + query.substr(header_size, question.end - header_size);
}

// Type, class IN, TTL 60, length and data of a record whose owner name is already out.
std::string record_rest(uint16_t type, const std::string& data) {
    std::string out;
    put16(out, type);
    put16(out, 1);
    // The length is given because the literal starts with a zero byte, where a plain C string
    // would end.
    out += std::string("\0\0\0\x3c", 4);
    put16(out, static_cast<unsigned>(data.size()));
    return out + data;
}

// A record owned by the question's name, its data padded with zeros.
std::string record(const FakeDns::Record& r, size_t pad = 0) {
    // 0xc00c points at offset 12, where the question's name starts. The padding is part of the
    // data when the length is written, so an A record with a pad of 3 announces 7 bytes and stays
    // consistent in itself.
    return "\xc0\x0c" + record_rest(r.type, r.data + std::string(pad, '\0'));
}

std::vector<FakeDns::Record> records_of(const FakeDns::Entry& entry, uint16_t type) {
    std::vector<FakeDns::Record> out;
    for (const auto& r : entry.records)
        if (r.type == type) out.push_back(r);
    return out;
}

// The record the malformed replies carry: the name's first of the type asked, or an A.
FakeDns::Record sample_record(const FakeDns::Entry& entry, uint16_t type) {
    auto of_type = records_of(entry, type);
    if (!of_type.empty()) return of_type.front();
    return {type_a, std::string("\x7f\0\0\x01", 4)};
}

std::string answer(const std::string& query, const Question& q,
                   const std::vector<FakeDns::Record>& records, size_t pad = 0) {
    std::string out = reply_start(query, q, 0, static_cast<unsigned>(records.size()));
    for (const auto& r : records)
        out += record(r, pad);
    return out;
}

std::string pointed_answer(const std::string& query, const Question& q, const FakeDns::Record& r,
                           bool loop) {
    std::string out = reply_start(query, q, 0, 1);
    // The record starts at the present end of the packet, so a pointer to that size points at
    // itself: after a question ending at 26 it is 0xc01a. 0x3fff is the largest offset a pointer
    // can hold.
    put16(out, 0xc000 | (loop ? out.size() : 0x3fff));
    return out + record_rest(r.type, r.data);
}

std::string oversized(const std::string& query, const Question& q) {
    std::string body;
    unsigned count = 0;
    // Built for its length alone; the real start needs the count and has the same size.
    std::string start = reply_start(query, q, 0, 0);
    for (unsigned i = 0; i < 100; ++i) {
        std::string one = record({type_a, std::string("\x7f\0\x01", 3) + static_cast<char>(i)});
        if (start.size() + body.size() + one.size() > udp_limit) break;
        body += one;
        ++count;
    }
    return reply_start(query, q, 0, count, true) + body;
}

// An empty result tells receive_one to send nothing. Records and rcode come from the entry, while
// id and question come from the query, so a malformed reply still matches what the client asked.
std::string reply_for(const std::string& query, const Question& q, const FakeDns::Entry& e) {
    switch (e.behaviour) {
    case DnsBehaviour::answer:
        return answer(query, q, records_of(e, q.type));
    case DnsBehaviour::never:
        return "";
    case DnsBehaviour::nxdomain:
        return reply_start(query, q, 3, 0);
    case DnsBehaviour::servfail:
        return reply_start(query, q, 2, 0);
    case DnsBehaviour::truncated:
        // The first record starts at q.end. Six bytes of it remain: name pointer, type and class.
        // The header still promises one answer.
        return answer(query, q, {sample_record(e, q.type)}).substr(0, q.end + 6);
    case DnsBehaviour::pointer_loop:
        return pointed_answer(query, q, sample_record(e, q.type), true);
    case DnsBehaviour::pointer_past_end:
        return pointed_answer(query, q, sample_record(e, q.type), false);
    case DnsBehaviour::oversized:
        return oversized(query, q);
    case DnsBehaviour::wrong_type:
        // TXT data is a length byte followed by that many characters.
        return answer(query, q, {{type_txt, "\x05wrong"}});
    case DnsBehaviour::wrong_length:
        return answer(query, q, records_of(e, q.type), 3);
    }
    return "";
}

} // namespace

// An IPv6 address is written nibble by nibble under ip6.arpa.
static std::string ipv6_reverse_name(const std::string& address) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Last byte first and the low half before the high one, so "::1" starts with "1.0.0.".
    for (int i = 15; i >= 0; --i) {
        out += hex[bytes[i] & 0xf];
        out += '.';
        out += hex[bytes[i] >> 4];
        out += '.';
    }
    return out + "ip6.arpa";
}

// inet_pton stores the bytes in network order, so walking from the last to the first gives the
// reversed name. What is not IPv4 is tried as IPv6, which returns "" if that fails too.
std::string dns_reverse_name(const std::string& address) {
    unsigned char bytes[4];
    if (inet_pton(AF_INET, address.c_str(), bytes) != 1) return ipv6_reverse_name(address);
    std::string out;
    for (int i = 3; i >= 0; --i)
        out += std::to_string(bytes[i]) + ".";
    return out + "in-addr.arpa";
}

// Port 0 lets the kernel choose, and getsockname tells what it chose. On a failure the constructor
// returns with port still 0 and no thread, so a test can check port. The thread starts last, once
// the socket is ready for it.
FakeDns::FakeDns(unsigned wanted) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(wanted));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return;
    port = ntohs(local.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The thread uses the socket until it sees the flag, so it is joined before the socket is closed.
// It is not joinable when the constructor gave up early.
FakeDns::~FakeDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
}

bool FakeDns::add_record(const std::string& name, uint16_t type, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[normalized(name)].records.push_back({type, data});
    return true;
}

bool FakeDns::answer_a(const std::string& name, const std::string& address) {
    char bytes[4];
    if (inet_pton(AF_INET, address.c_str(), bytes) != 1) return false;
    return add_record(name, type_a, std::string(bytes, sizeof bytes));
}

bool FakeDns::answer_aaaa(const std::string& name, const std::string& address) {
    char bytes[16];
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
    return add_record(name, type_aaaa, std::string(bytes, sizeof bytes));
}

bool FakeDns::answer_ptr(const std::string& address, const std::string& host) {
    std::string reverse = dns_reverse_name(address), target = encoded_name(host);
    if (reverse.empty() || target.empty()) return false;
    return add_record(reverse, type_ptr, target);
}

// Replaces an earlier behaviour and delay but keeps the records. As the entry is created if
// missing, a name given the default behaviour and no records answers with an empty success instead
// of NXDOMAIN.
void FakeDns::behave(const std::string& name, DnsBehaviour behaviour,
                     std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = table_[normalized(name)];
    entry.behaviour = behaviour;
    entry.delay = delay;
}

bool FakeDns::behave_ptr(const std::string& address, DnsBehaviour behaviour,
                         std::chrono::milliseconds delay) {
    std::string reverse = dns_reverse_name(address);
    if (reverse.empty()) return false;
    behave(reverse, behaviour, delay);
    return true;
}

// Returns a copy, since the thread may append to the log while the caller reads.
std::vector<DnsQuery> FakeDns::queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// Counts across types, so one lookup that asks for both A and AAAA adds two.
size_t FakeDns::query_count(const std::string& name) const {
    std::string wanted = normalized(name);
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(
        log_.begin(), log_.end(), [&](const DnsQuery& q) { return normalized(q.name) == wanted; }));
}

std::string FakeDns::servers_csv() const { return "127.0.0.1:" + std::to_string(port); }

// One thread both receives and sends. send_due runs after a time-out as well, which is what lets a
// held reply out when no new query comes.
void FakeDns::serve() {
    while (!stop_) {
        pollfd ready{socket_, POLLIN, 0};
        if (poll(&ready, 1, wait_ms()) > 0) receive_one();
        send_due();
    }
}

// Until the next held reply is due, and never past the time the stop flag may wait.
int FakeDns::wait_ms() const {
    auto wait = std::chrono::milliseconds(poll_ms);
    for (const Held& h : held_) {
        // Rounded up, because a remainder under a millisecond would otherwise become 0 and make
        // the loop spin until the reply is due.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(h.due - Clock::now());
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
}

void FakeDns::receive_one() {
    char buffer[4096];
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    // Does not wait: should the datagram be gone after poll reported it, a blocking call would
    // keep the thread from seeing the stop flag.
    ssize_t got = recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_size);
    Question q;
    // A failed receive becomes an empty query, which parse_question refuses.
    std::string query(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    if (!parse_question(query, q)) return;
    Held held{Clock::now(), "", {}};
    {
        // The lock covers the use of found as well, since it points into the table that a test may
        // be changing.
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before the reply is chosen, so names that are unknown or never answered are
        // counted too. The time is that of arrival, without the delay.
        log_.push_back({q.name, type_text(q.type), held.due});
        auto found = table_.find(normalized(q.name));
        if (q.klass != 1)
            held.packet = reply_start(query, q, 4, 0);
        else if (found == table_.end())
            held.packet = reply_start(query, q, 3, 0);
        else {
            held.packet = reply_for(query, q, found->second);
            held.due += found->second.delay;
        }
    }
    if (held.packet.empty()) return;
    auto* raw = reinterpret_cast<unsigned char*>(&from);
    // The address is kept as raw bytes because the reply may go out much later, after queries from
    // others.
    held.to.assign(raw, raw + from_size);
    held_.push_back(std::move(held));
}

void FakeDns::send_due() {
    auto now = Clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
        // Replies not yet due are stepped over, so a slow name does not hold up the ones behind
        // it.
        if (it->due > now) {
            ++it;
            continue;
        }
        sendto(socket_, it->packet.data(), it->packet.size(), 0,
               reinterpret_cast<const sockaddr*>(it->to.data()),
               static_cast<socklen_t>(it->to.size()));
        it = held_.erase(it);
    }
}
