// Tells when the bytes read from a client make up its whole request, and turns
// them into a command, its parameter and the reply form. Kept free of other
// state so that it can be fuzzed on its own.
#include "api/api_server.h"
#include "core/host.h"

#include <algorithm>

namespace {

constexpr std::size_t path_limit = 255;
constexpr std::size_t key_limit = 91; // the key and the GUID must fit 127 characters

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text)
{
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::string_view();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// What the header block says, taken from its header lines by name only: a
// page can have a browser send its own words in some header values, but
// never a header named Sec-..., so a name found in a value tells nothing.
struct header_block {
    std::optional<std::string_view> key;      // the first Sec-WebSocket-Key line's value
    bool key_without_colon = false;           // a line of that name but no value
    std::optional<std::string_view> protocols; // the first Sec-WebSocket-Protocol line's value
};

// A client that names subprotocols must be answered with one of them or with
// none; "text" is the only one this server speaks.
bool offers_text_protocol(std::string_view list)
{
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (trim(list.substr(0, comma)) == "text")
            return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// The lines after the first, up to the first empty one. Whatever the
// request's form, so that a request whose command hides further on (in a
// body) is judged by its headers too. Origin, Host and Sec-Fetch-Site go to
// `request`, for the page check.
header_block read_header_block(std::string_view text, api_request &request)
{
    header_block block;
    std::size_t at = text.find('\n');
    while (at != std::string_view::npos) {
        std::size_t start = at + 1;
        at = text.find('\n', start);
        std::string_view line = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (same_nocase(line.substr(0, line.find_first_of(" \t")), "Sec-WebSocket-Key") && !block.key)
                block.key_without_colon = true;
            continue;
        }
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (same_nocase(name, "Origin")) {
            request.origins.emplace_back(value);
        } else if (same_nocase(name, "Host")) {
            request.hosts.emplace_back(value);
        } else if (same_nocase(name, "Sec-Fetch-Site")) {
            request.fetch_sites.emplace_back(value);
        } else if (same_nocase(name, "Sec-WebSocket-Key") && !block.key) {
            // The key is all of the value but its leading spaces.
            std::string_view key = line.substr(colon + 1);
            key.remove_prefix(std::min(key.find_first_not_of(' '), key.size()));
            block.key = key.substr(0, key.find('\r'));
        } else if (same_nocase(name, "Sec-WebSocket-Protocol") && !block.protocols) {
            block.protocols = value;
        }
    }
    return block;
}

// A request line starts with its method, capital letters then a space; a
// longer run of capitals is no method this server waits for.
constexpr std::size_t method_limit = 16;

std::size_t capitals_at_start(std::string_view data)
{
    std::size_t n = 0;
    while (n < data.size() && n <= method_limit && data[n] >= 'A' && data[n] <= 'Z')
        n++;
    return n;
}

} // namespace

api_read_progress api_request_progress(std::string_view data, bool ended)
{
    constexpr api_read_progress more{api_read_state::more, 0};
    constexpr api_read_progress refused{api_read_state::refused, 0};
    const api_read_progress as_it_stands{api_read_state::complete, std::min(data.size(), API_REQUEST_LIMIT)};

    std::size_t method = capitals_at_start(data);
    if (method == 0 || method > method_limit || (method < data.size() && data[method] != ' '))
        return as_it_stands; // a plain command: what has come is all of it
    std::size_t line_end = data.find('\n');
    bool versioned = data.substr(0, line_end).find(" HTTP/") != std::string_view::npos;
    if (line_end == std::string_view::npos) {
        // The request line is still on its way; a client that stops short of
        // its version sent a line without headers.
        if (ended)
            return versioned ? refused : as_it_stands;
        return data.size() >= API_HEADER_LIMIT ? refused : more;
    }
    if (!versioned)
        return as_it_stands;

    // The header block ends at its first empty line (a bare line feed counts,
    // as it does for the parser).
    for (std::size_t at = line_end + 1;;) {
        std::size_t next = data.find('\n', at);
        if (next == std::string_view::npos)
            break;
        std::string_view line = data.substr(at, next - at);
        if (line.empty() || line == "\r") {
            std::size_t length = next + 1;
            // The parser stops at a NUL byte: headers after one would go unseen.
            if (length > API_HEADER_LIMIT || data.substr(0, length).find('\0') != std::string_view::npos)
                return refused;
            return {api_read_state::complete, length};
        }
        at = next + 1;
    }
    return ended || data.size() >= API_HEADER_LIMIT ? refused : more;
}

std::optional<api_request> api_parse_request(std::string_view data)
{
    // The request is text: it ends at a NUL byte.
    std::string_view text = data.substr(0, data.find('\0'));
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
    }

    api_request request;
    header_block block = read_header_block(text, request);
    std::string command_text;
    // The command is the request line's path, never text further on.
    if (text.size() > 5 && text.substr(0, 5) == "GET /") {
        std::string_view path = text.substr(5);
        std::size_t word_end = 0;
        while (word_end < path.size() && !is_space(path[word_end]))
            word_end++;
        if (word_end > path_limit)
            return std::nullopt;
        command_text.assign(path.substr(0, word_end));
        std::size_t slash = command_text.find('/');
        if (slash != std::string::npos) {
            command_text[slash] = '|';
            std::size_t next = command_text.find('/', slash + 1);
            if (next != std::string::npos)
                command_text.resize(next);
        }

        if (block.key_without_colon)
            return std::nullopt;
        if (block.key) {
            if (block.key->size() > key_limit)
                return std::nullopt;
            request.websocket = true;
            request.key.assign(*block.key);
            request.text_protocol = block.protocols && offers_text_protocol(*block.protocols);
        }
    } else {
        command_text.assign(text);
    }
    request.http_version = text.substr(0, text.find('\n')).find(" HTTP/") != std::string_view::npos;

    std::size_t bar = command_text.find('|');
    request.command = command_text.substr(0, bar);
    if (bar != std::string::npos) {
        std::string param = command_text.substr(bar + 1);
        if (!param.empty() && param.back() == '|')
            param.pop_back();
        request.param = std::move(param);
    }
    return request;
}
