// The real program on the HTTP road against fixtures on loopback: work from
// an HTTP pool (block template, the fall-back to getwork, mining
// information), the pool's X-Stratum answer moving the miner to a Stratum
// pool where it mines and pays the fee, a configuration loaded by URL, the
// trust that https:// pools and configurations are verified with, their
// redirects, and the proxies libcurl connects through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <jansson.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using namespace std::chrono_literals;

const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

const std::string user_name = "hoosat:qtestuser.rig1";
const std::string fee_name = "hoosat:qtestuser.DevFee";
const std::string user_password = "secret-pw";
constexpr double easy = 1.0 / (1 << 22);

template <typename Pred> bool wait_until(std::chrono::milliseconds timeout, Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string method_of(const http_request &r)
{
    json_t *v = json_loads(r.body.c_str(), 0, nullptr);
    std::string m = json_string_value(json_object_get(v, "method")) ?: "";
    json_decref(v);
    return m;
}

std::vector<std::string> methods_of(http_server &server)
{
    std::vector<std::string> out;
    for (const http_request &r : server.requests())
        out.push_back(method_of(r));
    return out;
}

struct miner_run {
    temp_dir home;
    std::unique_ptr<spawned_process> proc;

    void start(std::vector<std::string> args, std::vector<std::string> extra_env = {})
    {
        std::vector<std::string> env = {"HOME=" + home.path, "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                        "ALL_PROXY", "no_proxy", "NO_PROXY"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        proc = std::make_unique<spawned_process>(args, env);
    }
    void start_http(const std::string &url, std::vector<std::string> extra = {}, std::vector<std::string> extra_env = {})
    {
        std::vector<std::string> args = {"-o", url, "-u", user_name, "-p", user_password, "-t", "2",
                                         "--retry-pause", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        start(args, extra_env);
    }
    bool wait(const std::string &text, std::chrono::milliseconds timeout = 30s) { return proc->wait_for(text, timeout); }
    std::string out() const { return proc->plain_out(); }
    int interrupt()
    {
        proc->send(SIGINT);
        return proc->wait_exit(20s);
    }
};

std::string getwork_answer()
{
    std::string data(256, '0');
    data.replace(144, 8, "1d00ffff");
    return R"({"result":{"data":")" + data + R"(","target":")" + std::string(64, 'f') + R"("},"error":null})";
}

} // namespace

TEST(HttpEndToEnd, FallsBackToGetworkOnceAndReportsTheNetwork)
{
    http_server pool;
    ASSERT_TRUE(pool.start());
    pool.on_request([](const http_request &r) {
        const std::string m = method_of(r);
        if (m == "getblocktemplate")
            return http_answer::json("", 404);
        if (m == "getwork")
            return http_answer::json(getwork_answer());
        if (m == "getmininginfo")
            return http_answer::json(
                R"({"result":{"blocks":41,"difficulty":2.5,"networkhashps":3000000},"error":null})");
        return http_answer::json(R"({"result":null,"error":{"code":-32601,"message":"Method not found"}})");
    });
    miner_run run;
    run.start_http(pool.url(), {"--scantime", "1"});
    ASSERT_TRUE(run.wait("getblocktemplate failed, falling back to getwork")) << run.out();
    ASSERT_TRUE(run.wait("hoohashv110 block 42, diff 2.50, net ")) << run.out();
    ASSERT_TRUE(wait_until(30s, [&] { return methods_of(pool).size() >= 6; })) << run.out();
    // The fee session has nothing to follow yet: the miner keeps running.
    EXPECT_TRUE(run.wait("DevFee waits until the pool names a Stratum URL", 5s)) << run.out();

    std::vector<std::string> methods = methods_of(pool);
    ASSERT_GE(methods.size(), 3u);
    EXPECT_EQ(methods[0], "getblocktemplate");
    EXPECT_EQ(methods[1], "getwork");
    for (std::size_t i = 1; i < methods.size(); i++)
        EXPECT_NE(methods[i], "getblocktemplate") << i;
    for (const http_request &r : pool.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.count("Content-Length"), 1);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_FALSE(r.chunked);
        // base64("hoosat:qtestuser.rig1:secret-pw")
        EXPECT_EQ(r.header("Authorization"), "Basic aG9vc2F0OnF0ZXN0dXNlci5yaWcxOnNlY3JldC1wdw==");
        EXPECT_EQ(r.header("User-Agent"), "brindle/1.0.4");
        EXPECT_EQ(r.header("X-Mining-Extensions"), "longpoll reject-reason");
    }
    std::string out = run.out();
    EXPECT_EQ(out.find("block 42", out.find("block 42") + 1), std::string::npos) << "announced twice";
    EXPECT_EQ(out.find("DevFee stratum connection required"), std::string::npos);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

TEST(HttpEndToEnd, StratumHeaderMovesTheMinerToAStratumPool)
{
    stratum_pool stratum;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(stratum.start(options));
    http_server pool;
    ASSERT_TRUE(pool.start());
    const std::string stratum_url = stratum.url();
    pool.on_request([stratum_url](const http_request &) {
        http_answer a = http_answer::json(R"({"result":null,"error":{"code":-1,"message":"use stratum"}})");
        a.headers.push_back({"X-Stratum", stratum_url});
        return a;
    });
    miner_run run;
    run.start_http(pool.url());
    ASSERT_TRUE(run.wait("Starting Stratum on " + stratum_url)) << run.out();
    ASSERT_TRUE(stratum.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(run.wait("Starting DevFee Stratum on " + stratum_url)) << run.out();
    ASSERT_TRUE(wait_until(60s, [&] {
        for (const stratum_pool_share &s : stratum.shares())
            if (s.worker == user_name && s.verdict == share_verdict::accepted)
                return true;
        return false;
    })) << run.out();
    for (const stratum_pool_share &s : stratum.shares()) {
        EXPECT_NE(s.verdict, share_verdict::bad_hash);
        EXPECT_NE(s.verdict, share_verdict::malformed);
    }
    // Both sessions logged in, each under its own name and password.
    bool user_login = false, fee_login = false;
    for (const std::string &line : stratum.received()) {
        json_t *request = json_loads(line.c_str(), 0, nullptr);
        const char *method = json_string_value(json_object_get(request, "method"));
        if (method && std::string(method) == "mining.authorize") {
            json_t *params = json_object_get(request, "params");
            const std::string name = json_string_value(json_array_get(params, 0)) ?: "";
            const std::string password = json_string_value(json_array_get(params, 1)) ?: "";
            user_login = user_login || (name == user_name && password == user_password);
            fee_login = fee_login || (name == fee_name && password == "x");
        }
        json_decref(request);
    }
    EXPECT_TRUE(user_login);
    EXPECT_TRUE(fee_login);
    // The HTTP pool is asked once and never again.
    const std::size_t asked = pool.requests().size();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(pool.requests().size(), asked);
    EXPECT_LE(asked, 2u);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

TEST(HttpEndToEnd, NoStratumIgnoresTheStratumHeader)
{
    http_server pool;
    ASSERT_TRUE(pool.start());
    pool.on_request([](const http_request &r) {
        http_answer a = method_of(r) == "getwork" ? http_answer::json(getwork_answer())
                                                 : http_answer::json("", 404);
        a.headers.push_back({"X-Stratum", "stratum+tcp://127.0.0.1:1"});
        return a;
    });
    miner_run run;
    run.start_http(pool.url(), {"--no-stratum", "--scantime", "1"});
    ASSERT_TRUE(wait_until(30s, [&] { return pool.requests().size() >= 4; })) << run.out();
    EXPECT_EQ(run.out().find("Starting Stratum"), std::string::npos);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// A Stratum URL that carries a login or names no usable port is refused
// (its password never shown), and the miner stays on the HTTP road: the fee
// session does not follow such a URL either.
TEST(HttpEndToEnd, HostileStratumHeadersAreRefused)
{
    stratum_pool stratum;
    ASSERT_TRUE(stratum.start());
    const std::string port = std::to_string(stratum.port());
    const std::vector<std::string> values = {"stratum+tcp://u:hunter2@127.0.0.1:" + port,
                                             "stratum+tcp://127.0.0.1:0", "stratum+tcp://127.0.0.1:99999"};
    http_server pool;
    ASSERT_TRUE(pool.start());
    auto asked = std::make_shared<std::atomic<std::size_t>>(0);
    pool.on_request([values, asked](const http_request &r) {
        http_answer a = method_of(r) == "getwork" ? http_answer::json(getwork_answer())
                                                 : http_answer::json("", 404);
        a.headers.push_back({"X-Stratum", values[(*asked)++ % values.size()]});
        return a;
    });
    miner_run run;
    run.start_http(pool.url(), {"--scantime", "1"});
    EXPECT_TRUE(run.wait("X-Stratum URL stratum+tcp://u:x@127.0.0.1:" + port + " refused")) << run.out();
    EXPECT_TRUE(run.wait("X-Stratum URL stratum+tcp://127.0.0.1:0 refused")) << run.out();
    EXPECT_TRUE(run.wait("X-Stratum URL stratum+tcp://127.0.0.1:99999 refused")) << run.out();
    ASSERT_TRUE(wait_until(30s, [&] { return pool.requests().size() >= 4; })) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
    const std::string out = run.out();
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting Stratum"), std::string::npos) << out;
    EXPECT_EQ(out.find("Internal DNS lookup failed"), std::string::npos) << out;
    EXPECT_EQ(stratum.connections(), 0);
}

TEST(HttpEndToEnd, ConfigurationLoadedByUrl)
{
    stratum_pool stratum;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(stratum.start(options));
    http_server config;
    ASSERT_TRUE(config.start());
    const std::string body = R"({"url":")" + stratum.url() + R"(","user":")" + user_name + R"(","pass":")" +
                             user_password + R"(","threads":1,"retry-pause":1})";
    config.on_request([body](const http_request &) { return http_answer::json(body); });
    miner_run run;
    run.start({"-c", config.url("/brindle.json")});
    ASSERT_TRUE(run.wait("Starting Stratum on " + stratum.url())) << run.out();
    ASSERT_TRUE(stratum.wait_logins(2, 30000)) << run.out();
    ASSERT_EQ(config.requests().size(), 1u);
    EXPECT_EQ(config.requests()[0].method, "GET");
    EXPECT_EQ(config.requests()[0].target, "/brindle.json");
    EXPECT_TRUE(run.wait("CPU miner threads started")) << run.out();
    EXPECT_NE(run.out().find("1 CPU miner threads started"), std::string::npos) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

TEST(HttpEndToEnd, UnreachableConfigurationIsReported)
{
    miner_run run;
    run.start({"-u", user_name, "-c", "http://127.0.0.1:1/brindle.json"});
    EXPECT_EQ(run.proc->wait_exit(30s), 1) << run.out();
    EXPECT_NE(run.out().find("Remote config read failed: "), std::string::npos) << run.out();
    EXPECT_NE(run.proc->err().find("no URL supplied"), std::string::npos) << run.proc->err();
}

TEST(HttpEndToEnd, ConfigurationByUrlNamesAnHttpPoolThatMovesToStratum)
{
    stratum_pool stratum;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(stratum.start(options));
    http_server pool;
    ASSERT_TRUE(pool.start());
    const std::string stratum_url = stratum.url();
    pool.on_request([stratum_url](const http_request &r) {
        // The pool's answer to whatever it is asked, with the way to its Stratum side.
        http_answer a = method_of(r) == "getblocktemplate" ? http_answer::json("{}", 404) : http_answer::json("{}");
        a.headers.push_back({"X-Stratum", stratum_url});
        return a;
    });
    http_server config;
    ASSERT_TRUE(config.start());
    const std::string body = R"({"url":")" + pool.url() + R"(","user":")" + user_name + R"(","pass":")" +
                             user_password + R"(","threads":2,"retry-pause":1})";
    config.on_request([body](const http_request &) { return http_answer::json(body); });
    miner_run run;
    run.start({"-c", config.url("/brindle.json")});
    ASSERT_TRUE(run.wait("Starting Stratum on " + stratum_url)) << run.out();
    ASSERT_TRUE(stratum.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(wait_until(60s, [&] {
        for (const stratum_pool_share &s : stratum.shares())
            if (s.worker == user_name && s.verdict == share_verdict::accepted)
                return true;
        return false;
    })) << run.out();
    ASSERT_GE(pool.requests().size(), 1u);
    EXPECT_EQ(pool.requests()[0].header("Authorization"), "Basic aG9vc2F0OnF0ZXN0dXNlci5yaWcxOnNlY3JldC1wdw==");
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// An https:// pool of a private CA is reached when SSL_CERT_FILE,
// SSL_CERT_DIR or --cert trusts that CA, as a stratum+tcps:// pool is; a
// certificate of another CA or for another name is still refused.
TEST(HttpEndToEnd, HttpsPoolIsTrustedAsAStratumTlsPoolIs)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    const std::string ca = certs.cert("ca");
    struct row {
        const char *name;
        const char *served;
        std::string file, dir; // SSL_CERT_FILE, SSL_CERT_DIR; "": no certificate there
        std::vector<std::string> options;
        const char *refusal; // null: the pool is reached
    } rows[] = {
        {"SSL_CERT_FILE", "localhost", ca, "", {}, nullptr},
        {"SSL_CERT_DIR", "localhost", "", certs.ca_dir(), {}, nullptr},
        {"--cert", "localhost", "", "", {"--cert=" + ca}, nullptr},
        {"unknown CA", "foreign", ca, certs.ca_dir(), {"--cert=" + ca},
         "HTTP request failed: SSL certificate problem: unable to get local issuer certificate"},
        {"wrong host", "wrongname", ca, certs.ca_dir(), {"--cert=" + ca},
         "HTTP request failed: SSL: no alternative certificate subject name matches target host name 'localhost'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        http_server pool;
        ASSERT_TRUE(pool.start({true, certs.cert(r.served), certs.key(r.served)}));
        pool.on_request([](const http_request &) { return http_answer::json(getwork_answer()); });
        miner_run run;
        std::vector<std::string> options = {"--no-gbt", "--scantime", "1"};
        options.insert(options.end(), r.options.begin(), r.options.end());
        run.start_http(pool.url(), options, certs.trust_env(r.file, r.dir));
        if (r.refusal) {
            EXPECT_TRUE(run.wait(r.refusal)) << run.out();
            EXPECT_TRUE(pool.requests().empty());
        } else {
            EXPECT_TRUE(wait_until(30s, [&] { return !pool.requests().empty(); })) << run.out();
            EXPECT_EQ(run.out().find("HTTP request failed"), std::string::npos) << run.out();
        }
        EXPECT_EQ(run.interrupt(), 0) << run.out();
    }
}

// A configuration by https:// URL is read with the same trust, --cert
// included when it stands before the -c (options apply in order); the https
// pool it names is then reached too.
TEST(HttpEndToEnd, HttpsConfigurationIsTrustedAsAStratumTlsPoolIs)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    const std::string ca = certs.cert("ca");
    http_server pool;
    ASSERT_TRUE(pool.start({true, certs.cert("localhost"), certs.key("localhost")}));
    pool.on_request([](const http_request &) { return http_answer::json(getwork_answer()); });
    const std::string body = R"({"url":")" + pool.url() + R"(","user":")" + user_name + R"(","pass":")" +
                             user_password + R"(","threads":1,"retry-pause":1,"no-gbt":true})";
    struct row {
        const char *name;
        const char *served;
        std::string file, dir;
        bool cert_first; // --cert=<the CA> before the -c
        bool cert_last;  // --cert=<the CA> after the -c
        const char *refusal;
    } rows[] = {
        {"--cert before -c", "localhost", "", "", true, false, nullptr},
        {"SSL_CERT_FILE", "localhost", ca, "", false, false, nullptr},
        {"SSL_CERT_DIR", "localhost", "", certs.ca_dir(), false, false, nullptr},
        {"--cert after -c", "localhost", "", "", false, true,
         "Remote config read failed: SSL certificate problem: unable to get local issuer certificate"},
        {"unknown CA", "foreign", ca, certs.ca_dir(), true, false,
         "Remote config read failed: SSL certificate problem: unable to get local issuer certificate"},
        {"wrong host", "wrongname", ca, certs.ca_dir(), true, false,
         "Remote config read failed: SSL: no alternative certificate subject name matches target host name "
         "'localhost'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        http_server config;
        ASSERT_TRUE(config.start({true, certs.cert(r.served), certs.key(r.served)}));
        config.on_request([body](const http_request &) { return http_answer::json(body); });
        std::vector<std::string> args;
        if (r.cert_first)
            args.push_back("--cert=" + ca);
        args.insert(args.end(), {"-c", config.url("/brindle.json")});
        if (r.cert_last)
            args.push_back("--cert=" + ca);
        const std::size_t asked = pool.requests().size();
        miner_run run;
        run.start(args, certs.trust_env(r.file, r.dir));
        if (r.refusal) {
            const int status = run.proc->wait_exit(30s);
            EXPECT_NE(status, 0);
            EXPECT_NE(status, -1);
            EXPECT_NE(run.out().find(r.refusal), std::string::npos) << run.out();
            EXPECT_TRUE(config.requests().empty());
            EXPECT_EQ(pool.requests().size(), asked);
        } else {
            EXPECT_TRUE(wait_until(30s, [&] { return pool.requests().size() > asked; })) << run.out();
            EXPECT_EQ(config.requests().size(), 1u);
            EXPECT_EQ(run.interrupt(), 0) << run.out();
        }
    }
}

