// "stratum+tcps://" sessions against the test CA, over TLS 1.2 and TLS 1.3:
// verified chain and name, SNI, bad certificates refused, bounded handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <openssl/ssl.h>
#include <thread>

#include "core/options.h"
#include "pool/dns.h"
#include "pool/stratum_session.h"
#include "support/line_server.h"
#include "support/local_resolver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using namespace std::chrono_literals;

// Shared by every suite built on TlsSessionTest; it is created in SetUpTestSuite and deleted in
// TearDownTestSuite, and SetUp checks its ready flag before any test uses its files.
const test_certs *certs = nullptr;

// The test parameter is the highest TLS version the server will accept. serve() passes it to the
// server, and the first test checks that SSL_version of the client matches it.
struct TlsSessionTest : ::testing::TestWithParam<int> {
    local_resolver resolver;
    fake_dns_server &dns = resolver.dns;
    line_server pool;
    // Taken when the fixture is built, before any test changes a timeout, and put back in TearDown
    // so that shortened limits do not carry into later tests.
    stratum_transport_settings saved_transport = stratum_get_transport_settings();
    stratum_session session{"Test"};

    static void SetUpTestSuite()
    {
        certs = new test_certs;
        certs->trust_test_ca();
    }
    static void TearDownTestSuite()
    {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override
    {
        // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of
        // ending the test process.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(certs->ready) << "tests/fixtures/make_certs.sh failed";
        ASSERT_TRUE(resolver.start());
    }
    void TearDown() override
    {
        // The session is closed before the resolver and the transport settings are restored, so
        // nothing is torn down under a live connection.
        close_stratum_connection(session);
        resolver.restore();
        stratum_set_transport_settings(saved_transport);
    }
    bool serve(const std::string &cert_name, std::vector<std::string> greeting = {})
    {
        line_server_options o;
        o.tls = true;
        o.cert_file = certs->cert(cert_name);
        o.key_file = certs->key(cert_name);
        // Capping the server at TLS1_2_VERSION or TLS1_3_VERSION fixes the version the handshake
        // settles on.
        o.tls_max_version = GetParam();
        o.greeting = std::move(greeting);
        return pool.start(o);
    }
    std::string url(const char *host) { return std::string("stratum+tcps://") + host + ":" + std::to_string(pool.port()); }
    // A refused open: no connection, the handshake message, bounded in time.
    void expect_refused(const std::string &target, const char *reason = "")
    {
        log_capture log;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(open_stratum_connection(session, target));
        // A handshake that hangs fails here, not by stalling the whole run.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(session.http_conn, nullptr);
        EXPECT_EQ(session.tls_conn, nullptr);
        EXPECT_TRUE(log.contains("OpenSSL SSL_connect failed: ")) << target;
        EXPECT_TRUE(log.contains(reason)) << reason;
        EXPECT_FALSE(log.contains("Successfully established TLS"));
        // A send after the refused open must fail too, so the failed attempt leaves no half-open
        // connection.
        EXPECT_FALSE(stratum_send_line(session, "x"));
    }
};

} // namespace

TEST_P(TlsSessionTest, VerifiedNameCarriesLinesBothWays)
{
    ASSERT_TRUE(serve("localhost", {"hello"}));
    log_capture log;
    ASSERT_TRUE(open_stratum_connection(session, url("localhost")));
    EXPECT_TRUE(log.contains("[Test] Successfully established TLS connection to stratum server."));
    EXPECT_NE(session.tls_conn, nullptr);
    EXPECT_NE(session.tls_ctx, nullptr);
    EXPECT_EQ(SSL_version(session.tls_conn), GetParam());
    // server_name is the SNI the server received, which must be the host from the URL.
    EXPECT_EQ(pool.server_name(), "localhost");
    // localhost is resolved as the system resolves it, never asked of a name server.
    EXPECT_TRUE(dns.queries().empty());

    EXPECT_EQ(stratum_recv_line(session), "hello");
    // The handler is installed only after the greeting has been read. It answers each line with
    // "re: " before it, so the reply proves the line arrived whole.
    pool.on_line([](line_server &s, const std::string &line) { s.send_line("re: " + line); });
    EXPECT_TRUE(stratum_send_line(session, "{\"id\": 2, \"method\": \"mining.authorize\"}"));
    EXPECT_EQ(stratum_recv_line(session), "re: {\"id\": 2, \"method\": \"mining.authorize\"}");

    std::string big(200000, 'L'); // many TLS records in one line
    EXPECT_TRUE(stratum_send_line(session, big));
    // The server still hands the lines to next_line after the handler has answered them, so the
    // authorize line comes out first, then the big one.
    EXPECT_EQ(pool.next_line(5000), "{\"id\": 2, \"method\": \"mining.authorize\"}");
    EXPECT_EQ(pool.next_line(5000), big);
    EXPECT_EQ(stratum_recv_line(session), "re: " + big);
}

