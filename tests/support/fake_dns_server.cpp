// Loopback DNS server fixture for the resolver tests.
#include "support/fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens an IPv4 UDP socket bound to address:port, where port 0 lets the kernel pick; it returns -1
// when the socket, the address parse or the bind fails, and it closes the socket in the last two
// cases.
int bind_udp(const char *address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool parse_query(const uint8_t *m, std::size_t n, fake_dns_query &q)
{
    // A query needs 12 header bytes plus at least the root label's zero byte and four bytes of
    // type and class, so anything under 17 bytes is dropped.
    if (n < 12 + 5)
        return false;
    // The ID is the first two bytes, big-endian.
    q.id = uint16_t(m[0] << 8 | m[1]);
    std::size_t pos = 12;
    while (pos < n && m[pos] != 0) {
        std::size_t len = m[pos];
        if (pos + 1 + len > n)
            return false;
        if (!q.name.empty())
            q.name += '.';
        q.name.append(reinterpret_cast<const char *>(m + pos + 1), len);
        pos += 1 + len;
    }
    // Here pos is at the terminating zero, and that byte plus QTYPE and QCLASS must still fit.
    if (pos + 5 > n)
        return false;
    // The question runs from the name through QCLASS, so answers echo it byte for byte and its
    // name stays at offset 12.
    q.question.assign(m + 12, m + pos + 5);
    return true;
}

void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

} // namespace

fake_dns_server::~fake_dns_server() { stop(); }

bool fake_dns_server::start(const char *address, uint16_t port)
{
    fd = bind_udp(address, port);
    other_port_fd = bind_udp(address, 0);
    other_address_fd = bind_udp("127.0.0.2", 0);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0 || other_port_fd < 0 || other_address_fd < 0 || wake_fd < 0) {
        stop();
        return false;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Reads the port back so that port() reports the kernel's pick when port was 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    bound_port = ntohs(a.sin_port);
    // The thread starts only once every descriptor is valid, because run() uses them without the
    // lock.
    thread = std::thread([this] { run(); });
    return true;
}

void fake_dns_server::stop()
{
    // Writing to the eventfd makes it readable, which run() takes as the order to return; joining
    // before closing keeps the thread from polling closed descriptors.
    if (thread.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
        thread.join();
    }
    // Each descriptor is reset to -1, so a second stop() from the destructor closes nothing twice.
    for (int *f : {&fd, &other_port_fd, &other_address_fd, &wake_fd}) {
        if (*f >= 0)
            close(*f);
        *f = -1;
    }
}

void fake_dns_server::set_script(fake_dns_script s)
{
    std::lock_guard<std::mutex> guard(lock);
    script = std::move(s);
}

std::vector<fake_dns_query> fake_dns_server::queries()
{
    std::lock_guard<std::mutex> guard(lock);
    return seen;
}

void fake_dns_server::run()
{
    uint8_t buf[4096];
    for (;;) {
        // The one-second timeout only bounds each wait, and poll errors retry; the loop ends
        // through wake_fd alone.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, 1000) < 0)
            continue;
        // Any event on wake_fd stops the loop, even with a query pending.
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT keeps a spurious readiness from blocking the thread past a stop request.
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
        fake_dns_query q;
        // Empty or malformed datagrams get no reply and are not recorded.
        if (n <= 0 || !parse_query(buf, std::size_t(n), q))
            continue;
        // The query is recorded and the script copied under the lock, then the copy runs outside
        // it, so a script may itself call queries() or set_script().
        fake_dns_script current;
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(q);
            current = script;
        }
        std::vector<fake_dns_reply> replies =
            current ? current(q) : std::vector<fake_dns_reply>{{dns_a_answer(q, "127.0.0.1")}};
        for (const fake_dns_reply &r : replies) {
            // Each reply goes to the querying address but leaves from the socket its source names,
            // so the client can receive answers from a port or address it did not query.
            int out = r.from == fake_dns_source::server       ? fd
                      : r.from == fake_dns_source::other_port ? other_port_fd
                                                              : other_address_fd;
            sendto(out, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }
}

// Writes each dot-separated part as a length and its bytes: "a.bc" becomes 1 'a' 2 'b' 'c' 0. A
// trailing dot adds no empty label, and "" gives just 0.
std::vector<uint8_t> dns_encode_name(const std::string &dotted)
{
    std::vector<uint8_t> out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        out.push_back(uint8_t(dot - start));
        out.insert(out.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The top two bits mark a pointer and the low 14 bits hold the offset, so 12 becomes C0 0C.
std::vector<uint8_t> dns_pointer(uint16_t offset) { return {uint8_t(0xC0 | (offset >> 8)), uint8_t(offset)}; }

std::vector<uint8_t> dns_ipv4(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&a.s_addr);
    return {b[0], b[1], b[2], b[3]};
}

std::vector<uint8_t> dns_make_answer(const fake_dns_query &q, const std::vector<fake_dns_record> &records,
                                     uint8_t rcode)
{
    std::vector<uint8_t> m;
    put16(m, q.id);
    // 0x8180 sets the response, recursion-desired and recursion-available bits, and rcode fills
    // the low bits, so rcode 3 (NXDOMAIN) gives 0x8183.
    put16(m, uint16_t(0x8180 | rcode));
    // The counts are one question, records.size() answers, and no authority or additional records.
    put16(m, 1);
    put16(m, uint16_t(records.size()));
    put16(m, 0);
    put16(m, 0);
    m.insert(m.end(), q.question.begin(), q.question.end());
    for (const fake_dns_record &r : records) {
        m.insert(m.end(), r.name.begin(), r.name.end());
        put16(m, r.type);
        put16(m, r.rclass);
        // The TTL goes out as two 16-bit halves, high half first, so 60 becomes 00 00 00 3C.
        put16(m, uint16_t(r.ttl >> 16));
        put16(m, uint16_t(r.ttl));
        put16(m, uint16_t(r.data.size()));
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

std::vector<uint8_t> dns_a_answer(const fake_dns_query &q, const char *address)
{
    // The record's name points to offset 12, where the echoed question's name begins right after
    // the header; it has type 1 (A), class 1 (IN) and TTL 60.
    return dns_make_answer(q, {{dns_pointer(dns_question_offset), 1, 1, 60, dns_ipv4(address)}});
}
