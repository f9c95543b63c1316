// Which web pages may use the API. A page of any site can make the user's
// browser connect to 127.0.0.1, and a name of another site can be made to
// point here (DNS rebinding); the browser then tells on both in the Origin and
// Host headers. Clients that are not browsers send neither and are not
// concerned.
#include "api/api_server.h"
#include "core/host.h"

#include <arpa/inet.h>
#include <climits>
#include <netinet/in.h>
#include <unistd.h>

namespace {



struct authority {
    std::string_view host;       // an IPv6 address keeps its brackets
    std::optional<unsigned> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when it is none of them.
std::optional<authority> split_authority(std::string_view text)
{
    authority a;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        a.host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        std::size_t colon = text.find(':');
        a.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (a.host.empty())
        return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
            return std::nullopt;
        unsigned port = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            port = port * 10 + unsigned(c - '0');
        }
        if (port > 65535)
            return std::nullopt;
        a.port = port;
    }
    return a;
}

// The address of an IPv4 literal or of a bracketed IPv6 literal.
bool parse_ipv4(std::string_view host, in_addr &out)
{
    return host.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(host).c_str(), &out) == 1;
}

bool parse_ipv6(std::string_view host, in6_addr &out)
{
    if (host.size() < 2 || host.front() != '[' || host.back() != ']' || host.size() - 2 >= INET6_ADDRSTRLEN)
        return false;
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &out) == 1;
}

bool is_ip_literal(std::string_view host)
{
    in_addr v4;
    in6_addr v6;
    return parse_ipv4(host, v4) || parse_ipv6(host, v6);
}

// A rebinding name is one of another site: only names that cannot be one pass.
bool host_allowed(const authority &host, std::string_view machine_name)
{
    return is_ip_literal(host.host) || same_nocase(host.host, "localhost") ||
           (!machine_name.empty() && same_nocase(host.host, machine_name));
}

// The API serves no page, so the only page it answers is one at exactly the
// address the browser reached it by: another local server's page (another
// loopback address or port, localhost) is another site.
bool origin_allowed(std::string_view origin, std::string_view host)
{
    constexpr std::string_view scheme = "http://";
    return origin.size() == scheme.size() + host.size() && same_nocase(origin.substr(0, scheme.size()), scheme) &&
           same_nocase(origin.substr(scheme.size()), host);
}

} // namespace

std::string api_foreign_header(const api_request &request, std::string_view machine_name)
{
    // Repeated headers leave it open which one counts: refuse them.
    if (request.hosts.size() > 1)
        return "Host: " + request.hosts[1];
    if (request.origins.size() > 1)
        return "Origin: " + request.origins[1];

    if (!request.hosts.empty()) {
        std::optional<authority> host = split_authority(request.hosts.front());
        if (!host || !host_allowed(*host, machine_name))
            return "Host: " + request.hosts.front();
    }
    // Without a Host no origin is the API's own.
    if (!request.origins.empty() &&
        (request.hosts.empty() || !origin_allowed(request.origins.front(), request.hosts.front())))
        return "Origin: " + request.origins.front();
    // A plain GET from another site's page (an image, a link, a form) carries
    // no Origin, but browsers mark it as cross-site.
    for (const std::string &site : request.fetch_sites)
        if (!same_nocase(site, "same-origin") && !same_nocase(site, "none"))
            return "Sec-Fetch-Site: " + site;
    return std::string();
}

std::string api_machine_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}
