// Sending one A query to one name server, and choosing the servers for a pool
// host: the first two of resolv.conf, then the built-in fallback resolver.
#include "pool/dns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"
#include "pool/hosts_file.h"

namespace {

std::mutex settings_lock;
dns_settings current_settings;

constexpr std::size_t message_buffer_size = 65536;

void print_system_error(const char *prefix, int err)
{
    fprintf(stderr, "%s: %s\n", prefix, strerror(err));
}

// Malformed answers are reported as plain lines on standard output, flushed at
// once like the log's own lines so that the two stay in order.
void print_line(const char *text)
{
    std::lock_guard<std::mutex> guard(log_lock);
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// A fresh ID per lookup, so that an off-path sender cannot guess it from the
// process id. The source address and port are checked as well.
uint16_t random_query_id()
{
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) {
        // Not reached on any kernel this program supports; still unpredictable enough
        // to keep concurrent lookups apart.
        id = uint16_t(std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
    }
    return id;
}

struct socket_guard {
    int fd;
    ~socket_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool is_ipv4_literal(const char *text, in_addr &out) { return inet_pton(AF_INET, text, &out) == 1; }

} // namespace

dns_settings dns_get_settings()
{
    std::lock_guard<std::mutex> guard(settings_lock);
    return current_settings;
}

void dns_set_settings(const dns_settings &settings)
{
    std::lock_guard<std::mutex> guard(settings_lock);
    current_settings = settings;
}

namespace {

// One query to one server. `unanswered` is set when no answer to it came at
// all (time-out or a failed receive): only then is asking again worth it.
std::optional<std::string> lookup_once(const char *host, const char *server, bool &unanswered)
{
    unanswered = false;
    const dns_settings settings = dns_get_settings();
    if (!host || !server)
        return std::nullopt;

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[message_buffer_size]);
    if (!buffer) {
        print_line("Failed to allocate DNS buffer");
        return std::nullopt;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] Trying to resolve '%s' using DNS server %s",
                    log_escape(host).c_str(), server);

    in_addr server_addr{};
    if (!is_ipv4_literal(server, server_addr)) {
        log_message(LOG_ERR, "[dns_lookup_with_server] Invalid DNS server address '%.63s'", server);
        return std::nullopt;
    }
    const uint16_t id = random_query_id();
    std::vector<uint8_t> query = dns_build_query(host, id);
    if (query.empty()) {
        // The name may come from a configuration server: shown, not obeyed.
        log_message(LOG_ERR, "[dns_lookup_with_server] Invalid host name '%s'",
                    log_escape(std::string_view(host).substr(0, 255)).c_str());
        return std::nullopt;
    }

    socket_guard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.fd < 0) {
        print_system_error("[dns_lookup_with_server] socket() failed", errno);
        return std::nullopt;
    }

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(settings.port);
    to.sin_addr = server_addr;
    ssize_t sent = sendto(sock.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (sent < 0) {
        print_system_error("[dns_lookup_with_server] sendto() failed", errno);
        return std::nullopt;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] Sent %d bytes to server %s", int(sent), server);

    // One window for the whole lookup: datagrams from elsewhere or with another
    // ID are dropped without extending it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeout_ms);
    ssize_t received = -1;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            print_system_error("[dns_lookup_with_server] recvfrom() timed out or failed", EAGAIN);
            unanswered = true;
            return std::nullopt;
        }
        pollfd p{sock.fd, POLLIN, 0};
        int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            print_system_error("[dns_lookup_with_server] recvfrom() timed out or failed", ready == 0 ? EAGAIN : errno);
            unanswered = true;
            return std::nullopt;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(sock.fd, buffer.get(), message_buffer_size, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            print_system_error("[dns_lookup_with_server] recvfrom() timed out or failed", errno);
            unanswered = true;
            return std::nullopt;
        }
        bool from_server = from_len >= sizeof from && from.sin_family == AF_INET &&
                           from.sin_addr.s_addr == server_addr.s_addr && from.sin_port == to.sin_port;
        bool same_id = n >= 2 && (uint16_t(buffer[0] << 8 | buffer[1]) == id);
        if (from_server && same_id) {
            received = n;
            break;
        }
        if (opt_debug)
            log_message(LOG_DEBUG, "[dns_lookup_with_server] Ignored %d bytes that do not answer our query", int(n));
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] Received %d bytes from server %s", int(received), server);

    dns_answer answer = dns_parse_answer(std::span<const uint8_t>(buffer.get(), std::size_t(received)));
    if (answer.status == dns_answer_status::too_short_header) {
        print_line("[dns_lookup_with_server] DNS response too short for header");
        return std::nullopt;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] Answer count: %d", int(answer.answer_count));
    if (answer.status == dns_answer_status::too_short_question) {
        print_line("[dns_lookup_with_server] DNS response too short for question section");
        return std::nullopt;
    }
    if (opt_debug) {
        for (const dns_record_info &r : answer.records)
            log_message(LOG_DEBUG, "[dns_lookup_with_server] Type: %u, Class: %u, Data Len: %u", unsigned(r.type),
                        unsigned(r.rclass), unsigned(r.rdlength));
    }
    switch (answer.status) {
    case dns_answer_status::found: {
        char text[16];
        snprintf(text, sizeof text, "%u.%u.%u.%u", answer.address[0], answer.address[1], answer.address[2],
                 answer.address[3]);
        log_message(LOG_INFO, "ZuvuDIV Success: resolved to %s", text);
        return std::string(text);
    }
    case dns_answer_status::too_short_rr_header:
        print_line("[dns_lookup_with_server] DNS response too short for RR header");
        break;
    case dns_answer_status::truncated:
        print_line("[dns_lookup_with_server] DNS response truncated or invalid");
        break;
    default:
        break;
    }
    log_message(LOG_WARNING, "[dns_lookup_with_server] No A record found in answer");
    return std::nullopt;
}

