// Pool URLs: the one split of a URL into scheme, credentials, host and port;
// the url option's checks and publishing built on it; the rules for URLs
// from outside; and hiding the password.
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "core/host.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "core/secrets.h"

namespace {

struct known_scheme {
    std::string_view text;
    url_scheme scheme;
};
constexpr known_scheme known_schemes[] = {
    {"http://", url_scheme::http},
    {"https://", url_scheme::https},
    {"stratum+tcp://", url_scheme::stratum_tcp},
    {"stratum+tcps://", url_scheme::stratum_tcps},
};

constexpr std::size_t max_host = 255;



// "://" included, in lower case; empty for none and other.
std::string_view url_scheme_text(url_scheme scheme)
{
    for (const known_scheme &known : known_schemes)
        if (known.scheme == scheme)
            return known.text;
    return {};
}

bool is_stratum(url_scheme scheme) { return scheme == url_scheme::stratum_tcp || scheme == url_scheme::stratum_tcps; }

} // namespace

url_parts split_url(std::string_view url)
{
    url_parts out;
    std::size_t separator = url.find("://");
    if (separator != std::string_view::npos) {
        out.host_part = separator + 3;
        out.scheme = url_scheme::other;
        for (const known_scheme &known : known_schemes)
            if (same_nocase(url.substr(0, out.host_part), known.text))
                out.scheme = known.scheme;
    }

    // In a URL the user writes, the last '@' ends the credentials, so a
    // password may hold '/', '?', '#' or '@' as stored configurations do.
    // An '@' before the host part belongs to the scheme text, not to
    // credentials. (A URL a peer names never gets this far with an '@'.)
    out.host_start = out.host_part;
    std::size_t at = url.rfind('@');
    if (at != std::string_view::npos && at >= out.host_part) {
        out.credentials = true;
        std::string_view credentials = url.substr(out.host_part, at - out.host_part);
        std::size_t colon = credentials.find(':');
        out.has_pass = colon != std::string_view::npos;
        out.user = std::string(credentials.substr(0, colon));
        if (out.has_pass)
            out.pass = std::string(credentials.substr(colon + 1));
        out.host_start = at + 1;
    }

    // Host and port end at the first '/', '?' or '#' after them.
    std::size_t authority_end = url.find_first_of("/?#", out.host_start);
    if (authority_end == std::string_view::npos)
        authority_end = url.size();
    std::string_view host_and_port = url.substr(out.host_start, authority_end - out.host_start);
    std::size_t colon = host_and_port.find(':');
    out.host = std::string(host_and_port.substr(0, colon));
    // An IPv6 literal is bracketed, its colons its own; the port follows "]:".
    std::size_t close = host_and_port.find(']');
    if (!host_and_port.empty() && host_and_port[0] == '[' && close != std::string_view::npos) {
        out.host = std::string(host_and_port.substr(1, close - 1));
        colon = close + 1 < host_and_port.size() ? close + 1 : std::string_view::npos;
        if (colon != std::string_view::npos && host_and_port[colon] != ':') {
            out.has_port = true;
            return out;
        }
    }
    out.has_port = colon != std::string_view::npos;
    if (!out.has_port) {
        out.port_ok = true;
        return out;
    }
    std::optional<int> port = parse_port(host_and_port.substr(colon + 1));
    out.port_ok = port.has_value();
    out.port = port.value_or(0);
    return out;
}

url_scheme url_scheme_of(std::string_view url) { return split_url(url).scheme; }

std::optional<int> parse_port(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
        if (port > 65535)
            return std::nullopt;
    }
    if (port == 0)
        return std::nullopt;
    return port;
}

url_error parse_pool_url(const char *text, pool_url &out)
{
    out = pool_url{};
    url_parts parts = split_url(text);
    if (parts.credentials) {
        out.has_user = true;
        out.user = parts.user;
        if (parts.has_pass) {
            out.has_pass = true;
            out.pass = parts.pass;
            out.userpass = parts.user + ":" + parts.pass;
        }
    }
    const char *host = text + parts.host_start;

    if (parts.scheme == url_scheme::none) {
        if (*host == '\0' || *host == '/')
            return url_error::invalid_url;
        out.url = std::string("http://") + host;
        out.host_offset = 7;
        return url_error::none;
    }
    if (parts.scheme == url_scheme::other)
        return url_error::unknown_protocol;

    // The scheme is stored in lower case so that every later reader sees
    // one spelling.
    std::string_view scheme = url_scheme_text(parts.scheme);
    out.url = std::string(scheme) + host;
    out.host_offset = scheme.size();
    return url_error::none;
}

