// DNS message format: the A query we send and the reading of the answer.
// Pure functions over buffers, so that every malformed answer can be tested
// (and fuzzed) without a socket.
#include "pool/dns.h"

namespace {

constexpr std::size_t header_size = 12;
constexpr std::size_t max_name = 253;
constexpr std::size_t max_label = 63;

uint16_t read_be16(std::span<const uint8_t> m, std::size_t at)
{
    return uint16_t(uint16_t(m[at]) << 8 | m[at + 1]);
}

bool label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Position just after the name that starts at `pos`: a zero byte ends it (1
// byte), a compression pointer ends it (2 bytes). Pointers are never followed,
// so a hostile message cannot make us loop. nullopt when the message ends first.
std::optional<std::size_t> skip_name(std::span<const uint8_t> m, std::size_t pos)
{
    while (pos < m.size()) {
        uint8_t len = m[pos];
        if (len == 0)
            return pos + 1;
        if ((len & 0xC0) == 0xC0)
            return pos + 2 <= m.size() ? std::optional<std::size_t>(pos + 2) : std::nullopt;
        pos += 1 + std::size_t(len);
    }
    return std::nullopt;
}

} // namespace

bool dns_name_is_valid(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty() || host.size() > max_name)
        return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!label_char(c) || ++label > max_label)
            return false;
    }
    return label > 0;
}

std::vector<uint8_t> dns_build_query(std::string_view host, uint16_t id)
{
    if (!dns_name_is_valid(host))
        return {};
    if (host.back() == '.')
        host.remove_suffix(1);
    std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        if (dot == std::string_view::npos)
            dot = host.size();
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), host.begin() + start, host.begin() + dot);
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {0, 1, 0, 1}); // QTYPE A, QCLASS IN
    return q;
}

dns_answer dns_parse_answer(std::span<const uint8_t> m)
{
    dns_answer a{};
    if (m.size() < header_size) {
        a.status = dns_answer_status::too_short_header;
        return a;
    }
    a.answer_count = read_be16(m, 6);

    std::optional<std::size_t> name_end = skip_name(m, header_size);
    if (!name_end || *name_end + 4 > m.size()) {
        a.status = dns_answer_status::too_short_question;
        return a;
    }
    std::size_t pos = *name_end + 4;

    // Every pass consumes at least 10 bytes or stops, so ANCOUNT cannot make
    // this run longer than the message allows.
    for (unsigned i = 0; i < a.answer_count; i++) {
        std::size_t after_name = skip_name(m, pos).value_or(m.size());
        if (m.size() - after_name < 10) {
            a.status = dns_answer_status::too_short_rr_header;
            return a;
        }
        dns_record_info r{read_be16(m, after_name), read_be16(m, after_name + 2), read_be16(m, after_name + 8)};
        a.records.push_back(r);
        std::size_t data = after_name + 10;
        if (m.size() - data < r.rdlength) {
            a.status = dns_answer_status::truncated;
            return a;
        }
        if (r.type == 1 && r.rclass == 1 && r.rdlength == 4) {
            a.status = dns_answer_status::found;
            for (std::size_t k = 0; k < 4; k++)
                a.address[k] = m[data + k];
            return a;
        }
        pos = data + r.rdlength;
    }
    a.status = dns_answer_status::no_a_record;
    return a;
}
