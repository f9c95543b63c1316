// The HTTP JSON-RPC client of the work I/O thread: POSTs a request, reads
// the answer with its X-Reject-Reason and X-Stratum headers, and hands a
// Stratum URL offered by the pool to the user Stratum thread.
#include "pool/json_rpc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <strings.h>

#include "core/host.h"
#include "core/pool_url.h"
#include "core/log.h"
#include "core/options.h"
#include "core/secrets.h"
#include "core/json_ref.h"
#include "pool/http_trust.h"
#include "pool/queue.h"
#include "pool/stratum_session.h"

namespace {

// Atomic so that json_rpc_set_settings and running calls may touch them from different threads.
// The timeout applies to calls that are not long polls.
std::atomic<int> rpc_timeout_s{30};
std::atomic<long> rpc_max_redirects{10};

const char user_agent_header[] = "User-Agent: brindle/" BRINDLE_VERSION;
const char extensions_header[] = "X-Mining-Extensions: longpoll reject-reason";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that may continue a JSON number after its first digit, including signs, a point and
// an exponent.
bool continues_number(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e'; }

// Only digits, at least five of them, and too large for a signed 64-bit value.
bool overflows_int64(std::string_view digits)
{
    // Returns true only for an all-digit text that strtoll reports as out of range. Example:
    // "9223372036854775808" gives true, "9223372036854775807" gives false. Any sign, point or
    // exponent gives false.
    if (digits.size() < 5)
        return false;
    for (char c : digits)
        if (!is_digit(c))
            return false;
    std::string text(digits);
    // Cleared first because strtoll sets errno only on failure, and a stale ERANGE would otherwise
    // count.
    errno = 0;
    char *end = nullptr;
    (void)strtoll(text.c_str(), &end, 10);
    return end && *end == '\0' && errno == ERANGE;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Gives a Stratum URL named by the pool to the user Stratum thread, which
// takes the first one it gets as its pool.
void switch_to_stratum(const std::string &url)
{
    // The pool names the host the miner moves to: only a URL that the url
    // option would take, with a plain host, a usable port and no login of
    // the pool's choosing, is followed.
    if (!is_pool_named_url(url.c_str())) {
        log_message(LOG_WARNING, "X-Stratum URL %s refused", log_escape(url_without_password(url)).c_str());
        return;
    }
    // Nothing is delivered, and pool_uses_stratum stays unset, unless a Stratum thread index is
    // set and its slot has a queue.
    const int index = stratum_thread_index;
    if (index < 0 || !thread_slots || !thread_slots[index].q)
        return;
    // The queue receives a heap copy. It is freed here only when queue_push refuses it; otherwise
    // the receiving thread owns it.
    char *copy = strdup(url.c_str());
    if (!copy)
        return;
    pool_uses_stratum = true;
    if (!queue_push(thread_slots[index].q, copy))
        free(copy);
}

// Owns a libcurl header list and frees it when the call's scope ends. A failed append leaves the
// list built so far in place, so it is still freed.
struct header_list {
    curl_slist *list = nullptr;
    bool append(const char *line)
    {
        curl_slist *next = curl_slist_append(list, line);
        if (!next)
            return false;
        list = next;
        return true;
    }
    ~header_list() { curl_slist_free_all(list); }
};

} // namespace

json_rpc_settings json_rpc_get_settings()
{
    json_rpc_settings s;
    s.timeout_s = rpc_timeout_s.load();
    s.max_redirects = rpc_max_redirects.load();
    return s;
}

// A call reads these values when it starts, so a change affects only later calls.
void json_rpc_set_settings(const json_rpc_settings &settings)
{
    rpc_timeout_s = settings.timeout_s;
    rpc_max_redirects = settings.max_redirects;
}

// Allows only HTTP and HTTPS for the first request. Redirects from an https URL may go to https
// only, and their number is capped by the setting.
void rpc_restrict_protocols(CURL *curl, const char *url)
{
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // An answer that came without TLS must never stand in for the answer of
    // an https:// URL: its X-Stratum would move the miner, its configuration
    // would be applied.
    const bool https = url && url_scheme_of(url) == url_scheme::https;
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, rpc_max_redirects.load());
}

std::size_t rpc_write_cb(void *ptr, std::size_t size, std::size_t nmemb, void *user_data)
{
    auto *buffer = static_cast<rpc_buffer *>(user_data);
    const std::size_t len = size * nmemb;
    // Refuses a chunk that would take the collected answer past rpc_transport_limit. Returning
    // less than len makes libcurl abort with a write error, and refused tells the caller why. The
    // min keeps the subtraction from wrapping. Example: a 1 MiB limit with 100 bytes of room
    // refuses a 200-byte chunk.
    if (len > rpc_transport_limit - std::min(buffer->data.size(), rpc_transport_limit)) {
        buffer->refused = true;
        return 0;
    }
    try {
        buffer->data.append(static_cast<const char *>(ptr), len);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return len;
}

// Gives libcurl the next part of the request body from pos. Returning 0 at the end marks the body
// as complete.
std::size_t rpc_read_cb(void *ptr, std::size_t size, std::size_t nmemb, void *user_data)
{
    auto *upload = static_cast<rpc_upload *>(user_data);
    if (upload->pos >= upload->len)
        return 0;
    const std::size_t n = std::min(size * nmemb, upload->len - upload->pos);
    std::memcpy(ptr, upload->buf + upload->pos, n);
    upload->pos += n;
    return n;
}

// Lets libcurl move within the body, for example to send it again after a redirect. The offset is
// taken from the start, the current position or the end.
int rpc_seek_cb(void *user_data, curl_off_t offset, int origin)
{
    auto *upload = static_cast<rpc_upload *>(user_data);
    curl_off_t base;
    switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = curl_off_t(upload->pos); break;
    case SEEK_END: base = curl_off_t(upload->len); break;
    default: return CURL_SEEKFUNC_FAIL;
    }
    // A position before the start or beyond any size is no position at all.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > std::numeric_limits<curl_off_t>::max() - offset))
        return CURL_SEEKFUNC_FAIL;
    // A position past len is accepted; rpc_read_cb then returns 0 at once.
    upload->pos = std::size_t(base + offset);
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this for each header line, including those of redirect answers. Returning len lets
// the transfer go on. A header seen again replaces the earlier value.
std::size_t rpc_header_cb(void *ptr, std::size_t size, std::size_t nmemb, void *user_data)
{
    auto *values = static_cast<rpc_header_values *>(user_data);
    const std::size_t len = size * nmemb;
    std::string_view line(static_cast<const char *>(ptr), len);
    const std::size_t colon = line.find(':');
    // Lines without a colon, with an empty name, or ending right after the colon are skipped.
    // "X-Stratum:\r\n" passes this test and stores an empty value after trimming.
    if (colon == std::string_view::npos || colon == 0 || colon == len - 1)
        return len;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_space(value.back()))
        value.remove_suffix(1);

    std::optional<std::string> *slot = nullptr;
    if (same_nocase(name, "X-Long-Polling"))
        slot = &values->lp_path;
    else if (same_nocase(name, "X-Reject-Reason"))
        slot = &values->reason;
    else if (same_nocase(name, "X-Stratum"))
        slot = &values->stratum;
    if (slot) {
        // On allocation failure the header counts as absent.
        try {
            *slot = std::string(value);
        } catch (const std::bad_alloc &) {
            *slot = std::nullopt;
        }
    }
    return len;
}

// Case-insensitively finds Authorization and Proxy-Authorization lines. It keeps the name and the
// first word of the value but replaces the rest of the value with a single x, keeping the line
// ending. Example: "Authorization: Basic abc123\r\n" becomes "Authorization: Basic x\r\n". Other
// lines are copied unchanged.
std::string rpc_mask_credentials(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(line.size());
        if (starts_with_nocase(line, "Authorization:") || starts_with_nocase(line, "Proxy-Authorization:")) {
            std::size_t colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            std::size_t start = 0;
            while (start < value.size() && value[start] == ' ')
                start++;
            std::size_t word_end = start;
            while (word_end < value.size() && !is_space(value[word_end]))
                word_end++;
            out.append(line.substr(0, colon + 1));
            out += ' ';
            if (word_end > start) {
                out.append(value.substr(start, word_end - start));
                out += ' ';
            }
            out += 'x';
            std::size_t end = line.size();
            while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
                end--;
            out.append(line.substr(end));
            continue;
        }
        out.append(line);
    }
    return out;
}

