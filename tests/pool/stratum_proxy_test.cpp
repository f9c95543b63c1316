// The proxy of a Stratum connection: chosen from the proxy option and the
// environment as libcurl chooses it (each row is put to libcurl itself too),
// and an https:// one refused with its password hidden.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <curl/curl.h>
#include <map>
#include <string>

#include "pool/stratum_proxy.h"

namespace {

const char *const proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

// The proxy variables of the process replaced by `values` for a scope.
struct proxy_environment {
    std::map<std::string, std::string> saved;
    explicit proxy_environment(const std::map<std::string, std::string> &values)
    {
        for (const char *name : proxy_variables) {
            if (const char *value = getenv(name))
                saved[name] = value;
            unsetenv(name);
        }
        for (const auto &[name, value] : values)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~proxy_environment()
    {
        for (const char *name : proxy_variables)
            unsetenv(name);
        for (const auto &[name, value] : saved)
            setenv(name.c_str(), value.c_str(), 1);
    }
};

// The port libcurl opens its first connection to for `connect_url` with the
// process's environment and, when given, the proxy option; -1 when it opens
// none. The connection is refused at once, so nothing is ever sent.
int port_libcurl_opens(const std::string &connect_url, const char *option, long type)
{
    CURL *curl = curl_easy_init();
    int port = -1;
    curl_easy_setopt(curl, CURLOPT_URL, connect_url.c_str());
    if (option) {
        curl_easy_setopt(curl, CURLOPT_PROXY, option);
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    // The pool's name without any name server.
    curl_slist *pinned = curl_slist_append(nullptr, "pool.brindle.test:3333:127.0.0.1");
    curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &port);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION,
                     +[](void *data, curlsocktype, curl_sockaddr *address) -> curl_socket_t {
                         const auto *in = reinterpret_cast<const sockaddr_in *>(&address->addr);
                         *static_cast<int *>(data) = ntohs(in->sin_port);
                         return CURL_SOCKET_BAD;
                     });
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(pinned);
    return port;
}

} // namespace

