// Host names and pool URLs taken from peers (client.reconnect, the API's
// seturl, an HTTP pool's X-Stratum header).
#include "core/host_name.h"

#include "core/options.h"
#include "core/pool_url.h"

bool is_plain_host(std::string_view host)
{
    if (host.empty() || host.size() > 255)
        return false;
    for (char c : host) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool is_usable_pool_url(const char *text)
{
    for (const char *c = text; *c; c++)
        if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7f)
            return false;
    pool_url parsed;
    if (parse_pool_url(text, parsed) != url_error::none)
        return false;
    // The Stratum threads are the ones that take a new URL; they speak
    // nothing else.
    if (parsed.url.rfind("stratum+tcp://", 0) != 0 && parsed.url.rfind("stratum+tcps://", 0) != 0)
        return false;
    stratum_url parts = parse_stratum_url(text);
    return is_plain_host(parts.host) && parts.port_ok;
}

bool is_pool_named_url(const char *text)
{
    return is_usable_pool_url(text) && !parse_stratum_url(text).credentials;
}
