// libcurl 7.88's own rules for the proxy of an http:// URL, written out so
// that a Stratum connection can be judged before it is made: the option
// first, then the environment (http_proxy, never HTTP_PROXY, then all_proxy
// and ALL_PROXY), with no_proxy overriding both, and the proxy's scheme (or,
// without one, its type) deciding whether libcurl speaks TLS to it.
#include "pool/stratum_proxy.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

#include "core/host.h"
#include "core/options.h"
#include "core/pool_url.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// libcurl takes an empty variable for an unset one.
const char *env_value(const env_reader &env, const char *name)
{
    const char *value = env(name);
    return value && *value ? value : nullptr;
}

// The scheme libcurl reads off a proxy text: a letter, then letters, digits,
// '+', '-' or '.', ending in ":/". Empty for none.
std::string_view proxy_scheme(std::string_view proxy)
{
    if (proxy.empty() || !is_alpha(proxy[0]))
        return {};
    std::size_t i = 1;
    while (i < proxy.size() && (is_alpha(proxy[i]) || (proxy[i] >= '0' && proxy[i] <= '9') || proxy[i] == '+' ||
                                proxy[i] == '-' || proxy[i] == '.'))
        i++;
    if (i + 1 < proxy.size() && proxy[i] == ':' && proxy[i + 1] == '/')
        return proxy.substr(0, i);
    return {};
}

// `address` within `pattern` ("network" or "network/bits"; no bits, 0 bits:
// the whole address). Bits beyond the address's width match nothing.
bool address_in(int family, const std::string &address, std::string_view pattern)
{
    const unsigned width = family == AF_INET ? 32 : 128;
    unsigned bits = 0;
    std::size_t slash = pattern.find('/');
    if (slash != std::string_view::npos) {
        bits = unsigned(atoi(std::string(pattern.substr(slash + 1)).c_str()));
        pattern = pattern.substr(0, slash);
    }
    if (bits > width)
        return false;
    if (bits == 0)
        bits = width;
    unsigned char have[16], want[16];
    if (inet_pton(family, address.c_str(), have) != 1 || inet_pton(family, std::string(pattern).c_str(), want) != 1)
        return false;
    const unsigned whole = bits / 8, rest = bits % 8;
    if (memcmp(have, want, whole) != 0)
        return false;
    const unsigned char mask = static_cast<unsigned char>(0xff00 >> rest);
    return rest == 0 || ((have[whole] ^ want[whole]) & mask) == 0;
}

// Whether the no_proxy list `list` names `host`: "*" alone names every
// host; otherwise entries are separated by commas (blanks around them are
// passed over). A name matches an entry equal to it or to one of its parent
// domains (a leading or trailing dot of either ignored, no regard to case);
// an address matches an entry that is the same address or a network
// ("a.b.c.d/bits") holding it.
bool no_proxy_names(std::string_view host, std::string_view list)
{
    if (list.empty())
        return false;
    if (list == "*")
        return true;

    // The host as split_url gives it: an IPv6 literal without its brackets.
    enum { name, ipv4, ipv6 } type = name;
    std::string address;
    if (host.find(':') != std::string_view::npos) {
        address = std::string(host);
        type = ipv6;
    } else {
        unsigned char ignored[4];
        address = std::string(host);
        if (inet_pton(AF_INET, address.c_str(), ignored) == 1)
            type = ipv4;
        else if (!host.empty() && host.back() == '.')
            host.remove_suffix(1);
    }

    std::size_t p = 0;
    while (p < list.size()) {
        while (p < list.size() && is_blank(list[p]))
            p++;
        const std::size_t start = p;
        while (p < list.size() && !is_blank(list[p]) && list[p] != ',')
            p++;
        std::string_view token = list.substr(start, p - start);
        if (!token.empty()) {
            bool match = false;
            if (type == name) {
                if (token.back() == '.')
                    token.remove_suffix(1);
                if (!token.empty() && token.front() == '.')
                    token.remove_prefix(1);
                if (token.size() == host.size())
                    match = same_nocase(token, host);
                else if (token.size() < host.size())
                    match = host[host.size() - token.size() - 1] == '.' &&
                            same_nocase(token, host.substr(host.size() - token.size()));
            } else if (token.size() < 128) {
                match = address_in(type == ipv4 ? AF_INET : AF_INET6, address, token);
            }
            if (match)
                return true;
        }
        while (p < list.size() && is_blank(list[p]))
            p++;
        while (p < list.size() && list[p] != ',')
            p++;
        while (p < list.size() && list[p] == ',')
            p++;
    }
    return false;
}

} // namespace

stratum_proxy_choice choose_stratum_proxy(std::string_view connect_url, const char *option, long option_type,
                                          const env_reader &env)
{
    const char *no_proxy = env_value(env, "no_proxy");
    if (!no_proxy)
        no_proxy = env_value(env, "NO_PROXY");
    if (no_proxy && no_proxy_names(split_url(connect_url).host, no_proxy))
        return {};

    stratum_proxy_choice choice;
    if (option && *option) {
        choice.proxy = option;
        choice.type = option_type;
    } else {
        // HTTP_PROXY is never read: in a CGI program a request header sets it.
        const char *from_env = env_value(env, "http_proxy");
        if (!from_env)
            from_env = env_value(env, "all_proxy");
        if (!from_env)
            from_env = env_value(env, "ALL_PROXY");
        if (!from_env)
            return {};
        choice.proxy = from_env;
        choice.type = CURLPROXY_HTTP;
    }
    // A socks scheme makes a socks proxy whatever the type; "http", or no
    // scheme, leaves the type as it is.
    const std::string_view scheme = proxy_scheme(choice.proxy);
    choice.tls = same_nocase(scheme, "https") ||
                 ((scheme.empty() || same_nocase(scheme, "http")) && choice.type == CURLPROXY_HTTPS);
    return choice;
}

stratum_proxy_choice stratum_proxy_for(std::string_view pool_url)
{
    return choose_stratum_proxy(stratum_connect_url(pool_url), opt_proxy.load(), opt_proxy_type,
                                [](const char *name) -> const char * { return getenv(name); });
}

std::string stratum_connect_url(std::string_view pool_url)
{
    const std::size_t scheme = pool_url.find("://");
    if (scheme == std::string_view::npos)
        return "http://" + std::string(pool_url);
    return "http" + std::string(pool_url.substr(scheme));
}

std::optional<std::string> stratum_proxy_refusal(const stratum_proxy_choice &choice)
{
    if (!choice.tls)
        return std::nullopt;
    return "Stratum refused through the https proxy " + url_without_password(choice.proxy) +
           ": the session would leave the proxy's TLS and go out in clear";
}
