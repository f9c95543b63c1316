// Pool URLs: the one place that splits a URL into scheme, credentials, host
// and port, and says which URLs from outside are taken. The user's own URL is
// checked and published by validate_and_set_url (core/options.h) with the
// same split.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Schemes compare without regard to case.
enum class url_scheme { none, http, https, stratum_tcp, stratum_tcps, other };

struct url_parts {
    url_scheme scheme = url_scheme::none;
    std::size_t host_part = 0;  // just after "://" (0 without a scheme): where credentials start
    std::size_t host_start = 0; // where the host starts, past any credentials
    bool credentials = false;   // a user (and password) before the last '@' after the scheme
    bool has_pass = false;      // the credentials hold a ':'
    std::string user;           // up to the first ':' of the credentials
    std::string pass;           // after it
    std::string host;           // up to ':', '/', '?', '#' or the end; an IPv6 literal
                                // "[...]" without its brackets
    bool has_port = false;      // a ':' follows the host (anything but ':' after "]" is a bad port)
    int port = 0;               // 1 to 65535; 0 without one or when it is none
    bool port_ok = false;       // no port, or a good one followed by nothing, '/', '?' or '#'
};
url_parts split_url(std::string_view url);
url_scheme url_scheme_of(std::string_view url);

// 1 to 65535 written in decimal digits only; nothing else is a port.
std::optional<int> parse_port(std::string_view text);

// What connecting to a Stratum URL takes from it.
struct stratum_url {
    bool tls = false;         // "stratum+tcps://"
    bool pinnable = false;    // a Stratum scheme, a host of 1 to 255 characters and a good port
    bool credentials = false; // a user (and password) before the host
    bool port_ok = false;     // no port, or 1 to 65535 followed by nothing, '/', '?' or '#'
    std::string host;         // an IPv4 address in any form libcurl takes as one: its dotted quad
    int port = 0;             // 0 without a good port
};
stratum_url parse_stratum_url(std::string_view url);

// An IPv4 or IPv6 address written out (without brackets): a host that
// needs no lookup and is verified as an address.
bool host_is_ip_address(std::string_view host);

// The IPv4 address, as a dotted quad, that libcurl reads `host` as: any form
// inet_aton takes ("127.1", "2130706433", "0x7f.1", "0177.0.0.1"), which it
// connects and verifies as that address. Nothing for a name ("127.0.0.1.",
// "256.1" and "1.2.3.4.5" are names to libcurl).
std::optional<std::string> ipv4_as_libcurl_reads(std::string_view host);

// A host name or IPv4 address of 1 to 255 letters, digits, '.', '-' and '_':
// nothing that would turn a URL built around it into something else
// (credentials, a path, another port) or reach the terminal as a control.
bool is_plain_host(std::string_view host);

// A URL given from outside (the API's seturl): stratum+tcp or stratum+tcps
// in any case, a plain host, a port of 1 to 65535, and no control character
// or blank anywhere. Left to itself, a missing port would become the HTTP
// library's default.
bool is_usable_pool_url(const char *text);

// The same for a URL that a pool names (X-Stratum): it holds no '@' either,
// since a pool has no business choosing the login the miner uses.
bool is_pool_named_url(const char *text);

// The URL with a password in it replaced by "x": the form in which the
// program shows a URL, and what the url, config and proxy options leave in
// their argument. Lines that quote a URL the program did not split (libcurl's
// texts) are masked by hide_passwords (core/secrets.h).
std::string url_without_password(std::string_view url);

// Rewrites an argument that carries a password to `shown`, its masked form,
// with NUL bytes after it, so that the password no longer stands in the
// process's argument words (ps, /proc/PID/cmdline). A `shown` longer than
// the argument leaves it as it is.
void mask_argument(char *arg, std::string_view shown);
