// What counts as a plain host name, and a usable pool URL, in a pool address
// given from outside (the API's seturl, an HTTP pool's X-Stratum header).
#pragma once

#include <string_view>

// A host name or IPv4 address of 1 to 255 letters, digits, '.', '-' and '_':
// nothing that would turn a URL built around it into something else
// (credentials, a path, another port) or reach the terminal as a control.
bool is_plain_host(std::string_view host);

// A stratum+tcp or stratum+tcps URL that the url option accepts, whose host
// is plain, whose port (when it has one) is 1 to 65535, and which holds no
// control character or blank anywhere.
bool is_usable_pool_url(const char *text);

// The same for a URL that a pool names (X-Stratum, client.reconnect): it
// carries no credentials either, since a pool has no business choosing the
// login the miner uses.
bool is_pool_named_url(const char *text);
