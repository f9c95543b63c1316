// What counts as a plain host name in a pool address given from outside.
#pragma once

#include <string_view>

// A host name or IPv4 address of 1 to 255 letters, digits, '.', '-' and '_':
// nothing that would turn a URL built around it into something else
// (credentials, a path, another port) or reach the terminal as a control.
bool is_plain_host(std::string_view host);
