// The HTTP JSON-RPC client against a fake HTTP(S) server on loopback: the
// request as the server sees it, answers good and bad, the pool's headers
// (reject reason, Stratum switch), the integer fix-up, the header and seek
// callbacks, TLS verification, redirects, time-outs and size limits.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <jansson.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/options.h"
#include "core/json_ref.h"
#include "pool/json_rpc.h"
#include "support/http_env.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

namespace {

const char request_text[] = "{\"method\": \"getwork\", \"params\": [], \"id\":0}\r\n";

struct JsonRpc : ::testing::Test {
    http_env env;
    log_capture log;
    http_server server;
    CURL *curl = nullptr;

    void SetUp() override
    {
        curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        server.stop();
        curl_easy_cleanup(curl);
    }
    // One call with the server's next answer; the answer's serialisation, or
    // "" for none.
    std::string call(const std::string &url, int *err, int flags = 0, const char *userpass = nullptr,
                     const char *req = request_text)
    {
        json_t *val = json_rpc_call(curl, url.c_str(), userpass, req, err, flags);
        if (!val)
            return "";
        char *text = json_dumps(val, JSON_COMPACT | JSON_SORT_KEYS);
        std::string out = text ? text : "?";
        free(text);
        json_decref(val);
        return out;
    }
    bool logged_error_prefix(const std::string &prefix)
    {
        for (const std::string &m : log.messages())
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

TEST_F(JsonRpc, RequestIsOnePostWithOneLengthAndTheHeadersInOrder)
{
    server.script({http_answer::json(R"({"result":true,"error":null})")});
    int err = -5;
    EXPECT_EQ(call(server.url("/rpc"), &err, 0, "user.rig:pa:ss"), R"({"error":null,"result":true})");
    EXPECT_EQ(err, 0);

    std::vector<http_request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const http_request &r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/rpc");
    EXPECT_EQ(r.body, request_text);
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.count("Transfer-Encoding"), 0);
    EXPECT_EQ(r.count("Content-Length"), 1);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(strlen(request_text)));
    // base64("user.rig:pa:ss")
    EXPECT_EQ(r.header("Authorization"), "Basic dXNlci5yaWc6cGE6c3M=");

