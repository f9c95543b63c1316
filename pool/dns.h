// The program's own DNS client: one A query over UDP to one name server, and
// the choice of servers (resolv.conf, then the built-in fallback) for pool hosts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Asks `server` (a dotted IPv4 address) for the A record of `host`; the first
// address of the answer as "a.b.c.d", or nothing.
std::optional<std::string> dns_lookup_with_server(const char *host, const char *server);

// An IPv4 literal as it is; a name the system resolves itself (its hosts
// file, localhost) as the system does, without a name server, and nothing
// when that gives no IPv4 address; otherwise the first address given by the
// first two name servers of resolv.conf, in file order, then by the fallback
// resolver. A server whose answer does not come is asked again before the
// next one. Nothing means the caller lets the system resolve the name.
std::optional<std::string> resolve_pool_host(const char *host);

// Queries sent to one server when none is answered.
constexpr int dns_attempts_per_server = 2;

// --- message format (pure functions over buffers) ---------------------------

// Whether `host` can be asked at all: labels of 1 to 63 characters (letters,
// digits, '-' and '_'), 253 characters in all; one trailing dot is allowed.
bool dns_name_is_valid(std::string_view host);

// The query for the A record of `host` with the given ID; empty when the name
// is not valid.
std::vector<uint8_t> dns_build_query(std::string_view host, uint16_t id);

enum class dns_answer_status {
    found,            // address holds the first A record
    too_short_header, // fewer than 12 bytes
    too_short_question,
    too_short_rr_header,
    truncated,        // a record's data runs past the end of the message
    no_a_record,      // every record was read and none was an A record
};

struct dns_record_info {
    uint16_t type;
    uint16_t rclass;
    uint16_t rdlength;
};

struct dns_answer {
    dns_answer_status status;
    uint16_t answer_count;                // ANCOUNT as received
    std::array<uint8_t, 4> address;       // valid when status is found
    std::vector<dns_record_info> records; // every record header read, in order
};

// Reads an answer message. Never reads outside `message`; each name is walked
// at most once and a compression pointer ends it, so there are no loops.
dns_answer dns_parse_answer(std::span<const uint8_t> message);

// The first two "nameserver" addresses of a resolv.conf text: the keyword at
// the start of the line, whitespace, then an IPv4 address.
std::vector<std::string> dns_parse_resolv_conf(std::string_view text);

// --- internal settings -------------------------------------------------------
// Tests point these at fixtures; the program never changes them.
struct dns_settings {
    std::string resolv_conf_path = "/etc/resolv.conf";
    std::string fallback_server = BRINDLE_DNS_FALLBACK;
    uint16_t port = 53;
    int timeout_ms = 2000; // per server asked
};
dns_settings dns_get_settings();
void dns_set_settings(const dns_settings &settings);
