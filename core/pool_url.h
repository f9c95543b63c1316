// The parts of a pool URL that connecting to it needs. The URL the user gives
// is split and checked by parse_pool_url (core/options.h); both read the URL
// with the same scanner, in core/pool_url.cpp.
#pragma once

#include <string>
#include <string_view>

struct stratum_url {
    bool tls = false;       // "stratum+tcps://"
    bool pinnable = false;  // a Stratum prefix, a host of at most 255 characters and a port
    std::string host;       // text after "://" up to ':' or '/' (or the end)
    int port = 0;
};
stratum_url parse_stratum_url(std::string_view url);
