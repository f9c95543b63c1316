// Pool URLs as every reader splits them: scheme in any case, host, port,
// credentials, the rules for URLs from outside (seturl, a pool's own choice)
// and the one way a password is hidden.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <optional>
#include <string>

#include "core/options.h"
#include "core/pool_url.h"

namespace {

struct split_case {
    const char *url;
    bool tls, pinnable, credentials;
    const char *host;
    int port;         // 0: none, or not a port
    bool for_seturl;  // taken by the API's seturl
    bool pool_named;  // taken from a pool (X-Stratum)
};

void expect_split(const split_case &c)
{
    SCOPED_TRACE(c.url);
    stratum_url u = parse_stratum_url(c.url);
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.pinnable, c.pinnable);
    EXPECT_EQ(u.credentials, c.credentials);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(is_usable_pool_url(c.url), c.for_seturl);
    EXPECT_EQ(is_pool_named_url(c.url), c.pool_named);
}

TEST(PoolUrl, SchemeHostPortAndCredentials)
{
    const split_case cases[] = {
        {"stratum+tcp://pool.example:3333", false, true, false, "pool.example", 3333, true, true},
        {"stratum+tcps://pool.example:443", true, true, false, "pool.example", 443, true, true},
        // Schemes compare without regard to case, as URLs define.
        {"STRATUM+TCP://pool.example:3333", false, true, false, "pool.example", 3333, true, true},
        {"Stratum+Tcps://pool.example:443", true, true, false, "pool.example", 443, true, true},
        {"stratum+tcp://10.0.0.1:1", false, true, false, "10.0.0.1", 1, true, true},
        {"stratum+tcp://pool-2_b.example:65535", false, true, false, "pool-2_b.example", 65535, true, true},
        {"stratum+tcp://pool.example:3333/path", false, true, false, "pool.example", 3333, true, true},
        {"stratum+tcp://pool.example:03333", false, true, false, "pool.example", 3333, true, true},
        // A URL from outside names its port.
        {"stratum+tcp://pool.example", false, false, false, "pool.example", 0, false, false},
        {"STRATUM+TCPS://pool.example", true, false, false, "pool.example", 0, false, false},
        {"stratum+tcp://pool.example/path", false, false, false, "pool.example", 0, false, false},
        {"stratum+tcp://pool.example:", false, false, false, "pool.example", 0, false, false},
        {"stratum+tcp://pool.example:0", false, false, false, "pool.example", 0, false, false},
        {"stratum+tcp://pool.example:65536", false, false, false, "pool.example", 0, false, false},
        {"stratum+tcp://pool.example:99999999999", false, false, false, "pool.example", 0, false, false},
        {"stratum+tcp://pool.example:33a", false, false, false, "pool.example", 0, false, false},
        {"stratum+tcp://pool.example:-1", false, false, false, "pool.example", 0, false, false},
        // Credentials: the user's own choice, never a pool's.
        {"stratum+tcp://u:p@127.0.0.1:3333", false, true, true, "127.0.0.1", 3333, true, false},
        {"STRATUM+TCPS://worker@pool.example:443", true, true, true, "pool.example", 443, true, false},
        {"stratum+tcp://a@b:c@pool.example:3333", false, true, true, "pool.example", 3333, true, false},
        {"stratum+tcp://u:p@pool.example", false, false, true, "pool.example", 0, false, false},
        // The last '@' ends the credentials wherever it stands, so a
        // password may hold '/', '?' or '#'; the host follows that '@'.
        {"stratum+tcp://w:pa/ss@127.0.0.1:3333", false, true, true, "127.0.0.1", 3333, true, false},
        {"stratum+tcp://w:1234/pw@127.0.0.2:3333", false, true, true, "127.0.0.2", 3333, true, false},
        {"stratum+tcp://u:pa?ss@pool.example:3333", false, true, true, "pool.example", 3333, true, false},
        {"stratum+tcps://u:pa#ss@pool.example:443/path", true, true, true, "pool.example", 443, true, false},
        {"stratum+tcp://127.0.0.1:3333/x@127.0.0.2:3333", false, true, true, "127.0.0.2", 3333, true, false},
        {"stratum+tcp://127.0.0.1:3333?x@127.0.0.2:3333", false, true, true, "127.0.0.2", 3333, true, false},
        {"stratum+tcps://127.0.0.1:443#x@127.0.0.2:443", true, true, true, "127.0.0.2", 443, true, false},
        {"stratum+tcp://127.0.0.1:3333/a/b?c@d#e@127.0.0.2:1", false, true, true, "127.0.0.2", 1, true, false},
        {"stratum+tcp://pool.example/x@other.example:3333", false, true, true, "other.example", 3333, true, false},
        {"stratum+tcp://u:p@pool.example:3333/x@other.example:1", false, true, true, "other.example", 1, true, false},
        {"stratum+tcp://:3333/x@pool.example:3333", false, true, true, "pool.example", 3333, true, false},
        // What follows the last '@' is the host, with or without a port.
        {"stratum+tcp://127.0.0.1:3333/x@other.example", false, false, true, "other.example", 0, false, false},
        {"stratum+tcp://a@b:c@pool.example:3333?d@e", false, false, true, "e", 0, false, false},
        {"stratum+tcp://u:p@pool.example:3333/x@", false, false, true, "", 0, false, false},
        // Not a host, or not a Stratum URL.
        {"stratum+tcp://:3333", false, false, false, "", 3333, false, false},
        {"stratum+tcp://bad%20host:3333", false, true, false, "bad%20host", 3333, false, false},
        {"stratum+ssl://pool.example:3333", false, false, false, "pool.example", 3333, false, false},
        {"http://pool.example:8080", false, false, false, "pool.example", 8080, false, false},
        {"HTTPS://pool.example:8443", false, false, false, "pool.example", 8443, false, false},
        {"pool.example:3333", false, false, false, "pool.example", 3333, false, false},
    };
    for (const split_case &c : cases)
        expect_split(c);
    std::string long_host = "stratum+tcp://" + std::string(256, 'h') + ":3333";
    EXPECT_FALSE(parse_stratum_url(long_host).pinnable);
    EXPECT_FALSE(is_usable_pool_url(long_host.c_str()));
}

