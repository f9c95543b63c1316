// Remote configuration: one plain GET of a JSON file over HTTP(S), with the
// proxy taken from the options or, when the environment names an HTTP
// proxy, from all_proxy.
#include "pool/remote_config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "pool/http_trust.h"
#include "pool/json_rpc.h"

namespace {
std::atomic<int> connect_timeout_s{15};
std::atomic<int> total_timeout_s{60};
} // namespace

remote_config_settings remote_config_get_settings()
{
    return {connect_timeout_s.load(), total_timeout_s.load()};
}

void remote_config_set_settings(const remote_config_settings &settings)
{
    connect_timeout_s = settings.connect_timeout_s;
    total_timeout_s = settings.total_timeout_s;
}

json_t *fetch_remote_config(const char *url, json_error_t *error)
{
    CURL *curl = curl_easy_init();
    if (!curl) {
        log_message(LOG_ERR, "Remote config init failed!");
        return nullptr;
    }

    // rpc_write_cb appends the body here and sets `refused` once the answer would pass
    // rpc_transport_limit.
    rpc_buffer all_data;
    // Zero-filled, so an empty first character below means libcurl left no message and
    // curl_easy_strerror supplies one.
    char curl_err_str[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url);
    rpc_restrict_protocols(curl, url);
    http_set_trust(curl);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(connect_timeout_s.load()));
    // A server that accepts and then never finishes must not hold start-up.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(total_timeout_s.load()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_err_str);
    // Keeps libcurl from using signals for its time-outs, which a threaded program cannot share.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, rpc_write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &all_data);

    // A proxy from the options wins. Otherwise, when http_proxy is set, the proxy is all_proxy or
    // ALL_PROXY, and with neither of them it is the empty string, which libcurl takes as no proxy
    // at all, so http_proxy alone is never used.
    if (const char *proxy = opt_proxy.load()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long(opt_proxy_type));
    } else if (getenv("http_proxy")) {
        const char *all = getenv("all_proxy");
        if (!all)
            all = getenv("ALL_PROXY");
        curl_easy_setopt(curl, CURLOPT_PROXY, all ? all : "");
    }

    json_t *config = nullptr;
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status is only meaningful after a completed transfer; after a failure it stays 0 and the
    // error branch runs instead.
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // A transfer stopped by the size limit is reported as such; with the 64 MiB limit the text
        // reads "answer larger than 64 MiB refused".
        if (all_data.refused)
            snprintf(curl_err_str, sizeof curl_err_str, "answer larger than %zu MiB refused",
                     rpc_transport_limit >> 20);
        else if (!curl_err_str[0])
            snprintf(curl_err_str, sizeof curl_err_str, "%s", curl_easy_strerror(rc));
        log_message(LOG_ERR, "Remote config read failed: %s", log_escape(curl_err_str).c_str());
    } else if (status < 200 || status > 299) {
        // An error page or a redirect is no configuration, whatever it holds.
        log_message(LOG_ERR, "Remote config read failed: HTTP status %ld", status);
    } else if (all_data.data.empty()) {
        log_message(LOG_ERR, "Empty data received for config");
    } else {
        // The length is passed explicitly, so the parse covers exactly the received bytes; on a
        // parse error `config` stays null and the details are left in `error`.
        config = json_loadb(all_data.data.data(), all_data.data.size(), 0, error);
    }
    // Every path after a successful init reaches this cleanup, while `all_data` and `curl_err_str`
    // are still alive.
    curl_easy_cleanup(curl);
    return config;
}
