// The HTTP JSON-RPC client: one POST per call through a libcurl easy handle
// owned by the calling thread, the callbacks it gives libcurl, and the
// integer fix-up that lets answers carry integers beyond 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <jansson.h>
#include <optional>
#include <string>
#include <string_view>

// Received data. std::string keeps it NUL-terminated after the data; empty
// until the first byte arrives.
struct rpc_buffer {
    std::string data;
    bool refused = false; // the answer grew beyond rpc_transport_limit
};

// Request body handed to libcurl by rpc_read_cb.
struct rpc_upload {
    const char *buf = nullptr;
    std::size_t len = 0;
    std::size_t pos = 0;
};

// Header values captured from an answer; absent until seen.
struct rpc_header_values {
    std::optional<std::string> lp_path;   // X-Long-Polling
    std::optional<std::string> reason;    // X-Reject-Reason
    std::optional<std::string> stratum;   // X-Stratum
};

// Requests and answers beyond this size are refused, never cut.
constexpr std::size_t rpc_transport_limit = std::size_t(64) << 20;

// json_rpc_call flags.
constexpr int JSON_RPC_LONGPOLL = 1;   // long poll: opt_timeout, keep-alive, time-out not logged
constexpr int JSON_RPC_QUIET_404 = 2;  // HTTP 404: nothing logged, error code 0

// libcurl callbacks.
std::size_t rpc_write_cb(void *ptr, std::size_t size, std::size_t nmemb, void *user_data);
std::size_t rpc_read_cb(void *ptr, std::size_t size, std::size_t nmemb, void *user_data);
int rpc_seek_cb(void *user_data, curl_off_t offset, int origin);
std::size_t rpc_header_cb(void *ptr, std::size_t size, std::size_t nmemb, void *user_data);
// Verbose output on standard error with credentials masked and the
// server's text escaped.
int rpc_debug_cb(CURL *curl, curl_infotype type, char *data, std::size_t size, void *user_data);
// With protocol-dump, turns on a handle's verbose output through
// rpc_debug_cb: every libcurl handle that may send credentials (JSON-RPC,
// the Stratum connect through a proxy) dumps through this one.
void rpc_protocol_dump(CURL *curl);

// One JSON-RPC request to `url`. Returns the parsed answer (the caller owns
// it) or nullptr after logging why. `curl_err`, when given, receives the
// transfer's libcurl code, 0 for a tolerated 404, or the non-zero "code" of a
// JSON-RPC error answer. The handle is reset before returning.
json_t *json_rpc_call(CURL *curl, const char *url, const char *userpass, const char *rpc_req, int *curl_err,
                      int flags);

// Copies `body` with ".0" after every bare integer of at least five digits
// that does not fit a signed 64-bit value, so that the JSON library reads it
// as a real instead of refusing it.
std::string rpc_fix_integers(std::string_view body);

// A verbose-output text with the value of Authorization and
// Proxy-Authorization header lines replaced by "x" after the scheme word.
std::string rpc_mask_credentials(std::string_view text);

// Time allowed for one call (the long-poll form uses opt_timeout instead).
// Tests shorten it; the program never does.
struct json_rpc_settings {
    int timeout_s = 30;
    long max_redirects = 10;
};
json_rpc_settings json_rpc_get_settings();
void json_rpc_set_settings(const json_rpc_settings &settings);

// Applies the transport settings shared by every HTTP request of the program:
// only http and https, for the first request and for every redirect; a
// request to an https:// `url` follows https redirects only.
void rpc_restrict_protocols(CURL *curl, const char *url);
