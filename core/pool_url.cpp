// The pool URL option: splitting credentials from the host part, checking the
// scheme, hiding the password in the caller's text and publishing the result.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/options.h"

namespace {

const char *const known_schemes[] = {"http://", "https://", "stratum+tcp://", "stratum+tcps://"};

struct url_layout {
    std::size_t host_start = 0;        // after the first "://", or 0
    std::size_t scheme_length = 0;     // including "://"; 0 without a scheme
    const char *at = nullptr;          // credentials separator, or nullptr
};

url_layout find_layout(const char *text)
{
    url_layout layout;
    if (const char *sep = strstr(text, "://")) {
        layout.scheme_length = std::size_t(sep - text) + 3;
        layout.host_start = layout.scheme_length;
    }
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