// Prints info, incoming header and outgoing header lines to stderr, each with its prefix, after
// credentials are masked, control characters escaped and passwords hidden.
int rpc_debug_cb(CURL *, curl_infotype type, char *data, std::size_t size, void *)
{
    const char *prefix;
    switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0; // bodies are shown by the protocol dump lines themselves
    }
    // Masking runs on the whole block before it is split, while the lines still carry their CR LF,
    // which rpc_mask_credentials keeps.
    const std::string masked = rpc_mask_credentials(std::string_view(data, size));
    std::string out;
    std::string_view rest(masked);
    // The server's header lines are its own text: each is shown escaped,
    // without the CR LF that ends it.
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out += prefix;
        out += log_escape(line);
        out += '\n';
    }
    // libcurl quotes a proxy it reads from the environment, password and all.
    const std::string shown = hide_passwords(out);
    fwrite(shown.data(), 1, shown.size(), stderr);
    return 0;
}

// json_rpc_call resets the handle after every call, so these options are set again each time.
void rpc_protocol_dump(CURL *curl)
{
    if (!opt_protocol_dump)
        return;
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, rpc_debug_cb);
}

// Outside strings, appends ".0" to each all-digit integer that overflows int64, so the parser can
// take it as a real. Example: {"a":18446744073709551616} becomes {"a":18446744073709551616.0},
// while 123 and -5 stay as they are.
std::string rpc_fix_integers(std::string_view body)
{
    std::string out;
    out.reserve(body.size() + body.size() / 4 + 1);
    bool in_string = false;
    bool in_number = false;
    std::size_t number_start = 0;
    for (std::size_t i = 0; i < body.size(); i++) {
        const char c = body[i];
        if (in_number) {
            if (continues_number(c)) {
                out += c;
                continue;
            }
            in_number = false;
            if (overflows_int64(std::string_view(out).substr(number_start)))
                out += ".0";
            out += c; // the character that ended the number is not examined
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            out += c;
        } else if (c == '\\') {
            // The escaped character is copied without being looked at, so \" inside a string does
            // not end it.
            out += c;
            if (i + 1 < body.size())
                out += body[++i];
        } else if (in_string) {
            out += c;
        } else if (is_digit(c)) {
            in_number = true;
            number_start = out.size();
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// Rejects oversized requests, configures the handle, performs the POST, and turns each outcome
// into a result inside a do/while(false). Returns a new reference that the caller must release,
// only for an answer with a result and an absent or null error. Otherwise it returns null.
// curl_err receives the libcurl code, 0 for a quiet 404, or the answer's error code.
json_t *json_rpc_call(CURL *curl, const char *url, const char *userpass, const char *rpc_req, int *curl_err,
                      int flags)
{
    const bool longpoll = flags & JSON_RPC_LONGPOLL;
    const bool quiet_404 = flags & JSON_RPC_QUIET_404;
    // Long polls use opt_timeout; other calls use the rpc_timeout_s setting.
    const long timeout = longpoll ? opt_timeout : rpc_timeout_s.load();
    const std::size_t req_len = rpc_req ? strlen(rpc_req) : 0;

    // Returns before any option is set, so the handle is not reset on this path.
    if (req_len > rpc_transport_limit) {
        log_message(LOG_ERR, "JSON-RPC request of %zu bytes is too large, not sent", req_len);
        if (curl_err)
            *curl_err = CURLE_FILESIZE_EXCEEDED;
        return nullptr;
    }

    // These locals are passed to the callbacks by address and live until after curl_easy_perform
    // returns.
    rpc_buffer all_data;
    rpc_upload upload{rpc_req, req_len, 0};
    rpc_header_values hi;
    char curl_err_str[CURL_ERROR_SIZE] = {};
    header_list headers;
    json_t *answer = nullptr;

    rpc_protocol_dump(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    rpc_restrict_protocols(curl, url);
    http_set_trust(curl);
    // An empty string makes libcurl offer every encoding it supports and decode the answer, so the
    // size limit applies to the decoded body.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // HTTP error statuses complete as normal transfers, with headers and body, so the X-Stratum
    // and 404 handling below still sees them.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    // Keeps libcurl from using signals for timeouts, since the call runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, rpc_write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &all_data);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, rpc_read_cb);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, rpc_seek_cb);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_err_str);
    if (!opt_no_redirect) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // A redirected call stays a POST with its body: turned into a GET it
        // would still carry the Content-Length below and announce a body it
        // never sends.
        curl_easy_setopt(curl, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_ALL));
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, rpc_header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hi);
    if (const char *proxy = opt_proxy.load()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long(opt_proxy_type));
    }
    if (userpass) {
        curl_easy_setopt(curl, CURLOPT_USERPWD, userpass);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    }
    if (longpoll)
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, keepalive_sockopt_cb);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size makes libcurl send the body with this length instead of in
    // chunks; the Content-Length header below then stands alone.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req_len));

    if (opt_protocol_dump)
        log_message(LOG_DEBUG, "JSON protocol request:\n%s\n", rpc_req ? rpc_req : "");

    // The length header is built from the same req_len given as the POST size above.
    char len_hdr[64];
    snprintf(len_hdr, sizeof len_hdr, "Content-Length: %lu", static_cast<unsigned long>(req_len));
    if (!headers.append("Content-Type: application/json") || !headers.append(len_hdr) ||
        !headers.append(user_agent_header) || !headers.append(extensions_header)) {
        log_message(LOG_ERR, "HTTP request failed: %s", "out of memory");
        if (curl_err)
            *curl_err = CURLE_OUT_OF_MEMORY;
        // Reset before returning so no option, including pointers to this frame's locals, stays on
        // the handle.
        curl_easy_reset(curl);
        return nullptr;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    // curl_err first receives the libcurl code; later steps may replace it.
    const CURLcode rc = curl_easy_perform(curl);
    if (curl_err)
        *curl_err = int(rc);
    long http_rc = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_rc);

    // Each failure breaks out to the common reset at the end.
    do {
        if (rc != CURLE_OK) {
            if (all_data.refused)
                snprintf(curl_err_str, sizeof curl_err_str, "answer larger than %zu MiB refused",
                         rpc_transport_limit >> 20);
            else if (!curl_err_str[0])
                snprintf(curl_err_str, sizeof curl_err_str, "%s", curl_easy_strerror(rc));
            // Long-poll timeouts and, with the quiet flag, 404 answers are not logged. A quiet 404
            // also sets curl_err to 0.
            const bool quiet = (longpoll && rc == CURLE_OPERATION_TIMEDOUT) || (quiet_404 && http_rc == 404);
            if (!quiet)
                log_message(LOG_ERR, "HTTP request failed: %s", log_escape(curl_err_str).c_str());
            if (curl_err && quiet_404 && http_rc == 404)
                *curl_err = 0;
            break;
        }
        // The pool may name its Stratum URL with any answer, a 404 included.
        if (hi.stratum && !opt_no_stratum && url_scheme_of(*hi.stratum) == url_scheme::stratum_tcp)
            switch_to_stratum(*hi.stratum);

        // Without fail-on-error a 404 arrives as a completed transfer.
        if (quiet_404 && http_rc == 404) {
            if (curl_err)
                *curl_err = 0;
            break;
        }

        if (all_data.data.empty()) {
            log_message(LOG_ERR, "Empty data received in json_rpc_call.");
            break;
        }

        // Oversized integers are rewritten before parsing, so the answer can still be decoded.
        const std::string fixed = rpc_fix_integers(all_data.data);
        json_error_t err{};
        json_t *val = json_loadb(fixed.data(), fixed.size(), 0, &err);
        if (!val) {
            log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, log_escape(err.text).c_str());
            break;
        }
        // json_ref releases val when the block ends; the returned answer holds its own reference
        // through json_incref.
        json_ref val_ref(val);

        if (opt_protocol_dump) {
            char *s = json_dumps(val, JSON_INDENT(3));
            log_message(LOG_DEBUG, "JSON protocol response:\n%s", s ? log_escape(s).c_str() : "");
            free(s);
        }

        json_t *res_val = json_object_get(val, "result");
        json_t *err_val = json_object_get(val, "error");
        // Success means a result is present and the error is absent or null. An X-Reject-Reason
        // header is attached to the answer as "reject-reason".
        if (res_val && (!err_val || json_is_null(err_val))) {
            if (hi.reason)
                json_object_set_new(val, "reject-reason", json_string(hi.reason->c_str()));
            answer = json_incref(val);
            break;
        }

        // The error text is the error's message string if it has one, otherwise the compact JSON
        // of the error value. Without an error member the text is "(unknown reason)".
        std::string s;
        if (!err_val) {
            s = "(unknown reason)";
        } else {
            json_t *msg = json_object_get(err_val, "message");
            if (json_is_string(msg)) {
                s = json_string_value(msg);
            } else {
                char *text = json_dumps(err_val, JSON_COMPACT | JSON_ENCODE_ANY);
                s = text ? text : "";
                free(text);
            }
            json_t *code = json_object_get(err_val, "code");
            // A nonzero integer code replaces curl_err, clamped to the int range. Example: -32601
            // is kept, and 2^40 becomes INT_MAX.
            if (json_is_integer(code) && json_integer_value(code) != 0 && curl_err) {
                const json_int_t v = json_integer_value(code);
                *curl_err = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : int(v);
            }
        }
        // Logged when the caller passed no curl_err, or in debug mode.
        if (!curl_err || opt_debug)
            log_message(LOG_ERR, "JSON-RPC call failed: %s", log_escape(s).c_str());
    } while (false);

    // hi.lp_path is dropped: long polling is announced but not followed.
    curl_easy_reset(curl);
    // Null on every path except the success case above.
    return answer;
}
