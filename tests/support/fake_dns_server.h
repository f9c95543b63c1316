// A scripted DNS server on loopback for tests: answers UDP A queries on a
// kernel-picked port with whatever the test's script returns, optionally from
// another port or another loopback address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fake_dns_query {
    uint16_t id = 0;
    std::string name;              // dotted, without the final dot
    std::vector<uint8_t> question; // the question section as received
};

enum class fake_dns_source {
    server,        // the socket the query came to
    other_port,    // same address, another port
    other_address, // 127.0.0.2, another port
};

struct fake_dns_reply {
    std::vector<uint8_t> bytes;
    fake_dns_source from = fake_dns_source::server;
};

using fake_dns_script = std::function<std::vector<fake_dns_reply>(const fake_dns_query &)>;

class fake_dns_server {
public:
    fake_dns_server() = default;
    fake_dns_server(const fake_dns_server &) = delete;
    fake_dns_server &operator=(const fake_dns_server &) = delete;
    ~fake_dns_server();

    // Binds `address`:`port` (0: the kernel picks) and starts answering.
    bool start(const char *address = "127.0.0.1", uint16_t port = 0);
    void stop();
    uint16_t port() const { return bound_port; }

    // The default script answers every name with 127.0.0.1.
    void set_script(fake_dns_script script);
    std::vector<fake_dns_query> queries();

private:
    void run();
    int fd = -1;
    int other_port_fd = -1;
    int other_address_fd = -1;
    int wake_fd = -1;
    uint16_t bound_port = 0;
    std::thread thread;
    std::mutex lock;
    fake_dns_script script;
    std::vector<fake_dns_query> seen;
};

// --- answer builders ---------------------------------------------------------

struct fake_dns_record {
    std::vector<uint8_t> name; // encoded name or compression pointer
    uint16_t type = 1;
    uint16_t rclass = 1;
    uint32_t ttl = 60;
    std::vector<uint8_t> data;
};

// A name in label form ("a.b" -> 1 'a' 1 'b' 0).
std::vector<uint8_t> dns_encode_name(const std::string &dotted);
// A compression pointer to `offset` in the message.
std::vector<uint8_t> dns_pointer(uint16_t offset);
// Four bytes of a dotted IPv4 address.
std::vector<uint8_t> dns_ipv4(const char *dotted);

// Header (the query's ID, response flags, rcode), the question echoed, then the records.
std::vector<uint8_t> dns_make_answer(const fake_dns_query &q, const std::vector<fake_dns_record> &records,
                                     uint8_t rcode = 0);
// One A record whose name points at the question.
std::vector<uint8_t> dns_a_answer(const fake_dns_query &q, const char *address);
// Offset of the question's name in every answer made above.
constexpr uint16_t dns_question_offset = 12;
