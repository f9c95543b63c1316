// The proxy a Stratum connection goes through, chosen as libcurl chooses it
// for the connect handle's "http://host:port" URL. The connect handle is then
// given this choice and nothing else, so the judgement made from it before
// connecting (an https:// proxy is refused) is what libcurl does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct stratum_proxy_choice {
    std::string proxy; // as the user wrote it; empty: straight to the pool
    long type = 0;     // CURLOPT_PROXYTYPE: the proxy option's type, libcurl's default for the environment's
    bool tls = false;  // libcurl would speak TLS to the proxy
};

// Reads one environment variable; null when unset.
using env_reader = std::function<const char *(const char *name)>;

// The proxy option (with its type) when set, else http_proxy, all_proxy,
// ALL_PROXY in that order (an empty value counts as unset); no proxy at all
// when no_proxy (or NO_PROXY) names `connect_url`'s host, which holds for the
// proxy option too.
stratum_proxy_choice choose_stratum_proxy(std::string_view connect_url, const char *option, long option_type,
                                          const env_reader &env);

// The same from the proxy option and the process's environment, for the
// Stratum URL `pool_url` ("stratum+tcp://host:port").
stratum_proxy_choice stratum_proxy_for(std::string_view pool_url);

// The URL libcurl is given for a Stratum URL: its scheme becomes "http".
std::string stratum_connect_url(std::string_view pool_url);

// The message that refuses a Stratum session through an https:// proxy
// (its password hidden); nothing when the choice is no such proxy. A
// session through it would leave the proxy's TLS at the first byte.
std::optional<std::string> stratum_proxy_refusal(const stratum_proxy_choice &choice);
