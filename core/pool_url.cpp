// Pool URLs: the option's splitting of credentials from the host part, its
// scheme check, hiding the password in the caller's text and publishing the
// result; and the host and port that a connection takes from a URL.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/options.h"
#include "core/pool_url.h"

namespace {

const char *const known_schemes[] = {"http://", "https://", "stratum+tcp://", "stratum+tcps://"};

constexpr std::string_view tls_prefix = "stratum+tcps://";
constexpr std::string_view tcp_prefix = "stratum+tcp://";
constexpr std::size_t max_host = 255;

// Length of the scheme with its "://" (0 when there is none).
std::size_t scheme_length(std::string_view text)
{
    std::size_t sep = text.find("://");
    return sep == std::string_view::npos ? 0 : sep + 3;
}

struct url_layout {
    std::size_t host_start = 0;        // after the first "://", or 0
    std::size_t scheme_length = 0;     // including "://"; 0 without a scheme
    const char *at = nullptr;          // credentials separator, or nullptr
};

url_layout find_layout(const char *text)
{
    url_layout layout;
    layout.scheme_length = scheme_length(text);
    layout.host_start = layout.scheme_length;
    // An "@" that comes before the host part belongs to the scheme text, not
    // to credentials.
    const char *at = strrchr(text, '@');
    if (at && at >= text + layout.host_start)
        layout.at = at;
    return layout;
}

} // namespace

url_error parse_pool_url(const char *text, pool_url &out)
{
    out = pool_url{};
    url_layout layout = find_layout(text);
    const char *host = text + layout.host_start;
    if (layout.at) {
        std::string credentials(host, layout.at);
        std::size_t colon = credentials.find(':');
        out.has_user = true;
        if (colon == std::string::npos) {
            out.user = credentials;
        } else {
            out.has_pass = true;
            out.userpass = credentials;
            out.user = credentials.substr(0, colon);
            out.pass = credentials.substr(colon + 1);
        }
        host = layout.at + 1;
    }

    if (layout.scheme_length == 0) {
        if (*host == '\0' || *host == '/')
            return url_error::invalid_url;
        out.url = std::string("http://") + host;
        out.host_offset = 7;
        return url_error::none;
    }

    bool known = false;
    for (const char *scheme : known_schemes)
        if (strlen(scheme) == layout.scheme_length && strncasecmp(text, scheme, layout.scheme_length) == 0)
            known = true;
    if (!known)
        return url_error::unknown_protocol;

    // The scheme is stored in lower case so that every later test of it
    // (TLS, HTTPS, Stratum) sees the same spelling.
    std::string scheme(text, layout.scheme_length);
    for (char &c : scheme)
        c = char(tolower(static_cast<unsigned char>(c)));
    out.url = scheme + host;
    out.host_offset = layout.scheme_length;
    return url_error::none;
}

url_error validate_and_set_url(char *arg)
{
    pool_url parsed;
    url_error error = parse_pool_url(arg, parsed);

    // Hide a password in the caller's text (the process's argument words, as
    // seen by other users) before anything is reported from it.
    url_layout layout = find_layout(arg);
    if (layout.at) {
        char *credentials = arg + layout.host_start;
        char *colon = static_cast<char *>(memchr(credentials, ':', std::size_t(layout.at - credentials)));
        if (colon && colon + 1 < layout.at) {
            std::size_t old_length = strlen(arg);
            char *password = colon + 1;
            *password = 'x';
            memmove(password + 1, layout.at, strlen(layout.at) + 1);
            std::size_t new_length = strlen(arg);
            memset(arg + new_length, 0, old_length - new_length);
        }
    }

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
    pool_uses_stratum.store(!opt_benchmark && strncasecmp(url, "stratum", 7) == 0);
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
    stratum_url out;
    bool stratum = false;
    if (url.substr(0, tls_prefix.size()) == tls_prefix) {
        out.tls = true;
        stratum = true;
    } else if (url.substr(0, tcp_prefix.size()) == tcp_prefix) {
        stratum = true;
    }
    // Credentials are found exactly as the url option finds them, so that
    // every reader of a URL sees the same host.
    const std::string text(url);
    url_layout layout = find_layout(text.c_str());
    out.credentials = layout.at != nullptr;
    std::size_t host_start = layout.at ? std::size_t(layout.at - text.c_str()) + 1 : layout.host_start;
    std::string_view rest = std::string_view(text).substr(host_start);
    std::size_t host_end = rest.find_first_of(":/");
    out.host = std::string(rest.substr(0, host_end));
    if (host_end == std::string_view::npos || rest[host_end] != ':') {
        out.port_ok = true;
        return out;
    }
    std::size_t i = host_end + 1;
    int port = 0;
    std::size_t digits = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++, digits++)
        if (port <= 65535)
            port = port * 10 + (rest[i] - '0');
    out.port = port;
    bool port_in_range = digits > 0 && port >= 1 && port <= 65535;
    out.port_ok = port_in_range && (i == rest.size() || rest[i] == '/');
    out.pinnable = stratum && !out.host.empty() && out.host.size() <= max_host && port_in_range;
    return out;
}

std::string url_without_password(std::string_view url)
{
    const std::string text(url);
    url_layout layout = find_layout(text.c_str());
    if (!layout.at)
        return text;
    std::size_t at = std::size_t(layout.at - text.c_str());
    std::size_t colon = text.find(':', layout.host_start);
    if (colon == std::string::npos || colon + 1 >= at)
        return text;
    return text.substr(0, colon + 1) + "x" + text.substr(at);
}
