// One trust for every TLS connection: a "stratum+tcps://" session, the
// configuration download and the JSON-RPC client accept and refuse the same
// servers for every mix of SSL_CERT_FILE, SSL_CERT_DIR and --cert, and judge
// them alike: TLS 1.2 at least, no chain trusted for ending at an
// intermediate CA, a name checked against the DNS names the certificate
// lists (its subject's name only when it lists no name or address at all),
// an address, in any form libcurl reads as one, against the addresses the
// certificate lists (never its subject's name), IPv6 literals included. An
// https:// proxy is held to the same trust and judgement as a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <jansson.h>
#include <openssl/ssl.h>
#include <string>

#include "core/options.h"
#include "pool/json_rpc.h"
#include "pool/remote_config.h"
#include "pool/stratum_session.h"
#include "support/http_env.h"
#include "support/http_server.h"
#include "support/line_server.h"
#include "support/local_resolver.h"
#include "support/log_capture.h"
#include "support/private_mounts.h"
#include "support/test_certs.h"

namespace {

const char answer_body[] = R"({"result":"trusted","error":null})";
const char request_text[] = R"({"method":"getwork","params":[],"id":0})";

struct TlsTrust : ::testing::Test {
    saved_trust_settings saved_env;
    test_certs certs;
    http_env env;
    local_resolver resolver;
    remote_config_settings saved_config = remote_config_get_settings();

    void SetUp() override
    {
        ASSERT_TRUE(certs.ready) << "tests/fixtures/make_certs.sh failed";
        ASSERT_TRUE(resolver.start());
        remote_config_settings limits;
        limits.connect_timeout_s = 5;
        limits.total_timeout_s = 10;
        remote_config_set_settings(limits);
    }
    void TearDown() override { remote_config_set_settings(saved_config); }

    // A host written as "[...]" is an IPv6 literal: the server listens on ::1.
    static bool on_ipv6(const std::string &host) { return !host.empty() && host[0] == '['; }

    http_server_options https_server(const std::string &served, const std::string &host, int max_version)
    {
        return {true, certs.cert(served), certs.key(served), max_version, on_ipv6(host)};
    }

    bool stratum_reaches(const std::string &served, const std::string &host, int max_version = 0)
    {
        line_server pool;
        line_server_options o;
        o.tls = true;
        o.cert_file = certs.cert(served);
        o.key_file = certs.key(served);
        o.tls_max_version = max_version;
        o.ipv6 = on_ipv6(host);
        o.greeting = {"hello"};
        if (!pool.start(o))
            return false;
        stratum_session session{"Trust"};
        bool reached = open_stratum_connection(session, "stratum+tcps://" + host + ":" + std::to_string(pool.port())) &&
                       stratum_recv_line(session) == "hello";
        close_stratum_connection(session);
        return reached;
    }

    static std::string https_url(const std::string &host, const http_server &server, const char *path)
    {
        return "https://" + host + ":" + std::to_string(server.port()) + path;
    }

    bool config_read(const std::string &served, const std::string &host, int max_version = 0)
    {
        http_server server;
        if (!server.start(https_server(served, host, max_version)))
            return false;
        server.on_request([](const http_request &) { return http_answer::json(answer_body); });
        json_error_t error{};
        json_t *config = fetch_remote_config(https_url(host, server, "/c.json").c_str(), &error);
        const bool read = config && server.requests().size() == 1;
        json_decref(config);
        return read;
    }

