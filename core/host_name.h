// What counts as a plain host name, and a usable pool URL, in a pool address
// given from outside (the API's seturl, an HTTP pool's X-Stratum header).
#pragma once

#include <string_view>

// A host name or IPv4 address of 1 to 255 letters, digits, '.', '-' and '_':
// nothing that would turn a URL built around it into something else
// (credentials, a path, another port) or reach the terminal as a control.
bool is_plain_host(std::string_view host);

// A URL the url option accepts, whose host is plain and which holds no
// control character or blank anywhere.
bool is_usable_pool_url(const char *text);
