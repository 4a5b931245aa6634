// SPDX-License-Identifier: MIT
// A name server of the test: UDP on 127.0.0.1 at a port of its own, served by its own
// thread, answering from a table the test fills before or while it runs.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the server does with every query for a name, whatever the type asked.
enum class DnsBehaviour {
    answer,           // the name's records of the type asked (none: empty NOERROR)
    never,            // no reply at all
    nxdomain,         // rcode 3
    servfail,         // rcode 2
    truncated,        // the packet ends inside the first answer record
    pointer_loop,     // the answer's owner name is a compression pointer to itself
    pointer_past_end, // the answer's owner name points past the end of the packet
    oversized,        // 100 A records: as many as fit in 512 bytes are sent, TC set
    wrong_type,       // one TXT record instead of the type asked
    wrong_length,     // the records 3 bytes longer than their type allows (an A of 7)
};

struct DnsQuery {
    std::string name; // as asked, without a final dot
    std::string type; // "A", "AAAA", "PTR" or the number
    std::chrono::steady_clock::time_point at;
};

// "9.0.0.127.in-addr.arpa" for "127.0.0.9", the ip6.arpa name of an IPv6 address;
// "" when it is neither.
std::string dns_reverse_name(const std::string& address);

struct FakeDns {
    unsigned port = 0; // 0 when the socket could not be made

    // On a port of its own, or the one given (53 inside a namespace of the test's).
    explicit FakeDns(unsigned port = 0);
    ~FakeDns(); // stops and joins the thread
    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    // Each adds one record, answered after those added before; false on a bad address.
    // Names match without regard to case, with or without a final dot.
    bool answer_a(const std::string& name, const std::string& address);
    bool answer_aaaa(const std::string& name, const std::string& address);
    bool answer_ptr(const std::string& address, const std::string& host);
    // Sets the behaviour of a name (default: answer); a reply of any kind is held back
    // for the delay while other queries are served. Makes the name known.
    void behave(const std::string& name, DnsBehaviour behaviour,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    bool behave_ptr(const std::string& address, DnsBehaviour behaviour,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    std::vector<DnsQuery> queries() const; // every query received, in order
    size_t query_count(const std::string& name) const;
    std::string servers_csv() const; // "127.0.0.1:<port>"

    struct Record {
        uint16_t type;
        std::string data;
    };
    struct Entry {
        std::vector<Record> records;
        DnsBehaviour behaviour = DnsBehaviour::answer;
        std::chrono::milliseconds delay{0};
    };
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::string packet;
        std::vector<unsigned char> to; // the sender's sockaddr
    };

  private:
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_; // guards table_ and log_
    std::map<std::string, Entry> table_;
    std::vector<DnsQuery> log_;
    std::vector<Held> held_; // the thread's own
    std::thread thread_;

    void serve();
    void receive_one();
    void send_due();
    int wait_ms() const;
    bool add_record(const std::string& name, uint16_t type, const std::string& data);
};
