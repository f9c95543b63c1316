// The parts of a pool URL that connecting to it needs. The URL the user gives
// is split and checked by parse_pool_url (core/options.h); both read the URL
// with the same scanner, in core/pool_url.cpp.
#pragma once

#include <string>
#include <string_view>

struct stratum_url {
    bool tls = false;         // "stratum+tcps://"
    bool pinnable = false;    // a Stratum prefix, a host of at most 255 characters and a port
    bool credentials = false; // a user (and password) before the host
    bool port_ok = false;     // no port, or 1 to 65535 in digits, followed by nothing or '/'
    std::string host;         // after "://" and any credentials, up to ':' or '/' (or the end)
    int port = 0;
};
stratum_url parse_stratum_url(std::string_view url);

// The URL with a password in it replaced by "x", as the url option hides it:
// the only form in which a URL reaches the log.
std::string url_without_password(std::string_view url);