    std::vector<std::string> order;
    for (const auto &h : r.headers)
        for (const char *name : {"Content-Type", "Content-Length", "User-Agent", "X-Mining-Extensions"})
            if (h.first == name)
                order.push_back(h.first + ": " + h.second);
    EXPECT_EQ(order, (std::vector<std::string>{"Content-Type: application/json",
                                               "Content-Length: " + std::to_string(strlen(request_text)),
                                               "User-Agent: brindle/1.0.4",
                                               "X-Mining-Extensions: longpoll reject-reason"}));
}

TEST_F(JsonRpc, WithoutCredentialsNoAuthorizationAndALargeBodyStaysWhole)
{
    // Beyond the size where libcurl asks for 100-continue.
    std::string big = "{\"method\": \"submitblock\", \"params\": [\"" + std::string(3 << 20, 'a') + "\"], \"id\":4}";
    server.script({http_answer::json(R"({"result":null,"error":null})")});
    int err = -5;
    EXPECT_EQ(call(server.url(), &err, 0, nullptr, big.c_str()), R"({"error":null,"result":null})");
    ASSERT_EQ(server.requests().size(), 1u);
    const http_request r = server.requests()[0];
    EXPECT_EQ(r.count("Authorization"), 0);
    EXPECT_EQ(r.body, big);
    EXPECT_EQ(r.count("Content-Length"), 1);
    EXPECT_FALSE(r.chunked);
}

TEST_F(JsonRpc, AnswersTable)
{
    struct row {
        const char *name;
        int status;
        std::string body;
        int flags;
        bool err_out;
        std::string answer; // "" for none
        int err;            // expected code (err_out only)
        const char *line;   // a logged message starting so, or nullptr for no error line at all
    } rows[] = {
        {"result with null error", 200, R"({"result":{"a":1},"error":null,"id":0})", 0, true,
         R"({"error":null,"id":0,"result":{"a":1}})", 0, nullptr},
        {"result without error", 200, R"({"result":5})", 0, true, R"({"result":5})", 0, nullptr},
        {"null result is a result", 200, R"({"result":null,"error":null})", 0, true,
         R"({"error":null,"result":null})", 0, nullptr},
        {"error code and message", 200, R"({"result":null,"error":{"code":-1,"message":"x"}})", 0, false, "", 0,
         "JSON-RPC call failed: x"},
        {"error code out, no line", 200, R"({"result":null,"error":{"code":-1,"message":"x"}})", 0, true, "", -1,
         nullptr},
        {"error without message", 200, R"({"error":{"code":7,"data":[1]}})", 0, false, "", 0,
         R"(JSON-RPC call failed: {"code":7,"data":[1]})"},
        {"error code 0 is not stored", 200, R"({"error":{"code":0,"message":"m"}})", 0, true, "", 0, nullptr},
        {"error code beyond int", 200, R"({"error":{"code":-9999999999,"message":"m"}})", 0, true, "", INT_MIN,
         nullptr},
        {"error as text", 200, R"({"error":"boom"})", 0, false, "", 0, R"(JSON-RPC call failed: "boom")"},
        {"neither member", 200, R"({"id":1})", 0, false, "", 0, "JSON-RPC call failed: (unknown reason)"},
        {"an array", 200, R"([1,2])", 0, false, "", 0, "JSON-RPC call failed: (unknown reason)"},
        {"empty", 200, "", 0, true, "", 0, "Empty data received in json_rpc_call."},
        {"not JSON", 200, "<html>busy</html>", 0, true, "", 0, "JSON decode failed(1): "},
        {"truncated", 200, R"({"result":{"a":)", 0, true, "", 0, "JSON decode failed(1): "},
        {"deeply nested", 200, std::string(100000, '[') + std::string(100000, ']'), 0, true, "", 0,
         "JSON decode failed("},
        {"404 tolerated", 404, "", JSON_RPC_QUIET_404, true, "", 0, nullptr},
        {"404 tolerated with a body", 404, "<h1>no</h1>", JSON_RPC_QUIET_404, true, "", 0, nullptr},
        {"404 not tolerated", 404, "", 0, true, "", 0, "Empty data received in json_rpc_call."},
        {"404 with an error body", 404, R"({"result":null,"error":{"code":-32601,"message":"Method not found"}})",
         0, true, "", -32601, nullptr},
        {"500 with an error body", 500, R"({"result":null,"error":{"code":-8,"message":"bad"}})", 0, false, "", 0,
         "JSON-RPC call failed: bad"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        server.script({http_answer::json(r.body, r.status)});
        int err = 12345;
        EXPECT_EQ(call(server.url(), r.err_out ? &err : nullptr, r.flags), r.answer);
        if (r.err_out) {
            EXPECT_EQ(err, r.err);
        }
        if (r.line) {
            EXPECT_TRUE(logged_error_prefix(r.line)) << ::testing::PrintToString(log.messages());
        } else {
            EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
        }
    }
}

TEST_F(JsonRpc, DebugShowsTheFailureEvenWithAnErrorCodeOut)
{
    opt_debug = true;
    server.script({http_answer::json(R"({"result":null,"error":{"code":-1,"message":"x"}})")});
    int err = 0;
    EXPECT_EQ(call(server.url(), &err), "");
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(log.has("JSON-RPC call failed: x"));
}

TEST_F(JsonRpc, RejectReasonIsTrimmedAndAddedToASuccessOnly)
{
    http_answer ok = http_answer::json(R"({"result":false,"error":null})");
    ok.headers.push_back({"X-Reject-Reason", "   high-hash \t "});
    http_answer bad = http_answer::json(R"({"error":{"code":-1,"message":"x"}})");
    bad.headers.push_back({"X-Reject-Reason", "stale"});
    server.script({ok, bad});
    int err = 0;
    EXPECT_EQ(call(server.url(), &err), R"({"error":null,"reject-reason":"high-hash","result":false})");
    EXPECT_EQ(call(server.url(), &err), "");
    EXPECT_EQ(err, -1);
}

TEST_F(JsonRpc, StratumHeaderTable)
{
    struct row {
        const char *value;
        bool no_stratum;
        bool queued;
    } rows[] = {
        {"stratum+tcp://127.0.0.1:3333", false, true},
        {"STRATUM+TCP://pool.example:1", false, true},
        {"stratum+tcps://127.0.0.1:3333", false, false},
        {"http://127.0.0.1:3333", false, false},
        {"", false, false},
        {"stratum+tcp://127.0.0.1:3333", true, false},
        // A host the pool names must be a plain one, with no blank or control.
        {"stratum+tcp://bad host:3333", false, false},
        {"stratum+tcp://a\x1b]0;x\x07:3333", false, false},
        // Nor may it choose the login, or name a port that is none.
        {"stratum+tcp://u:hunter2@127.0.0.1:3333", false, false},
        {"stratum+tcp://someone@127.0.0.1:3333", false, false},
        {"stratum+tcp://127.0.0.1:0", false, false},
        {"stratum+tcp://127.0.0.1:65536", false, false},
        {"stratum+tcp://127.0.0.1:99999", false, false},
        {"stratum+tcp://127.0.0.1:", false, false},
        {"stratum+tcp://127.0.0.1:33x", false, false},
        // Nor leave the port to the HTTP library's default.
        {"stratum+tcp://127.0.0.1", false, false},
        {"STRATUM+TCP://pool.example", false, false},
        {"stratum+tcp://127.0.0.1/path", false, false},
        {"stratum+tcp://127.0.0.1:65535", false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.value) + (r.no_stratum ? " with no-stratum" : ""));
        http_env fresh; // a new queue for the Stratum thread
        log_capture quiet;
        opt_no_stratum = r.no_stratum;
        http_answer a = http_answer::json(R"({"result":1,"error":null})");
        a.headers.push_back({"X-Stratum", std::string("  ") + r.value});
        server.script({a});
        int err = 0;
        // The body is still the answer.
        EXPECT_EQ(call(server.url(), &err), R"({"error":null,"result":1})");
        // Named with a tolerated 404 too (the second queued value is never read).
        http_answer missing = http_answer::json("", 404);
        missing.headers.push_back({"X-Stratum", r.value});
        server.script({missing});
        EXPECT_EQ(call(server.url(), &err, JSON_RPC_QUIET_404), "");
        std::optional<std::string> queued = fresh.queued_stratum_url();
        EXPECT_EQ(queued.has_value(), r.queued);
        if (queued) {
            EXPECT_EQ(*queued, r.value);
        }
        EXPECT_EQ(pool_uses_stratum.load(), r.queued);
        for (const std::string &line : quiet.lines())
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        if (!r.queued && !r.no_stratum && std::string(r.value).rfind("stratum+tcp://", 0) == 0) {
            EXPECT_TRUE(quiet.contains("X-Stratum URL ")) << ::testing::PrintToString(quiet.lines());
        }
    }
}

TEST_F(JsonRpc, StratumNamedWithATolerated404)
{
    http_answer missing = http_answer::json("", 404);
    missing.headers.push_back({"X-Stratum", "stratum+tcp://127.0.0.1:4444"});
    server.script({missing});
    int err = 5;
    EXPECT_EQ(call(server.url(), &err, JSON_RPC_QUIET_404), "");
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(pool_uses_stratum.load());
    EXPECT_EQ(env.queued_stratum_url(), "stratum+tcp://127.0.0.1:4444");
    EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
}

TEST_F(JsonRpc, IntegerFixUpTable)
{
    struct row {
        const char *in, *out;
    } rows[] = {
        {R"({"a":18446744073709551615})", R"({"a":18446744073709551615.0})"},
        {R"({"a":9223372036854775807})", R"({"a":9223372036854775807})"},
        {R"({"a":9223372036854775808})", R"({"a":9223372036854775808.0})"},
        {R"({"a":-9223372036854775809})", R"({"a":-9223372036854775809.0})"},
        {R"({"a":"18446744073709551615"})", R"({"a":"18446744073709551615"})"},
        {R"({"a":"x\"18446744073709551615"})", R"({"a":"x\"18446744073709551615"})"},
        {R"({"a":1234,"b":[12345678901234567890123]})", R"({"a":1234,"b":[12345678901234567890123.0]})"},
        {R"({"a":1e400,"b":18446744073709551615e1})", R"({"a":1e400,"b":18446744073709551615e1})"},
        {R"({"a":1.5,"b":0})", R"({"a":1.5,"b":0})"},
        {"99999999999999999999", "99999999999999999999"}, // runs to the end: not examined
        {"[99999999999999999999]", "[99999999999999999999.0]"},
        {"[\"abc\\", "[\"abc\\"},                           // trailing backslash
        {"\\", "\\"},
        {"", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(rpc_fix_integers(r.in), r.out) << r.in;
}

TEST_F(JsonRpc, LargeIntegersInAnAnswerBecomeReals)
{
    server.script({http_answer::json(
        R"({"result":[18446744073709551615,9223372036854775807,"18446744073709551615",-1],"error":null})")});
    int err = 0;
    json_t *val = json_rpc_call(curl, server.url().c_str(), nullptr, request_text, &err, 0);
    ASSERT_NE(val, nullptr);
    json_ref hold(val);
    json_t *res = json_object_get(val, "result");
    ASSERT_TRUE(json_is_real(json_array_get(res, 0)));
    EXPECT_EQ(json_real_value(json_array_get(res, 0)), 18446744073709551615.0);
    ASSERT_TRUE(json_is_integer(json_array_get(res, 1)));
    EXPECT_EQ(json_integer_value(json_array_get(res, 1)), INT64_MAX);
    EXPECT_STREQ(json_string_value(json_array_get(res, 2)), "18446744073709551615");
    EXPECT_EQ(json_integer_value(json_array_get(res, 3)), -1);
}

TEST(RpcHeaderCb, LineTable)
{
    struct row {
        std::string line;
        const char *stratum; // nullptr: nothing stored
    } rows[] = {
        {"X-Stratum: stratum+tcp://a:1\r\n", "stratum+tcp://a:1"},
        {"x-STRATUM:stratum+tcp://b:2", "stratum+tcp://b:2"},
        {"X-Stratum:   \t \r\n", ""},
        {"X-Stratum:", nullptr},             // colon as the last byte
        {": stratum+tcp://c:3\r\n", nullptr}, // colon first
        {"X-Stratum stratum+tcp://d:4\r\n", nullptr},
        {"X-Stratum : stratum+tcp://e:5\r\n", nullptr},
        {"X-Stratum-Extra: v\r\n", nullptr},
        {"\r\n", nullptr},
        {"X-Stratum: " + std::string(10000, 'v') + "\r\n", nullptr}, // checked below
    };
    for (const row &r : rows) {
        rpc_header_values values;
        std::string line = r.line;
        EXPECT_EQ(rpc_header_cb(line.data(), 1, line.size(), &values), line.size());
        if (r.line.size() > 10000) {
            ASSERT_TRUE(values.stratum);
            EXPECT_EQ(*values.stratum, std::string(10000, 'v'));
            continue;
        }
        EXPECT_EQ(values.stratum.has_value(), r.stratum != nullptr) << r.line;
        if (r.stratum && values.stratum) {
            EXPECT_EQ(*values.stratum, r.stratum);
        }
        EXPECT_FALSE(values.reason);
        EXPECT_FALSE(values.lp_path);
    }

    rpc_header_values values;
    for (std::string line : {"X-Long-Polling: /lp\r\n", "X-Reject-Reason: a\r\n", "x-reject-reason: b\r\n"})
        rpc_header_cb(line.data(), line.size(), 1, &values);
    EXPECT_EQ(values.lp_path, "/lp");
    EXPECT_EQ(values.reason, "b"); // a repeated header replaces the earlier value
}

TEST(RpcSeekCb, Origins)
{
    const char body[] = "0123456789";
    struct row {
        curl_off_t start, offset;
        int origin;
        int result;
        std::size_t pos;
    } rows[] = {
        {5, 2, SEEK_SET, CURL_SEEKFUNC_OK, 2},
        {5, 2, SEEK_CUR, CURL_SEEKFUNC_OK, 7},
        {5, -2, SEEK_CUR, CURL_SEEKFUNC_OK, 3},
        {5, -3, SEEK_END, CURL_SEEKFUNC_OK, 7},
        {5, 4, SEEK_END, CURL_SEEKFUNC_OK, 14},
        {5, -6, SEEK_CUR, CURL_SEEKFUNC_FAIL, 5},
        {5, -1, SEEK_SET, CURL_SEEKFUNC_FAIL, 5},
        {5, 1, 3, CURL_SEEKFUNC_FAIL, 5},
        {5, 1, -1, CURL_SEEKFUNC_FAIL, 5},
        {5, std::numeric_limits<curl_off_t>::max(), SEEK_END, CURL_SEEKFUNC_FAIL, 5},
    };
    for (const row &r : rows) {
        rpc_upload up{body, 10, std::size_t(r.start)};
        EXPECT_EQ(rpc_seek_cb(&up, r.offset, r.origin), r.result) << r.offset << " " << r.origin;
        EXPECT_EQ(up.pos, r.pos) << r.offset << " " << r.origin;
    }

    // Reading: the smaller of the room and what is left; beyond the body, the end.
    rpc_upload up{body, 10, 0};
    char out[16] = {};
    EXPECT_EQ(rpc_read_cb(out, 1, 4, &up), 4u);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(rpc_read_cb(out, 2, 8, &up), 6u);
    EXPECT_EQ(std::string(out, 6), "456789");
    EXPECT_EQ(rpc_read_cb(out, 1, 16, &up), 0u);
    ASSERT_EQ(rpc_seek_cb(&up, 4, SEEK_END), CURL_SEEKFUNC_OK);
    EXPECT_EQ(rpc_read_cb(out, 1, 16, &up), 0u);
}

TEST(RpcWriteCb, AppendsAndRefusesBeyondTheLimit)
{
    rpc_buffer buf;
    char chunk[] = "abc";
    EXPECT_EQ(rpc_write_cb(chunk, 1, 3, &buf), 3u);
    EXPECT_EQ(rpc_write_cb(chunk, 3, 1, &buf), 3u);
    EXPECT_EQ(buf.data, "abcabc");
    buf.data.assign(rpc_transport_limit - 2, 'x');
    EXPECT_EQ(rpc_write_cb(chunk, 1, 3, &buf), 0u);
    EXPECT_TRUE(buf.refused);
    EXPECT_EQ(buf.data.size(), rpc_transport_limit - 2);
}

TEST(RpcMask, CredentialsNeverShown)
{
    struct row {
        const char *in, *out;
    } rows[] = {
        {"POST / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpwYXNz\r\nUser-Agent: b\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic x\r\nUser-Agent: b\r\n\r\n"},
        {"proxy-authorization:   Basic Zm9vOmJhcg==\r\n", "proxy-authorization: Basic x\r\n"},
        {"Authorization: secret", "Authorization: secret x"},
        {"Authorization:\r\n", "Authorization: x\r\n"},
        {"X-Authorization-Info: keep\r\n", "X-Authorization-Info: keep\r\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(rpc_mask_credentials(r.in), r.out) << r.in;
}

TEST_F(JsonRpc, ProtocolDumpShowsRequestAndAnswerButNotThePassword)
{
    opt_protocol_dump = true;
    // The server's headers are its own text: shown, never obeyed.
    http_answer hostile = http_answer::json(R"({"result":1,"error":null})");
    hostile.headers.push_back({"X-Note", "\x1b]0;pwned\x07\x9b" "2J\x9d\x9c\xc2\x9b\xe2\x80\xae" "end"});
    server.script({hostile});
    int err = 0;
    // Verbose output goes to standard error: catch it in a file.
    fflush(stderr);
    FILE *capture = tmpfile();
    ASSERT_NE(capture, nullptr);
    int saved = dup(fileno(stderr));
    dup2(fileno(capture), fileno(stderr));
    std::string answer = call(server.url(), &err, 0, "user:hunter2");
    fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    rewind(capture);
    std::string dumped;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, capture)) > 0)
        dumped.append(buf, n);
    fclose(capture);

    EXPECT_EQ(answer, R"({"error":null,"result":1})");
    EXPECT_NE(dumped.find("> POST / HTTP/1.1"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("> Authorization: Basic x"), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("dXNlcjpodW50ZXIy"), std::string::npos) << dumped; // base64 of user:hunter2
    EXPECT_NE(dumped.find("< X-Note: \\x1b]0;pwned\\x07\\x9b2J\\x9d\\x9c\\xc2\\x9b\\xe2\\x80\\xaeend\n"),
              std::string::npos) << dumped;
    for (unsigned char c : dumped)
        EXPECT_TRUE((c >= 0x20 && c != 0x7f && (c < 0x80 || c > 0x9f)) || c == '\n') << int(c) << " in " << dumped;
    EXPECT_TRUE(log.contains("JSON protocol request:"));
    EXPECT_TRUE(log.contains("JSON protocol response:"));
}

TEST_F(JsonRpc, HandleIsReusableAfterEveryOutcome)
{
    server.script({http_answer::json("", 404), http_answer::json("garbage"),
                   http_answer::json(R"({"result":2,"error":null})")});
    int err = 0;
    EXPECT_EQ(call(server.url(), &err, JSON_RPC_QUIET_404), "");
    EXPECT_EQ(call(server.url(), &err), "");
    opt_no_redirect = true;
    EXPECT_EQ(call(server.url(), &err), R"({"error":null,"result":2})");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(JsonRpc, RedirectsOnlyToHttpAndNeverForever)
{
    struct row {
        const char *name;
        std::string location;
        bool no_redirect;
        const char *line; // logged prefix
    } rows[] = {
        {"file", "file:///etc/passwd", false, "HTTP request failed: "},
        {"ftp", "ftp://127.0.0.1/x", false, "HTTP request failed: "},
        {"loop", server.url("/loop"), false, "HTTP request failed: "},
        {"not followed", server.url("/elsewhere"), true, "Empty data received in json_rpc_call."},
    };
    server.on_request([&](const http_request &r) {
        http_answer a;
        a.status = 302;
        a.headers = {{"Location", r.target == "/loop" ? server.url("/loop") : ""}};
        return a;
    });
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        opt_no_redirect = r.no_redirect;
        http_answer a;
        a.status = 302;
        a.headers = {{"Location", r.location}};
        server.script({a});
        const std::size_t before = server.requests().size();
        int err = 0;
        EXPECT_EQ(call(server.url(), &err), "");
        EXPECT_TRUE(logged_error_prefix(r.line)) << ::testing::PrintToString(log.messages());
        const std::size_t made = server.requests().size() - before;
        EXPECT_LE(made, 12u);
        if (std::string(r.name) == "loop") {
            EXPECT_TRUE(log.contains("Maximum (10) redirects followed")) << ::testing::PrintToString(log.messages());
        }
        if (std::string(r.name) != "loop") {
            EXPECT_EQ(made, 1u);
        }
    }
}

TEST_F(JsonRpc, RedirectedCallStaysAPostWithItsBody)
{
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        http_answer moved;
        moved.status = status;
        moved.headers = {{"Location", server.url("/new")}};
        server.script({moved, http_answer::json(R"({"result":3,"error":null})")});
        const std::size_t before = server.requests().size();
        int err = 0;
        EXPECT_EQ(call(server.url("/old"), &err), R"({"error":null,"result":3})");
        std::vector<http_request> seen = server.requests();
        ASSERT_EQ(seen.size(), before + 2);
        const http_request &r = seen.back();
        EXPECT_EQ(r.target, "/new");
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, request_text);
        EXPECT_EQ(r.count("Content-Length"), 1);
    }
}