// Nothing that came without TLS moves a miner whose pool or configuration
// URL is https://: the redirect to a plain URL is not followed, so neither
// the plain pool's X-Stratum nor the plain configuration's pool is taken.
TEST(HttpEndToEnd, HttpsRedirectToPlainHttpMovesNothing)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    stratum_pool stratum;
    ASSERT_TRUE(stratum.start());
    const std::string stratum_url = stratum.url();
    http_server plain;
    ASSERT_TRUE(plain.start());
    plain.on_request([stratum_url](const http_request &r) {
        if (r.method == "GET") // the configuration
            return http_answer::json(R"({"url":")" + stratum_url + R"(","pass":"y","threads":1})");
        http_answer a = http_answer::json(getwork_answer());
        a.headers.push_back({"X-Stratum", stratum_url});
        return a;
    });
    for (const bool configuration : {false, true}) {
        SCOPED_TRACE(configuration ? "-c https://" : "-o https://");
        http_server secure;
        ASSERT_TRUE(secure.start({true, certs.cert("localhost"), certs.key("localhost")}));
        const std::string location = plain.url(configuration ? "/brindle.json" : "/");
        secure.on_request([location](const http_request &) {
            http_answer a;
            a.status = 302;
            a.headers = {{"Location", location}};
            return a;
        });
        miner_run run;
        if (configuration) {
            run.start({"-u", user_name, "-c", secure.url("/brindle.json")}, certs.trust_env(certs.cert("ca"), ""));
            EXPECT_EQ(run.proc->wait_exit(30s), 1) << run.out();
            EXPECT_NE(run.proc->err().find("no URL supplied"), std::string::npos) << run.proc->err();
        } else {
            run.start_http(secure.url(), {"--no-gbt", "--scantime", "1"}, certs.trust_env(certs.cert("ca"), ""));
            // Asked again after a failed request: the miner stays with it.
            EXPECT_TRUE(wait_until(30s, [&] { return secure.requests().size() >= 2; })) << run.out();
            EXPECT_NE(run.out().find("HTTP request failed"), std::string::npos) << run.out();
            EXPECT_EQ(run.interrupt(), 0) << run.out();
        }
        EXPECT_EQ(run.out().find("Starting Stratum"), std::string::npos) << run.out();
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(stratum.connections(), 0);
}

