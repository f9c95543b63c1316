// Reads the API's allow-list text: comma-separated IPv4 addresses, each with
// an optional "/bits" prefix length. Kept free of other state so that it can
// be fuzzed on its own.
#include "api/api_server.h"

#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number made of digits only, at most `limit`; nothing otherwise.
std::optional<uint32_t> decimal(std::string_view text, uint32_t limit)
{
    if (text.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

std::optional<api_allow_entry> parse_item(std::string_view item)
{
    if (item == "0.0.0.0")
        return api_allow_entry{0, 0};

    uint32_t mask = 0xffffffffu;
    std::size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
        std::optional<uint32_t> bits = decimal(item.substr(slash + 1), 32);
        if (!bits || *bits < 1)
            return std::nullopt;
        mask = *bits == 32 ? 0xffffffffu : ~(0xffffffffu >> *bits);
        item = item.substr(0, slash);
    }

    // Up to four octets from the top byte down; missing ones are 0 and
    // anything after the fourth is ignored.
    uint32_t address = 0;
    for (int octet = 0; octet < 4 && !item.empty(); octet++) {
        std::size_t dot = item.find('.');
        std::optional<uint32_t> value = decimal(item.substr(0, dot), 255);
        if (!value)
            return std::nullopt;
        address |= *value << (24 - 8 * octet);
        item = dot == std::string_view::npos ? std::string_view() : item.substr(dot + 1);
    }
    return api_allow_entry{address & mask, mask};
}

} // namespace

std::vector<api_allow_entry> api_parse_allow_list(const char *text)
{
    std::vector<api_allow_entry> entries;
    if (!text)
        return entries;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t skip = rest.find_first_not_of(" \t");
        if (skip == std::string_view::npos)
            break;
        rest.remove_prefix(skip);
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::size_t end = item.find_last_not_of(" \t");
        if (end == std::string_view::npos)
            continue;
        item = item.substr(0, end + 1);
        if (std::optional<api_allow_entry> entry = parse_item(item))
            entries.push_back(*entry);
    }
    return entries;
}