// Asks `server` once more when the first query went unanswered: over UDP a
// single lost datagram is no reason to give the server up.
std::optional<std::string> ask_server(const char *host, const char *server)
{
    bool unanswered = false;
    for (int attempt = 0; attempt < dns_attempts_per_server; attempt++) {
        std::optional<std::string> address = lookup_once(host, server, unanswered);
        if (address || !unanswered)
            return address;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> dns_lookup_with_server(const char *host, const char *server)
{
    bool unanswered = false;
    return lookup_once(host, server, unanswered);
}

std::vector<std::string> dns_parse_resolv_conf(std::string_view text)
{
    std::vector<std::string> servers;
    constexpr std::string_view keyword = "nameserver";
    while (!text.empty() && servers.size() < 2) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        if (line.substr(0, keyword.size()) != keyword)
            continue;
        line.remove_prefix(keyword.size());
        if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
            continue; // "nameservers", "nameserver#..." and the like
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            continue;
        line.remove_prefix(start);
        std::string address(line.substr(0, line.find_first_of(" \t\r")));
        in_addr parsed{};
        if (address.size() < 1 || address.size() > 63 || !is_ipv4_literal(address.c_str(), parsed))
            continue;
        servers.push_back(address);
    }
    return servers;
}

std::optional<std::string> resolve_pool_host(const char *host)
{
    if (!host || !*host)
        return std::nullopt;

    // A pool given as an address needs no name server at all.
    in_addr literal{};
    if (is_ipv4_literal(host, literal)) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &literal, text, sizeof text);
        return std::string(text);
    }
    in6_addr literal6{};
    if (inet_pton(AF_INET6, host, &literal6) == 1) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &literal6, text, sizeof text);
        return std::string(text);
    }

    // The system answers for the names of its hosts file (and for localhost);
    // a name server may well disagree, and the user's entry must win. A name
    // listed without an IPv4 address is left to the system as well.
    hosts_answer local = hosts_lookup(host);
    if (local.known) {
        if (opt_debug)
            log_message(LOG_DEBUG, "[resolve_pool_host] '%s' is in the hosts file: %s", log_escape(host).c_str(),
                        local.ipv4 ? local.ipv4->c_str() : "no IPv4 address");
        return local.ipv4;
    }

    const dns_settings settings = dns_get_settings();
    std::ifstream file(settings.resolv_conf_path, std::ios::binary);
    if (file) {
        // Far more than any resolv.conf; only its first two servers matter.
        std::string content(65536, '\0');
        file.read(content.data(), std::streamsize(content.size()));
        content.resize(std::size_t(file.gcount()));
        for (const std::string &server : dns_parse_resolv_conf(content)) {
            if (auto address = ask_server(host, server.c_str()))
                return address;
        }
    }
    return ask_server(host, settings.fallback_server.c_str());
}