url_error validate_and_set_url(char *arg)
{
    pool_url parsed;
    url_error error = parse_pool_url(arg, parsed);

    // Hide a password in the caller's text (the process's argument words, as
    // seen by other users) before anything is reported from it.
    remember_url_password(arg);
    mask_argument(arg, url_without_password(arg));

    if (error != url_error::none)
        return error;

    // Copies first, so that a failed one changes nothing.
    const char *url = keep_text(parsed.url.data(), parsed.url.size());
    const char *user = parsed.has_user ? keep_text(parsed.user.data(), parsed.user.size()) : nullptr;
    const char *pass = parsed.has_pass ? keep_text(parsed.pass.data(), parsed.pass.size()) : nullptr;
    const char *userpass = parsed.has_pass ? keep_text(parsed.userpass.data(), parsed.userpass.size()) : nullptr;
    if (!url || (parsed.has_user && !user) || (parsed.has_pass && (!pass || !userpass)))
        return url_error::out_of_memory;

    if (parsed.has_pass) {
        opt_userpass.store(userpass);
        opt_pass.store(pass);
    }
    if (parsed.has_user)
        opt_user.store(user);
    opt_url.store(url);
    opt_url_host.store(url + parsed.host_offset);
    pool_uses_stratum.store(!opt_benchmark && is_stratum(url_scheme_of(url)));
    return url_error::none;
}

std::string url_error_message(url_error error, const char *arg)
{
    if (error == url_error::out_of_memory)
        return "out of memory\n";
    const char *format = error == url_error::unknown_protocol ? "unknown protocol -- '%s'\n" : "invalid URL -- '%s'\n";
    int n = snprintf(nullptr, 0, format, arg);
    std::string message(std::size_t(n), '\0');
    snprintf(message.data(), message.size() + 1, format, arg);
    return message;
}

stratum_url parse_stratum_url(std::string_view url)
{
    url_parts parts = split_url(url);
    stratum_url out;
    out.tls = parts.scheme == url_scheme::stratum_tcps;
    out.credentials = parts.credentials;
    out.port_ok = parts.port_ok;
    // libcurl connects to the address it reads in the host: checks and
    // lookups go by that same address.
    out.host = ipv4_as_libcurl_reads(parts.host).value_or(parts.host);
    out.port = parts.port;
    out.pinnable = is_stratum(parts.scheme) && !parts.host.empty() && parts.host.size() <= max_host &&
                   parts.has_port && parts.port_ok;
    return out;
}

bool host_is_ip_address(std::string_view host)
{
    if (host.size() >= INET6_ADDRSTRLEN)
        return false;
    const std::string text(host);
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::optional<std::string> ipv4_as_libcurl_reads(std::string_view host)
{
    // Up to four parts, each read as strtoul reads it with base 0 ("0x" hex,
    // a leading 0 octal) and ending at '.' or at the end; the last part
    // fills the bytes the others leave.
    std::uint64_t parts[4] = {};
    std::size_t count = 0;
    std::size_t pos = 0;
    for (;;) {
        // No sign, blank or empty part.
        if (pos == host.size() || host[pos] < '0' || host[pos] > '9')
            return std::nullopt;
        unsigned base = 10;
        if (host[pos] == '0') {
            base = 8;
            if (pos + 2 < host.size() && (host[pos + 1] == 'x' || host[pos + 1] == 'X') &&
                std::isxdigit(static_cast<unsigned char>(host[pos + 2]))) {
                base = 16;
                pos += 2;
            }
        }
        std::uint64_t value = 0;
        for (; pos < host.size(); pos++) {
            const char c = host[pos];
            unsigned digit = base;
            if (c >= '0' && c <= '9')
                digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = unsigned(c - 'A' + 10);
            if (digit >= base)
                break;
            value = value * base + digit;
            if (value > 0xffffffff)
                return std::nullopt;
        }
        parts[count++] = value;
        if (pos == host.size())
            break;
        if (host[pos] != '.' || count == 4)
            return std::nullopt;
        pos++;
    }

    // The widest each part may be: 8 bits but the last, which takes the rest.
    const unsigned last_bits = 32 - 8 * unsigned(count - 1);
    std::uint32_t address = 0;
    for (std::size_t i = 0; i < count; i++) {
        const unsigned bits = i + 1 == count ? last_bits : 8;
        if (parts[i] >> bits)
            return std::nullopt;
        address = std::uint32_t((std::uint64_t(address) << bits) | parts[i]);
    }
    char text[INET_ADDRSTRLEN];
    snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
             address & 0xff);
    return std::string(text);
}

bool is_plain_host(std::string_view host)
{
    if (host.empty() || host.size() > max_host)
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
    url_parts parts = split_url(text);
    // The Stratum threads are the ones that take a new URL; they speak
    // nothing else.
    return is_stratum(parts.scheme) && is_plain_host(parts.host) && parts.has_port && parts.port_ok;
}

bool is_pool_named_url(const char *text)
{
    // Any '@' at all: a peer has no business choosing the login the miner
    // uses, nor hiding a host behind text that reads as one.
    return is_usable_pool_url(text) && !strchr(text, '@');
}

std::string url_without_password(std::string_view url)
{
    url_parts parts = split_url(url);
    if (!parts.credentials || parts.pass.empty())
        return std::string(url);
    std::size_t colon = parts.host_part + parts.user.size();
    std::size_t at = parts.host_start - 1;
    return std::string(url.substr(0, colon + 1)) + "x" + std::string(url.substr(at));
}

void mask_argument(char *arg, std::string_view shown)
{
    std::size_t length = strlen(arg);
    if (shown.size() > length || shown == std::string_view(arg, length))
        return;
    memcpy(arg, shown.data(), shown.size());
    memset(arg + shown.size(), 0, length - shown.size());
}