    bool rpc_answered(const std::string &served, const std::string &host, int max_version = 0)
    {
        http_server server;
        if (!server.start(https_server(served, host, max_version)))
            return false;
        server.on_request([](const http_request &) { return http_answer::json(answer_body); });
        CURL *curl = curl_easy_init();
        int err = 0;
        json_t *answer = json_rpc_call(curl, https_url(host, server, "/").c_str(), "u:p", request_text, &err, 0);
        curl_easy_cleanup(curl);
        const char *result = json_string_value(json_object_get(answer, "result"));
        const bool answered = result && std::string(result) == "trusted" && server.requests().size() == 1;
        json_decref(answer);
        return answered;
    }
};

TEST_F(TlsTrust, EveryConnectionAcceptsAndRefusesTheSameServers)
{
    const std::string ca = certs.cert("ca"), other_ca = certs.cert("otherca"), ca_dir = certs.ca_dir();
    const std::string inter = certs.cert("inter"), missing = certs.dir.file("missing.pem");
    struct row {
        const char *name;
        const char *served;
        const char *host;
        std::string file, dir; // SSL_CERT_FILE, SSL_CERT_DIR; "": no certificate there
        const std::string *cert; // --cert; null: not given
        bool trusted;
        int max_version = 0; // the newest TLS version the server speaks; 0: the library's newest
    } rows[] = {
        {"SSL_CERT_FILE names the CA", "localhost", "localhost", ca, "", nullptr, true},
        {"SSL_CERT_DIR holds the CA", "localhost", "localhost", "", ca_dir, nullptr, true},
        {"another CA's file beside the directory", "localhost", "localhost", other_ca, ca_dir, nullptr, true},
        {"--cert alone", "localhost", "localhost", "", "", &ca, true},
        {"--cert takes the file's place", "localhost", "localhost", ca, "", &other_ca, false},
        {"--cert leaves the directory", "localhost", "localhost", "", ca_dir, &other_ca, true},
        {"--cert that cannot be read", "localhost", "localhost", ca, "", &missing, false},
        {"nothing trusts the CA", "localhost", "localhost", "", "", nullptr, false},
        {"unknown CA", "foreign", "localhost", ca, ca_dir, &ca, false},
        {"self-signed", "selfsigned", "localhost", ca, ca_dir, nullptr, false},
        {"wrong host name", "wrongname", "localhost", ca, ca_dir, &ca, false},
        {"a name where the address is asked", "localhost", "127.0.0.1", ca, ca_dir, nullptr, false},
        {"the address the certificate carries", "ip", "127.0.0.1", ca, "", nullptr, true},
        {"the address in the subject's name only", "ipcn", "127.0.0.1", ca, "", nullptr, false},
        {"an IPv6 literal the certificate carries", "ip6", "[::1]", ca, "", nullptr, true},
        {"an IPv6 literal the certificate does not carry", "ip", "[::1]", ca, "", nullptr, false},
        {"a chain through the intermediate up to the CA", "chained", "localhost", "", "", &ca, true},
        {"--cert holding only the intermediate CA", "chained", "localhost", "", "", &inter, false},
        {"a server of TLS 1.1 at most", "rsa", "localhost", ca, "", nullptr, false, TLS1_1_VERSION},
        {"a server of TLS 1.0 only", "rsa", "localhost", ca, "", nullptr, false, TLS1_VERSION},
        {"the same server's certificate over TLS 1.2", "rsa", "localhost", ca, "", nullptr, true, TLS1_2_VERSION},
        {"a name the certificate lists", "pool", "pool.test", ca, "", nullptr, true},
        {"a name in the subject's name of a certificate that lists none", "poolcn", "pool.test", ca, "", nullptr,
         true},
        {"a name in the subject's name of a certificate that lists addresses only", "poolips", "pool.test", ca, "",
         nullptr, false},
        {"127.1, the address the certificate carries", "ip", "127.1", ca, "", nullptr, true},
        {"2130706433, the address the certificate carries", "ip", "2130706433", ca, "", nullptr, true},
        {"127.1 as a DNS name the certificate lists", "dns127", "127.1", ca, "", nullptr, false},
    };
    // pool.test is named by a hosts file of this test's own, which libcurl's
    // resolver and ours both read.
    private_mounts mounts;
    const std::string hosts = certs.dir.write("hosts", "127.0.0.1 localhost\n127.0.0.1 pool.test\n");
    ASSERT_FALSE(hosts.empty());
    ASSERT_TRUE(mounts.bind(hosts, "/etc/hosts")) << mounts.error;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        certs.trust(r.file, r.dir);
        opt_cert = r.cert ? r.cert->c_str() : nullptr;
        log_capture log;
        EXPECT_EQ(stratum_reaches(r.served, r.host, r.max_version), r.trusted)
            << ::testing::PrintToString(log.messages());
        EXPECT_EQ(config_read(r.served, r.host, r.max_version), r.trusted) << ::testing::PrintToString(log.messages());
        EXPECT_EQ(rpc_answered(r.served, r.host, r.max_version), r.trusted) << ::testing::PrintToString(log.messages());
    }
    opt_cert = nullptr;
}

