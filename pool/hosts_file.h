// Names the system resolves without asking a name server: those its hosts
// file lists, and `localhost`, which the system always knows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct hosts_answer {
    bool known = false;              // the system resolves the name itself
    std::optional<std::string> ipv4; // its first IPv4 address there, if any
};

// What a hosts-file text says of `host`: lines of an address and its names,
// '#' starting a comment, names matched without regard to case.
hosts_answer hosts_text_lookup(std::string_view text, std::string_view host);

// The system's hosts file (under the host root); `localhost` is 127.0.0.1
// when the file does not name it.
hosts_answer hosts_lookup(std::string_view host);