// Through an https:// proxy a Stratum session would go out beside the
// proxy's TLS: a Stratum pool is refused at start-up, before the proxy is
// even connected, whether the proxy comes from -x or from the environment.
// The JSON-RPC road goes through it, inside its TLS.
TEST(HttpEndToEnd, StratumIsRefusedThroughAnHttpsProxy)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    const std::vector<std::string> trust = certs.trust_env(certs.cert("ca"), "");
    stratum_pool stratum;
    ASSERT_TRUE(stratum.start());
    connect_proxy proxy;
    ASSERT_TRUE(proxy.start({true, certs.cert("localhost"), certs.key("localhost")}));
    const std::string refusal = "Stratum refused through the https proxy " + proxy.url() +
                                ": the session would leave the proxy's TLS and go out in clear";
    struct row {
        const char *name;
        std::vector<std::string> options, env;
    } rows[] = {
        {"-x", {"-x", proxy.url()}, {}},
        {"http_proxy", {}, {"http_proxy=" + proxy.url()}},
        {"all_proxy", {}, {"all_proxy=" + proxy.url()}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        miner_run run;
        std::vector<std::string> env = trust;
        env.insert(env.end(), r.env.begin(), r.env.end());
        run.start_http(stratum.url(), r.options, env);
        EXPECT_EQ(run.proc->wait_exit(30s), 1) << run.out();
        EXPECT_NE(run.out().find(refusal), std::string::npos) << run.out();
        EXPECT_EQ(run.out().find("threads started"), std::string::npos) << run.out();
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(proxy.clear_text(), "");
    EXPECT_EQ(stratum.connections(), 0);

    // The HTTP fixture answers the proxied requests itself, as the proxy.
    http_server https_proxy;
    ASSERT_TRUE(https_proxy.start({true, certs.cert("localhost"), certs.key("localhost")}));
    https_proxy.on_request([](const http_request &) { return http_answer::json(getwork_answer()); });
    miner_run run;
    run.start_http("http://127.0.0.1:1/", {"--no-gbt", "--scantime", "1", "-x", https_proxy.url()}, trust);
    EXPECT_TRUE(wait_until(30s, [&] { return !https_proxy.requests().empty(); })) << run.out();
    EXPECT_EQ(run.out().find("Stratum refused"), std::string::npos) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// An http:// proxy carries both Stratum sessions, the user's and the fee's.
TEST(HttpEndToEnd, StratumGoesThroughAnHttpProxy)
{
    stratum_pool stratum;
    ASSERT_TRUE(stratum.start());
    connect_proxy proxy;
    ASSERT_TRUE(proxy.start());
    miner_run run;
    run.start_http(stratum.url(), {"-x", proxy.url()});
    ASSERT_TRUE(stratum.wait_logins(2, 30000)) << run.out();
    const std::string target = "127.0.0.1:" + std::to_string(stratum.port());
    const std::vector<std::string> tunnels = proxy.tunnels();
    EXPECT_GE(tunnels.size(), 2u);
    for (const std::string &tunnel : tunnels)
        EXPECT_EQ(tunnel, target);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}
