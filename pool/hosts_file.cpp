// The system's hosts file, read the way the system's own resolver reads it,
// so that a name it lists reaches the address the user put there.
#include "pool/hosts_file.h"

#include <arpa/inet.h>
#include <fstream>

#include "core/host.h"
#include "core/host_root.h"

namespace {

constexpr std::string_view blanks = " \t\r\f\v";

// The next blank-separated field of `line`, removed from it.
std::string_view next_field(std::string_view &line)
{
    std::size_t start = line.find_first_not_of(blanks);
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    std::size_t end = line.find_first_of(blanks);
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

} // namespace

hosts_answer hosts_text_lookup(std::string_view text, std::string_view host)
{
    hosts_answer answer;
    if (host.empty())
        return answer;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        line = line.substr(0, line.find('#'));

        std::string address(next_field(line));
        unsigned char bytes[16];
        const bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
        if (!v4 && inet_pton(AF_INET6, address.c_str(), bytes) != 1)
            continue; // the system skips such lines too
        for (std::string_view name = next_field(line); !name.empty(); name = next_field(line)) {
            if (!same_nocase(name, host))
                continue;
            answer.known = true;
            if (v4)
                answer.ipv4 = address;
            break;
        }
        if (answer.ipv4)
            return answer;
    }
    return answer;
}

hosts_answer hosts_lookup(std::string_view host)
{
    hosts_answer answer;
    std::ifstream file(host_path("/etc/hosts"), std::ios::binary);
    if (file) {
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        answer = hosts_text_lookup(text, host);
    }
    if (!answer.known && same_nocase(host, "localhost")) {
        answer.known = true;
        answer.ipv4 = "127.0.0.1";
    }
    return answer;
}
