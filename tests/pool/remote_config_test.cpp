// Configuration by URL: the download, its application through the option
// handler, nested and cyclic "config" members, the proxy rule, and the
// failures (transfer, time-out, size, schemes, parse errors).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <jansson.h>
#include <string>
#include <unistd.h>

#include "core/options.h"
#include "pool/json_rpc.h"
#include "pool/remote_config.h"
#include "pool/stratum_session.h"
#include "support/http_env.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

namespace {

// What `fn` writes to standard error.
std::string stderr_of(const std::function<void()> &fn)
{
    fflush(stderr);
    FILE *capture = tmpfile();
    if (!capture)
        return "?";
    int saved = dup(fileno(stderr));
    dup2(fileno(capture), fileno(stderr));
    fn();
    fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    rewind(capture);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, capture)) > 0)
        out.append(buf, n);
    fclose(capture);
    return out;
}

struct RemoteConfig : ::testing::Test {
    http_env env;
    log_capture log;
    http_server server;
    int saved_retries = opt_retries, saved_pause = opt_retry_pause, saved_scantime = opt_scantime;
    remote_config_settings saved_settings = remote_config_get_settings();

    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override
    {
        server.stop();
        opt_retries = saved_retries;
        opt_retry_pause = saved_pause;
        opt_scantime = saved_scantime;
        remote_config_set_settings(saved_settings);
        for (const char *name : {"http_proxy", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
    void load(const std::string &url)
    {
        std::string copy = url;
        load_config_file(copy.data());
    }
};

TEST_F(RemoteConfig, DownloadedWithAGetAndApplied)
{
    server.script({http_answer::json(R"({"retries":7,"scantime":"9","retry-pause":3,"unknown":1})")});
    load(server.url("/conf/brindle.json"));
    EXPECT_EQ(opt_retries, 7);
    EXPECT_EQ(opt_scantime, 9);
    EXPECT_EQ(opt_retry_pause, 3);
    std::vector<http_request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/conf/brindle.json");
    EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(RemoteConfig, NestedConfigsAreFollowedButNeverInACircle)
{
    const std::string a = server.url("/a.json"), b = server.url("/b.json");
    server.on_request([&](const http_request &r) {
        if (r.target == "/a.json")
            return http_answer::json(R"({"config":")" + b + R"(","retries":1})");
        return http_answer::json(R"({"config":")" + a + R"(","scantime":4})");
    });
    load(a);
    EXPECT_EQ(opt_retries, 1);
    EXPECT_EQ(opt_scantime, 4);
    // a, b, then a again is refused.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(log.has("config " + a + " is already being read, skipped"))
        << ::testing::PrintToString(log.messages());
}

TEST_F(RemoteConfig, ARunawayChainStopsAFewLevelsDown)
{
    server.on_request([&](const http_request &r) {
        int n = std::atoi(r.target.c_str() + 1);
        return http_answer::json(R"({"config":")" + server.url("/" + std::to_string(n + 1)) + R"("})");
    });
    load(server.url("/0"));
    EXPECT_EQ(server.requests().size(), 8u);
    EXPECT_TRUE(log.has("config " + server.url("/8") + " nested more than 8 files deep, skipped"))
        << ::testing::PrintToString(log.messages());
}

TEST_F(RemoteConfig, FailuresAreReportedAndChangeNothing)
{
    http_answer never;
    never.never = true;
    http_answer moved;
    moved.status = 302;
    moved.headers = {{"Location", "file:///etc/passwd"}};
    struct row {
        const char *name;
        std::string url;
        http_answer answer;
        const char *log_line; // logged message starting so, or nullptr
        const char *err;      // standard error holding this, or nullptr
        int total_timeout_s = 30;
    } rows[] = {
        {"empty", server.url("/e"), http_answer::json(""), "Empty data received for config", nullptr},
        {"404", server.url("/e"), http_answer::json("", 404), "Remote config read failed: HTTP status 404", nullptr},
        {"not JSON", server.url("/e"), http_answer::json("retries=3"), nullptr, "1: "},
        {"truncated", server.url("/e"), http_answer::json(R"({"retries":)"), nullptr, "1: "},
        {"an array", server.url("/e"), http_answer::json("[1]"), nullptr, "the configuration is not a JSON object"},
        {"never answers", server.url("/e"), never, "Remote config read failed: ", nullptr, 1},
        {"ftp", "ftp://127.0.0.1:1/x.json", http_answer{}, "Remote config read failed: ", nullptr},
        {"file", "file:///etc/hostname", http_answer{}, "Remote config read failed: ", nullptr},
        {"nobody listening", "http://127.0.0.1:1/x.json", http_answer{}, "Remote config read failed: ", nullptr},
        {"too large", server.url("/e"), http_answer::json("{\"a\":\"" + std::string(rpc_transport_limit, 'x') + "\"}"),
         "Remote config read failed: answer larger than 64 MiB refused", nullptr,
         // 64 MiB through loopback under a sanitizer on a busy machine: the
         // time limit must not be what ends the transfer.
         300},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        opt_retries = -1;
        remote_config_settings limits;
        limits.connect_timeout_s = 2;
        limits.total_timeout_s = r.total_timeout_s;
        remote_config_set_settings(limits);
        if (r.url.rfind(server.url(""), 0) == 0)
            server.script({r.answer});
        auto start = std::chrono::steady_clock::now();
        const std::string err = stderr_of([&] { load(r.url); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(r.total_timeout_s + 10));
        EXPECT_EQ(opt_retries, -1);
        if (r.log_line) {
            bool found = false;
            for (const std::string &m : log.messages())
                found = found || m.rfind(r.log_line, 0) == 0;
            EXPECT_TRUE(found) << ::testing::PrintToString(log.messages());
        }
        if (r.err) {
            EXPECT_NE(err.find(r.err), std::string::npos) << err;
        }
    }
}

// A redirect is neither followed nor read: its body is no configuration.
TEST_F(RemoteConfig, RedirectsAreNotFollowed)
{
    http_answer moved;
    moved.status = 302;
    moved.headers = {{"Location", server.url("/other")}};
    moved.body = R"({"retries":2})";
    server.script({moved, http_answer::json(R"({"retries":3})")});
    opt_retries = -1;
    load(server.url("/first"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(opt_retries, -1);
    EXPECT_TRUE(log.has("Remote config read failed: HTTP status 302")) << ::testing::PrintToString(log.messages());
}

// Only a 2xx answer is a configuration; any other status is a failed read,
// whatever its body, and start-up goes on without it.
TEST_F(RemoteConfig, AnswersOutsideTwoHundredsAreFailedReads)
{
    const std::string body = R"({"retries":7,"scantime":9})";
    struct row {
        int status;
        const char *log_line; // nullptr: the body is applied
    } rows[] = {
        {404, "Remote config read failed: HTTP status 404"},
        {500, "Remote config read failed: HTTP status 500"},
        {300, "Remote config read failed: HTTP status 300"},
        {200, nullptr},
        {299, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        log.clear();
        opt_retries = -1;
        opt_scantime = 5;
        server.script({http_answer::json(body, r.status)});
        const std::string err = stderr_of([&] { load(server.url("/c.json")); });
        EXPECT_EQ(err, "");
        if (r.log_line) {
            EXPECT_EQ(opt_retries, -1);
            EXPECT_EQ(opt_scantime, 5);
            EXPECT_TRUE(log.has(r.log_line)) << ::testing::PrintToString(log.messages());
        } else {
            EXPECT_EQ(opt_retries, 7);
            EXPECT_EQ(opt_scantime, 9);
            EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
        }
    }

    // 204 carries no body: read as an empty answer, as before.
    log.clear();
    server.script({http_answer::json("", 204)});
    load(server.url("/c.json"));
    EXPECT_TRUE(log.has("Empty data received for config")) << ::testing::PrintToString(log.messages());
}

TEST_F(RemoteConfig, ProxyRule)
{
    http_server proxy;
    ASSERT_TRUE(proxy.start());
    proxy.on_request([](const http_request &) { return http_answer::json(R"({"retries":11})"); });
    server.on_request([](const http_request &) { return http_answer::json(R"({"retries":22})"); });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    struct row {
        const char *name;
        const char *http_proxy;
        const char *all_proxy;
        const char *ALL_PROXY;
        bool option;
        int retries; // 11: through the proxy, 22: straight
    } rows[] = {
        {"http_proxy alone turns proxies off", "http://127.0.0.1:1", nullptr, nullptr, false, 22},
        {"http_proxy with all_proxy", "http://127.0.0.1:1", "P", nullptr, false, 11},
        {"http_proxy with ALL_PROXY", "http://127.0.0.1:1", nullptr, "P", false, 11},
        {"the option wins", "http://127.0.0.1:1", nullptr, nullptr, true, 11},
        {"nothing set", nullptr, nullptr, nullptr, false, 22},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (const char *name : {"http_proxy", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        if (r.http_proxy)
            setenv("http_proxy", r.http_proxy, 1);
        if (r.all_proxy)
            setenv("all_proxy", proxy_url.c_str(), 1);
        if (r.ALL_PROXY)
            setenv("ALL_PROXY", proxy_url.c_str(), 1);
        opt_proxy = r.option ? proxy_url.c_str() : nullptr;
        opt_proxy_type = 0;
        opt_retries = -1;
        const std::size_t before = proxy.requests().size();
        load(server.url("/p.json"));
        EXPECT_EQ(opt_retries, r.retries) << ::testing::PrintToString(log.messages());
        if (r.retries == 11) {
            ASSERT_EQ(proxy.requests().size(), before + 1);
            EXPECT_EQ(proxy.requests().back().target, server.url("/p.json")); // the absolute form of a proxy request
        }
    }
    opt_proxy = nullptr;
}

// libcurl quotes a proxy it cannot use whole, password and all, in its error
// and its verbose lines: every road that logs them (the configuration
// download, JSON-RPC, the Stratum connect) shows the proxy without it.
TEST_F(RemoteConfig, AProxyPasswordNeverReachesTheLog)
{
    opt_protocol_dump = true;
    CURL *curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    for (const char *proxy : {"foo://puser:PXSECRET@127.0.0.1:1", "puser:PXSECRET@127.0.0.1:99999",
                              "socks5://puser:PXSECRET@127.0.0.1:99999"}) {
        SCOPED_TRACE(proxy);
        // Given as the option gives it: the program hides the passwords it
        // was given.
        std::string option = proxy;
        ASSERT_FALSE(apply_option('x', option.data()).has_value());
        opt_proxy_type = 0;
        log.clear();
        const std::string err = stderr_of([&] {
            load(server.url("/c.json"));
            json_decref(json_rpc_call(curl, server.url().c_str(), nullptr, "{}", nullptr, 0));
            stratum_session session;
            open_stratum_connection(session, "stratum+tcp://127.0.0.1:1");
        });
        for (const char *line : {"Remote config read failed: ", "HTTP request failed: ", "Stratum connection failed: "}) {
            bool found = false;
            for (const std::string &m : log.messages())
                found = found || (m.rfind(line, 0) == 0 && m.find("puser:x@127.0.0.1:") != std::string::npos);
            EXPECT_TRUE(found) << line << ::testing::PrintToString(log.messages());
        }
        for (const std::string &m : log.messages())
            EXPECT_EQ(m.find("PXSECRET"), std::string::npos) << m;
        EXPECT_NE(err.find("puser:x@127.0.0.1:"), std::string::npos) << err;
        EXPECT_EQ(err.find("PXSECRET"), std::string::npos) << err;
    }
    curl_easy_cleanup(curl);
    opt_proxy = nullptr;
    opt_protocol_dump = false;
}

TEST(RemoteConfigTls, CertificateIsVerified)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    http_env env;
    log_capture log;
    http_server server;
    ASSERT_TRUE(server.start({true, certs.cert("selfsigned"), certs.key("selfsigned")}));
    server.on_request([](const http_request &) { return http_answer::json(R"({"retries":5})"); });
    json_error_t error{};
    json_t *config = fetch_remote_config(server.url("/c.json").c_str(), &error);
    EXPECT_EQ(config, nullptr);
    json_decref(config);
    bool failed = false;
    for (const std::string &m : log.messages())
        failed = failed || m.rfind("Remote config read failed: ", 0) == 0;
    EXPECT_TRUE(failed) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