TEST_F(JsonRpc, ServerThatNeverAnswersTimesOut)
{
    json_rpc_settings s = json_rpc_get_settings();
    s.timeout_s = 1;
    json_rpc_set_settings(s);
    http_answer never;
    never.never = true;
    server.script({never, never});
    int err = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(server.url(), &err), "");
    EXPECT_EQ(err, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(logged_error_prefix("HTTP request failed: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // The long-poll form says nothing about its time-out (and uses opt_timeout).
    log.clear();
    int saved_timeout = opt_timeout;
    opt_timeout = 1;
    EXPECT_EQ(call(server.url(), &err, JSON_RPC_LONGPOLL), "");
    opt_timeout = saved_timeout;
    EXPECT_EQ(err, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
}

TEST_F(JsonRpc, OversizedAnswerAndRequestAreRefused)
{
    http_answer huge = http_answer::json("[" + std::string(rpc_transport_limit + 16, ' ') + "]");
    server.script({huge});
    int err = 0;
    EXPECT_EQ(call(server.url(), &err), "");
    EXPECT_NE(err, 0);
    EXPECT_TRUE(log.has("HTTP request failed: answer larger than 64 MiB refused"))
        << ::testing::PrintToString(log.messages());

    log.clear();
    std::string request(rpc_transport_limit + 1, ' ');
    const std::size_t before = server.requests().size();
    EXPECT_EQ(call(server.url(), &err, 0, nullptr, request.c_str()), "");
    EXPECT_NE(err, 0);
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(logged_error_prefix("JSON-RPC request of "));
}

// A request to an https:// URL follows https redirects only: an answer that
// came without TLS is never taken, and its X-Stratum moves nothing. Plain
// URLs may still be sent on to https, and https to https.
TEST(JsonRpcTls, HttpsFollowsOnlyHttpsRedirects)
{
    saved_trust_settings saved;
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    certs.trust_test_ca();
    log_capture log;
    struct row {
        const char *name;
        bool from_tls, to_tls;
        bool followed;
    } rows[] = {
        {"https to http", true, false, false},
        {"https to https", true, true, true},
        {"http to https", false, true, true},
        {"http to http", false, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        http_env env;
        log.clear();
        http_server target, origin;
        ASSERT_TRUE(target.start({r.to_tls, certs.cert("localhost"), certs.key("localhost")}));
        ASSERT_TRUE(origin.start({r.from_tls, certs.cert("localhost"), certs.key("localhost")}));
        target.on_request([](const http_request &) {
            http_answer a = http_answer::json(R"({"result":"moved","error":null})");
            a.headers.push_back({"X-Stratum", "stratum+tcp://127.0.0.2:3333"});
            return a;
        });
        http_answer moved;
        moved.status = 302;
        moved.headers = {{"Location", target.url("/moved")}};
        origin.script({moved});
        CURL *curl = curl_easy_init();
        int err = 0;
        json_t *val = json_rpc_call(curl, origin.url().c_str(), "u:p", request_text, &err, 0);
        curl_easy_cleanup(curl);
        EXPECT_EQ(val != nullptr, r.followed) << ::testing::PrintToString(log.messages());
        json_decref(val);
        EXPECT_EQ(origin.requests().size(), 1u);
        EXPECT_EQ(target.requests().size(), r.followed ? 1u : 0u);
        EXPECT_EQ(env.queued_stratum_url().has_value(), r.followed);
    }
}

TEST(JsonRpcTls, VerifiesTheServerAgainstTheGivenCa)
{
    saved_trust_settings saved;
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    // The default file and directory hold no certificate: only --cert trusts.
    certs.trust("", "");
    http_env env;
    log_capture log;
    struct row {
        const char *cert;
        bool trusted_ca;
        bool works;
    } rows[] = {
        {"localhost", true, true},
        {"localhost", false, false}, // no CA given: the system's store does not know ours
        {"wrongname", true, false},
        {"selfsigned", true, false},
        {"expired", true, false},
    };
    const std::string ca = certs.dir.path + "/certs/ca.pem";
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.cert) + (r.trusted_ca ? " with the CA" : ""));
        log.clear();
        http_server server;
        ASSERT_TRUE(server.start({true, certs.cert(r.cert), certs.key(r.cert)}));
        server.script({http_answer::json(R"({"result":"tls","error":null})")});
        opt_cert = r.trusted_ca ? ca.c_str() : nullptr;
        CURL *curl = curl_easy_init();
        int err = 0;
        json_t *val = json_rpc_call(curl, server.url().c_str(), "u:p", request_text, &err, 0);
        curl_easy_cleanup(curl);
        EXPECT_EQ(val != nullptr, r.works);
        if (val) {
            EXPECT_STREQ(json_string_value(json_object_get(val, "result")), "tls");
        } else {
            EXPECT_NE(err, 0);
        }
        json_decref(val);
        if (!r.works) {
            EXPECT_TRUE(server.requests().empty());
        }
    }
    opt_cert = nullptr;
}

} // namespace