TEST(StratumProxy, ChosenAsLibcurlChoosesIt)
{
    // Every proxy named here listens (nowhere) on 127.0.0.2:1080; the pool is
    // port 3333.
    const std::string https_proxy = "https://127.0.0.2:1080", http_proxy = "http://127.0.0.2:1080";
    struct row {
        const char *name;
        const char *host;
        const char *option; // null: none
        long type;
        std::map<std::string, std::string> env;
        std::string proxy; // "": straight to the pool
        bool tls;
    } rows[] = {
        {"no proxy at all", "127.0.0.1", nullptr, 0, {}, "", false},
        {"option http", "127.0.0.1", "http://127.0.0.2:1080", 0, {}, http_proxy, false},
        {"option https", "127.0.0.1", "https://127.0.0.2:1080", 0, {}, https_proxy, true},
        {"scheme in capitals", "127.0.0.1", "HTTPS://127.0.0.2:1080", 0, {}, "HTTPS://127.0.0.2:1080", true},
        {"no scheme, https type", "127.0.0.1", "127.0.0.2:1080", CURLPROXY_HTTPS, {}, "127.0.0.2:1080", true},
        {"http scheme keeps an https type", "127.0.0.1", "http://127.0.0.2:1080", CURLPROXY_HTTPS, {}, http_proxy,
         true},
        {"socks scheme over an https type", "127.0.0.1", "socks5://127.0.0.2:1080", CURLPROXY_HTTPS, {},
         "socks5://127.0.0.2:1080", false},
        {"https scheme over a socks type", "127.0.0.1", "https://127.0.0.2:1080", CURLPROXY_SOCKS5, {}, https_proxy,
         true},
        {"socks5h", "127.0.0.1", "socks5h://127.0.0.2:1080", CURLPROXY_SOCKS5_HOSTNAME, {},
         "socks5h://127.0.0.2:1080", false},
        {"option before the environment", "127.0.0.1", "http://127.0.0.2:1080", 0, {{"http_proxy", https_proxy}},
         http_proxy, false},
        {"http_proxy", "127.0.0.1", nullptr, 0, {{"http_proxy", https_proxy}}, https_proxy, true},
        {"http_proxy without a scheme", "127.0.0.1", nullptr, 0, {{"http_proxy", "127.0.0.2:1080"}}, "127.0.0.2:1080",
         false},
        {"HTTP_PROXY is never read", "127.0.0.1", nullptr, 0, {{"HTTP_PROXY", https_proxy}}, "", false},
        {"https_proxy is for https URLs", "127.0.0.1", nullptr, 0,
         {{"https_proxy", https_proxy}, {"HTTPS_PROXY", https_proxy}}, "", false},
        {"all_proxy", "127.0.0.1", nullptr, 0, {{"all_proxy", https_proxy}}, https_proxy, true},
        {"ALL_PROXY", "127.0.0.1", nullptr, 0, {{"ALL_PROXY", https_proxy}}, https_proxy, true},
        {"http_proxy before all_proxy", "127.0.0.1", nullptr, 0,
         {{"http_proxy", http_proxy}, {"all_proxy", https_proxy}}, http_proxy, false},
        {"an empty http_proxy counts as none", "127.0.0.1", nullptr, 0,
         {{"http_proxy", ""}, {"all_proxy", https_proxy}}, https_proxy, true},
        {"no_proxy * passes the option by", "127.0.0.1", "https://127.0.0.2:1080", 0, {{"no_proxy", "*"}}, "", false},
        {"no_proxy names the address", "127.0.0.1", nullptr, 0,
         {{"http_proxy", https_proxy}, {"no_proxy", "10.1.1.1, 127.0.0.1"}}, "", false},
        {"no_proxy network holds the address", "127.0.0.1", nullptr, 0,
         {{"http_proxy", https_proxy}, {"no_proxy", "127.0.0.0/8"}}, "", false},
        {"no_proxy network elsewhere", "127.0.0.1", nullptr, 0,
         {{"http_proxy", https_proxy}, {"no_proxy", "10.0.0.0/8"}}, https_proxy, true},
        {"NO_PROXY domain", "pool.brindle.test", "https://127.0.0.2:1080", 0, {{"NO_PROXY", ".brindle.test"}}, "",
         false},
        {"no_proxy parent domain, any case", "pool.brindle.test", "https://127.0.0.2:1080", 0,
         {{"no_proxy", "x.test , BRINDLE.test."}}, "", false},
        {"no_proxy tail that is no domain", "pool.brindle.test", "https://127.0.0.2:1080", 0,
         {{"no_proxy", "rindle.test"}}, https_proxy, true},
        {"an empty no_proxy leaves NO_PROXY", "pool.brindle.test", "https://127.0.0.2:1080", 0,
         {{"no_proxy", ""}, {"NO_PROXY", "pool.brindle.test"}}, "", false},
        {"no_proxy before NO_PROXY", "pool.brindle.test", "https://127.0.0.2:1080", 0,
         {{"no_proxy", "other.test"}, {"NO_PROXY", "pool.brindle.test"}}, https_proxy, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string connect_url = std::string("http://") + r.host + ":3333";
        const stratum_proxy_choice choice = choose_stratum_proxy(
            connect_url, r.option, r.type, [&r](const char *name) -> const char * {
                auto found = r.env.find(name);
                return found == r.env.end() ? nullptr : found->second.c_str();
            });
        EXPECT_EQ(choice.proxy, r.proxy);
        EXPECT_EQ(choice.tls, r.tls);
        EXPECT_EQ(choice.type, r.option ? r.type : long(CURLPROXY_HTTP));

        // libcurl, left to itself with the same option and environment,
        // goes the same way; the process environment is read the same way.
        proxy_environment env(r.env);
        EXPECT_EQ(port_libcurl_opens(connect_url, r.option, r.type), r.proxy.empty() ? 3333 : 1080);
        const stratum_proxy_choice from_process = choose_stratum_proxy(
            connect_url, r.option, r.type, [](const char *name) -> const char * { return getenv(name); });
        EXPECT_EQ(from_process.proxy, r.proxy);
    }
}

TEST(StratumProxy, OnlyAnHttpsProxyIsRefusedAndItsPasswordIsHidden)
{
    stratum_proxy_choice choice;
    EXPECT_FALSE(stratum_proxy_refusal(choice));
    choice.proxy = "http://puser:PXSECRET@127.0.0.2:1080";
    EXPECT_FALSE(stratum_proxy_refusal(choice));
    choice.proxy = "https://puser:PXSECRET@127.0.0.2:1080";
    choice.tls = true;
    EXPECT_EQ(stratum_proxy_refusal(choice),
              "Stratum refused through the https proxy https://puser:x@127.0.0.2:1080: the session would leave the "
              "proxy's TLS and go out in clear");
}

TEST(StratumProxy, ConnectUrlIsTheStratumUrlOverHttp)
{
    EXPECT_EQ(stratum_connect_url("stratum+tcp://pool.example:3333"), "http://pool.example:3333");
    EXPECT_EQ(stratum_connect_url("stratum+tcps://pool.example:443"), "http://pool.example:443");
    EXPECT_EQ(stratum_connect_url("pool.example:3333"), "http://pool.example:3333");
}