// An IPv6 literal is written in brackets, its colons its own: the host is
// the address without them, the port what follows "]:". A pool or the API
// still cannot name one (their hosts are plain names or IPv4 addresses).
TEST(PoolUrl, Ipv6LiteralHostIsTheAddress)
{
    const split_case cases[] = {
        {"stratum+tcps://[::1]:3334", true, true, false, "::1", 3334, false, false},
        {"stratum+tcp://u:p@[::1]:3333", false, true, true, "::1", 3333, false, false},
        {"stratum+tcp://[2001:db8::7]:3333/path", false, true, false, "2001:db8::7", 3333, false, false},
        {"stratum+tcp://[::1]", false, false, false, "::1", 0, false, false},
        {"stratum+tcp://[::1]:", false, false, false, "::1", 0, false, false},
        {"stratum+tcp://[::1]3333", false, false, false, "::1", 0, false, false},
        {"stratum+tcp://[::1]x:3333", false, false, false, "::1", 0, false, false},
    };
    for (const split_case &c : cases)
        expect_split(c);
    EXPECT_EQ(url_without_password("stratum+tcp://u:secret@[::1]:3333"), "stratum+tcp://u:x@[::1]:3333");
}

TEST(PoolUrl, HostThatIsAnAddress)
{
    const struct {
        const char *host;
        bool address;
    } cases[] = {
        {"127.0.0.1", true}, {"::1", true},       {"2001:db8::7", true}, {"::ffff:10.0.0.1", true},
        {"[::1]", false},    {"localhost", false}, {"10.1.2", false},     {"", false},
        {"::1%lo", false},   {"pool.example", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host_is_ip_address(c.host), c.address) << c.host;
}

// libcurl reads an IPv4 address in any form inet_aton takes and connects
// and verifies that address: the host is the same address here, so that
// what is checked, looked up and shown is what is connected. Every row is
// also put to libcurl's own URL parser.
TEST(PoolUrl, Ipv4AddressInEveryFormLibcurlReads)
{
    const struct {
        const char *host;
        const char *address; // nullptr: a name
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F000001", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"0127", "0.0.0.87"},
        {"4294967295", "255.255.255.255"},
        {"1.65536", "1.1.0.0"},
        {"1.2.65535", "1.2.255.255"},
        {"127.0.0.1.", nullptr},
        {"256.1", nullptr},
        {"1.2.3.4.5", nullptr},
        {"127.0.0.256", nullptr},
        {"1.16777216", nullptr},
        {"1.2.65536", nullptr},
        {"4294967296", nullptr},
        {"99999999999999999999", nullptr},
        {"08", nullptr},
        {"0x", nullptr},
        {"1..1", nullptr},
        {".1", nullptr},
        {"1.", nullptr},
        {"1e1", nullptr},
        {"pool.test", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        std::optional<std::string> address = ipv4_as_libcurl_reads(c.host);
        EXPECT_EQ(address.value_or("a name"), c.address ? c.address : "a name");
        if (!*c.host)
            continue;
        const std::string text = "https://" + std::string(c.host) + ":3334/";
        CURLU *url = curl_url();
        char *host = nullptr;
        if (url && curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK)
            curl_url_get(url, CURLUPART_HOST, &host, 0);
        EXPECT_EQ(std::string(host ? host : "refused by libcurl"), c.address ? c.address : c.host);
        curl_free(host);
        curl_url_cleanup(url);
    }
}

// A Stratum URL's host is that address too; a name stays as it is written.
TEST(PoolUrl, StratumHostIsTheAddressLibcurlConnects)
{
    const split_case cases[] = {
        {"stratum+tcps://127.1:3334", true, true, false, "127.0.0.1", 3334, true, true},
        {"stratum+tcp://u:p@2130706433:3333", false, true, true, "127.0.0.1", 3333, true, false},
        {"stratum+tcps://0x7f.1:3334", true, true, false, "127.0.0.1", 3334, true, true},
        {"stratum+tcps://127.0.0.1.:3334", true, true, false, "127.0.0.1.", 3334, true, true},
        {"stratum+tcp://256.1:3333", false, true, false, "256.1", 3333, true, true},
    };
    for (const split_case &c : cases)
        expect_split(c);
}

// The user's own -o URL keeps what it always took: any known scheme in any
// case, stored in lower case, and no port needed.
TEST(PoolUrl, TheUsersOwnUrlNeedsNoPort)
{
    for (const char *text : {"stratum+tcp://pool.example", "STRATUM+TCPS://u:p@pool.example"}) {
        SCOPED_TRACE(text);
        pool_url parsed;
        ASSERT_EQ(parse_pool_url(text, parsed), url_error::none);
        EXPECT_EQ(parsed.url.rfind("stratum+tcp", 0), 0u);
        EXPECT_EQ(parsed.url.substr(parsed.host_offset), "pool.example");
    }
}

// One function hides a password, in any URL the url option may be given,
// and the option leaves exactly that in its argument.
TEST(PoolUrl, PasswordIsHiddenOneWay)
{
    struct { const char *url, *shown; } cases[] = {
        {"STRATUM+TCPS://u:hunter2@pool.example:443", "STRATUM+TCPS://u:x@pool.example:443"},
        {"stratum+tcp://u:p@ss@pool.example:1", "stratum+tcp://u:x@pool.example:1"},
        {"ftp://u:hunter2@pool.example", "ftp://u:x@pool.example"},
        {"stratum+tcp://:hunter2@pool.example:1", "stratum+tcp://:x@pool.example:1"},
        {"stratum+tcp://u:@pool.example:1", "stratum+tcp://u:@pool.example:1"},
        {"a:b@stratum+tcp://pool.example:1", "a:b@stratum+tcp://pool.example:1"},
        // The last '@' ends the password, whatever it holds.
        {"stratum+tcp://w:pa/ss@127.0.0.1:3333", "stratum+tcp://w:x@127.0.0.1:3333"},
        {"stratum+tcp://w:1234/pw@127.0.0.2:3333", "stratum+tcp://w:x@127.0.0.2:3333"},
        {"stratum+tcp://u:hun?ter@2@pool.example:1/p", "stratum+tcp://u:x@pool.example:1/p"},
        {"stratum+tcp://u:hun#ter2@pool.example:1", "stratum+tcp://u:x@pool.example:1"},
        {"u:hun/ter2@pool.example:1", "u:x@pool.example:1"},
        {"stratum+tcp://v:w@u:hun/ter2@pool.example:1", "stratum+tcp://v:x@pool.example:1"},
        {"stratum+tcp://u:hunter2@pool.example:1/a:b@c", "stratum+tcp://u:x@c"},
        {"stratum+tcp://127.0.0.1:3333/x@other.example", "stratum+tcp://127.0.0.1:x@other.example"},
        {"stratum+tcp://127.0.0.1:3333?x:y@other.example", "stratum+tcp://127.0.0.1:x@other.example"},
        // Without a password, nothing is hidden.
        {"stratum+tcp://worker@pool.example:1/p", "stratum+tcp://worker@pool.example:1/p"},
        {"stratum+tcp://pool.example:1/p", "stratum+tcp://pool.example:1/p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_without_password(c.url), c.shown);
        std::string option_text = c.url;
        validate_and_set_url(option_text.data());
        EXPECT_EQ(option_text.c_str(), std::string(c.shown));
    }
}

} // namespace