// Neither variable set: both clients fall back to OpenSSL's own paths, which
// do not know the test CA, and still verify.
TEST_F(TlsTrust, UnsetVariablesLeaveTheSystemStoreAndVerificationOn)
{
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    EXPECT_FALSE(stratum_reaches("localhost", "localhost"));
    EXPECT_FALSE(config_read("localhost", "localhost"));
    EXPECT_FALSE(rpc_answered("localhost", "localhost"));
    const std::string ca = certs.cert("ca");
    opt_cert = ca.c_str();
    EXPECT_TRUE(config_read("localhost", "localhost"));
    EXPECT_TRUE(rpc_answered("localhost", "localhost"));
    opt_cert = nullptr;
}

// A proxy spoken to over TLS (an https:// proxy URL) is verified with the
// same trust as a server: the fixture, answering the proxied request itself,
// stands in for it.
TEST_F(TlsTrust, HttpsProxyIsVerifiedAsAServerIs)
{
    http_server target;
    ASSERT_TRUE(target.start());
    const std::string ca = certs.cert("ca");
    struct row {
        const char *name;
        const char *served;
        std::string file;
        bool trusted;
        const char *host = "localhost"; // the proxy's host in its URL
        int max_version = 0;            // the newest TLS version the proxy speaks; 0: the library's newest
    } rows[] = {
        {"proxy of the trusted CA", "localhost", ca, true},
        {"no trust for the proxy's CA", "localhost", "", false},
        {"proxy of an unknown CA", "foreign", ca, false},
        {"proxy under a wrong name", "wrongname", ca, false},
        {"proxy of TLS 1.1 at most", "rsa", ca, false, "localhost", TLS1_1_VERSION},
        {"proxy by the address its certificate carries", "ip", ca, true, "127.0.0.1"},
        {"proxy by an address in its subject's name only", "ipcn", ca, false, "127.0.0.1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        certs.trust(r.file, "");
        http_server proxy;
        ASSERT_TRUE(proxy.start(https_server(r.served, r.host, r.max_version)));
        proxy.on_request([](const http_request &) { return http_answer::json(answer_body); });
        const std::string proxy_url = std::string("https://") + r.host + ":" + std::to_string(proxy.port());
        opt_proxy = proxy_url.c_str();
        opt_proxy_type = 0;
        log_capture log;

        json_error_t error{};
        json_t *config = fetch_remote_config(target.url("/c.json").c_str(), &error);
        EXPECT_EQ(config != nullptr, r.trusted) << ::testing::PrintToString(log.messages());
        json_decref(config);

        CURL *curl = curl_easy_init();
        int err = 0;
        json_t *answer = json_rpc_call(curl, target.url().c_str(), "u:p", request_text, &err, 0);
        curl_easy_cleanup(curl);
        EXPECT_EQ(answer != nullptr, r.trusted) << ::testing::PrintToString(log.messages());
        json_decref(answer);

        EXPECT_EQ(proxy.requests().size(), r.trusted ? 2u : 0u);
        EXPECT_TRUE(target.requests().empty());
    }
    opt_proxy = nullptr;
}

} // namespace