TEST_P(TlsSessionTest, LineTwoSecondsAfterTheHandshake)
{
    // With TLS 1.3 the socket turns readable for session tickets alone; that is
    // no data yet, not a failure.
    ASSERT_TRUE(serve("localhost"));
    ASSERT_TRUE(open_stratum_connection(session, url("localhost")));
    ASSERT_TRUE(pool.wait_client(5000));
    // The main thread is already blocked in stratum_recv_line when this line is sent, so the read
    // has to wait across the two seconds.
    std::thread later([this] {
        std::this_thread::sleep_for(2s);
        pool.send_line("{\"id\":1,\"result\":true,\"error\":null}");
    });
    log_capture log;
    EXPECT_EQ(stratum_recv_line(session), "{\"id\":1,\"result\":true,\"error\":null}");
    later.join();
    // No log line about stratum_recv_line means the wait was reported as neither a timeout nor a
    // failure.
    EXPECT_FALSE(log.contains("stratum_recv_line"));
}

TEST_P(TlsSessionTest, SendsFromAnotherThreadWhileReading)
{
    ASSERT_TRUE(serve("localhost"));
    ASSERT_TRUE(open_stratum_connection(session, url("localhost")));
    pool.on_line([](line_server &s, const std::string &line) { s.send_line("ok " + line); });
    std::thread submitter([this] {
        for (int i = 0; i < 50; i++) {
            // stratum_send_line returns false when it cannot send at that moment. The submitter
            // retries every millisecond, so the shares go out in order while the main thread is
            // reading.
            while (!stratum_send_line(session, "share " + std::to_string(i)))
                std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(stratum_recv_line(session), "ok share " + std::to_string(i));
    submitter.join();
}

TEST_P(TlsSessionTest, AddressLiteralNeedsTheAddressInTheCertificate)
{
    ASSERT_TRUE(serve("ip"));
    ASSERT_TRUE(open_stratum_connection(session, url("127.0.0.1")));
    // An address literal is sent with no SNI, so the server records an empty name.
    EXPECT_EQ(pool.server_name(), ""); // no SNI for an address
    EXPECT_TRUE(dns.queries().empty());
    // expect_refused requires null connection handles after its failed open, so the working
    // connection is closed first.
    close_stratum_connection(session);
    // A name the certificate does not carry.
    expect_refused(url("localhost"));
}

TEST_P(TlsSessionTest, NameCertificateDoesNotCoverTheAddress)
{
    ASSERT_TRUE(serve("localhost"));
    expect_refused(url("127.0.0.1"));
}

TEST_P(TlsSessionTest, WrongName)
{
    ASSERT_TRUE(serve("wrongname"));
    expect_refused(url("localhost"), "hostname mismatch");
}

TEST_P(TlsSessionTest, SelfSigned)
{
    ASSERT_TRUE(serve("selfsigned"));
    expect_refused(url("localhost"), "self-signed certificate");
}

TEST_P(TlsSessionTest, Expired)
{
    ASSERT_TRUE(serve("expired"));
    expect_refused(url("localhost"), "certificate has expired");
}

TEST_P(TlsSessionTest, UntrustedWhenTheTestCaIsNotTrusted)
{
    ASSERT_TRUE(serve("localhost"));
    temp_dir empty;
    // Pointing SSL_CERT_FILE at a file that does not exist leaves the default trust without the
    // test CA. trust_test_ca then restores it for the second open.
    setenv("SSL_CERT_FILE", empty.file("none.pem").c_str(), 1);
    expect_refused(url("localhost"));
    certs->trust_test_ca();
    EXPECT_TRUE(open_stratum_connection(session, url("localhost")));
}

// The instances are named TLS12 and TLS13 after the server's version cap.
INSTANTIATE_TEST_SUITE_P(Versions, TlsSessionTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == TLS1_2_VERSION ? std::string("TLS12") : std::string("TLS13");
                         });

namespace {

// This fixture starts its servers directly rather than through serve(), so the parameter 0 is
// never read.
struct TlsPeerTest : TlsSessionTest {};

} // namespace

TEST_P(TlsPeerTest, PlainServerBehindATlsUrl)
{
    line_server_options o;
    o.greeting = {"{\"id\":null,\"method\":\"mining.notify\",\"params\":[]}"};
    // This server has no TLS, so the client's handshake gets a plain mining.notify line instead of
    // a server hello.
    ASSERT_TRUE(pool.start(o));
    expect_refused(url("localhost"));
}

TEST_P(TlsPeerTest, SilentPeerIsBounded)
{
    stratum_transport_settings s = saved_transport;
    s.handshake_timeout_ms = 1000;
    // The handshake limit is set to one second. The check at the end, at least 900 ms, shows that
    // the timeout ended the attempt, not an earlier error.
    stratum_set_transport_settings(s);
    line_server_options o;
    // The silent server accepts the connection but never answers, so the handshake can only end by
    // timing out.
    o.silent = true;
    ASSERT_TRUE(pool.start(o));
    auto start = std::chrono::steady_clock::now();
    expect_refused(url("localhost"), "handshake timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsPeerTest, ::testing::Values(0));

namespace {

// --cert names the CA, while the default trust store (SSL_CERT_FILE,
// SSL_CERT_DIR) does not hold it.
struct TlsCertOptionTest : TlsSessionTest {
    // With an empty directory and a missing file as the default store, the CA is reachable only
    // through opt_cert.
    temp_dir store; // no certificate in it
    void SetUp() override
    {
        TlsSessionTest::SetUp();
        setenv("SSL_CERT_FILE", store.file("none.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", store.path.c_str(), 1);
    }
    void TearDown() override
    {
        // opt_cert is cleared before the base TearDown, so the next test starts with no --cert.
        // The test CA is trusted again for the same reason.
        opt_cert = nullptr;
        certs->trust_test_ca();
        TlsSessionTest::TearDown();
    }
};

} // namespace

TEST_P(TlsCertOptionTest, PoolOfAPrivateCaIsReachedOnlyWithItsCa)
{
    const std::string ca = certs->cert("ca"), other_ca = certs->cert("otherca");
    struct ca_case {
        const char *served;
        const std::string *cert; // opt_cert; null: not given
        const char *refusal;     // in the failure line; null: reached
    };
    // Each row pairs the served certificate with the --cert value and the text expected in the
    // refusal. A null refusal means the connection must succeed.
    const ca_case cases[] = {
        {"localhost", nullptr, "unable to get local issuer certificate"},
        {"localhost", &ca, nullptr},
        {"localhost", &other_ca, "unable to get local issuer certificate"},
        {"foreign", &ca, "unable to get local issuer certificate"},
        {"selfsigned", &ca, "self-signed certificate"},
        {"wrongname", &ca, "hostname mismatch"},
        {"expired", &ca, "certificate has expired"},
    };
    for (const ca_case &c : cases) {
        SCOPED_TRACE(std::string(c.served) + (c.cert ? " with --cert " + *c.cert : " without --cert"));
        ASSERT_TRUE(serve(c.served, {"hello"}));
        // opt_cert points into ca or other_ca, and both outlive the loop.
        opt_cert = c.cert ? c.cert->c_str() : nullptr;
        if (c.refusal) {
            expect_refused(url("localhost"), c.refusal);
        } else {
            log_capture log;
            ASSERT_TRUE(open_stratum_connection(session, url("localhost")));
            EXPECT_TRUE(log.contains("Successfully established TLS connection"));
            EXPECT_EQ(stratum_recv_line(session), "hello");
        }
        // Each round closes the session and stops the server, so the next serve() starts a new
        // server with the next certificate.
        close_stratum_connection(session);
        pool.stop();
    }
}

TEST_P(TlsCertOptionTest, UnreadableCaFileFailsTheAttempt)
{
    ASSERT_TRUE(serve("localhost"));
    temp_dir files;
    const std::string missing = files.file("missing.pem");
    const std::string garbage = files.file("garbage.pem");
    FILE *f = fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a certificate\n", f);
    fclose(f);
    // Three unusable values: a path that does not exist, a file with no certificate in it, and a
    // directory.
    for (const std::string &path : {missing, garbage, files.path}) {
        SCOPED_TRACE(path);
        opt_cert = path.c_str();
        log_capture log;
        EXPECT_FALSE(open_stratum_connection(session, url("localhost")));
        EXPECT_EQ(session.tls_conn, nullptr);
        EXPECT_EQ(session.http_conn, nullptr);
        EXPECT_TRUE(log.contains("OpenSSL cannot load the CA file " + path + " given by --cert: "))
            << ::testing::PrintToString(log.messages());
        EXPECT_FALSE(log.contains("Successfully established TLS"));
    }
    // The next attempt with a good file goes through.
    const std::string ca = certs->cert("ca");
    opt_cert = ca.c_str();
    // A failed load leaves no state behind, so a good CA file works on the very next attempt.
    EXPECT_TRUE(open_stratum_connection(session, url("localhost")));
}

// The instances are named TLS12 and TLS13, the same as in the Versions suite above.
INSTANTIATE_TEST_SUITE_P(Versions, TlsCertOptionTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == TLS1_2_VERSION ? std::string("TLS12") : std::string("TLS13");
                         });
