// Opening plain TCP sessions: URL forms, the pinned address from our own
// resolver, keep-alive options, and lines both ways with the line server;
// sessions through a proxy, where an https:// one is never sent a byte.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/options.h"
#include "pool/dns.h"
#include "pool/stratum_session.h"
#include "support/connect_proxy.h"
#include "support/line_server.h"
#include "support/local_resolver.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

TEST(StratumUrl, Forms)
{
    struct { const char *url; bool tls, pinnable; const char *host; int port; } cases[] = {
        {"stratum+tcp://pool.example:3333", false, true, "pool.example", 3333},
        {"stratum+tcps://pool.example:443", true, true, "pool.example", 443},
        {"stratum+tcp://10.0.0.1:1", false, true, "10.0.0.1", 1},
        {"stratum+tcp://pool.example:3333/path", false, true, "pool.example", 3333},
        {"stratum+tcp://pool.example", false, false, "pool.example", 0},
        {"stratum+tcps://pool.example", true, false, "pool.example", 0},
        {"stratum+tcp://pool.example:", false, false, "pool.example", 0},
        {"stratum+tcp://pool.example:0", false, false, "pool.example", 0},
        {"stratum+tcp://pool.example:99999", false, false, "pool.example", 99999},
        {"stratum+tcp://:3333", false, false, "", 3333},
        {"STRATUM+TCPS://pool.example:3333", true, true, "pool.example", 3333},
        {"stratum+ssl://pool.example:3333", false, false, "pool.example", 3333},
        {"http://pool.example:8080", false, false, "pool.example", 8080},
    };
    for (auto &c : cases) {
        stratum_url u = parse_stratum_url(c.url);
        EXPECT_EQ(u.tls, c.tls) << c.url;
        EXPECT_EQ(u.pinnable, c.pinnable) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        if (c.port <= 65535) {
            EXPECT_EQ(u.port, c.port) << c.url;
        }
    }
    std::string long_host = "stratum+tcp://" + std::string(256, 'h') + ":3333";
    EXPECT_FALSE(parse_stratum_url(long_host).pinnable);
}

// The host and port of a URL are read past any credentials, exactly where
// the url option finds them, and a port must be 1 to 65535 in digits: what
// is not one is no port at all, and nothing is pinned to it.
TEST(StratumUrl, CredentialsAndPorts)
{
    struct { const char *url; bool credentials, port_ok, pinnable; const char *host; int port; } cases[] = {
        {"stratum+tcp://u:p@127.0.0.1:3333", true, true, true, "127.0.0.1", 3333},
        {"stratum+tcps://worker@pool.example:443", true, true, true, "pool.example", 443},
        {"stratum+tcp://a@b:c@pool.example:3333", true, true, true, "pool.example", 3333},
        {"stratum+tcp://pool.example:3333", false, true, true, "pool.example", 3333},
        {"stratum+tcp://pool.example:65535", false, true, true, "pool.example", 65535},
        {"stratum+tcp://pool.example:3333/path", false, true, true, "pool.example", 3333},
        {"stratum+tcp://pool.example", false, true, false, "pool.example", 0},
        {"stratum+tcp://pool.example:0", false, false, false, "pool.example", 0},
        {"stratum+tcp://pool.example:65536", false, false, false, "pool.example", 0},
        {"stratum+tcp://pool.example:99999", false, false, false, "pool.example", 0},
        {"stratum+tcp://pool.example:", false, false, false, "pool.example", 0},
        {"stratum+tcp://pool.example:33a", false, false, false, "pool.example", 0},
        {"stratum+tcp://u:p@pool.example:0", true, false, false, "pool.example", 0},
    };
    for (auto &c : cases) {
        stratum_url u = parse_stratum_url(c.url);
        EXPECT_EQ(u.credentials, c.credentials) << c.url;
        EXPECT_EQ(u.port_ok, c.port_ok) << c.url;
        EXPECT_EQ(u.pinnable, c.pinnable) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
    }
}

TEST(StratumUrl, PasswordIsHiddenAsTheOptionHidesIt)
{
    struct { const char *url, *shown; } cases[] = {
        {"stratum+tcp://u:hunter2@127.0.0.1:3333", "stratum+tcp://u:x@127.0.0.1:3333"},
        {"stratum+tcp://u:a:b@pool.example:1", "stratum+tcp://u:x@pool.example:1"},
        {"u:hunter2@pool.example:1", "u:x@pool.example:1"},
        {"stratum+tcp://u@pool.example:1", "stratum+tcp://u@pool.example:1"},
        {"stratum+tcp://u:@pool.example:1", "stratum+tcp://u:@pool.example:1"},
        {"stratum+tcp://pool.example:1", "stratum+tcp://pool.example:1"},
        {"", ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(url_without_password(c.url), c.shown) << c.url;
        // The same as the url option leaves in its argument.
        std::string option_text = c.url;
        if (*c.url) {
            validate_and_set_url(option_text.data());
            EXPECT_EQ(option_text.c_str(), std::string(c.shown)) << c.url;
        }
    }
}

TEST(StratumSocket, KeepAliveOptions)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(keepalive_sockopt_cb(nullptr, fd, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_OK);
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    EXPECT_EQ(value, 1);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &len);
    EXPECT_EQ(value, 3);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    EXPECT_EQ(value, 50);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &len);
    EXPECT_EQ(value, 50);
    close(fd);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(keepalive_sockopt_cb(nullptr, pipe_fds[0], CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_ERROR);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(StratumSession, InstancesAndLabels)
{
    EXPECT_STREQ(stratum.session_label, "User");
    EXPECT_STREQ(devfee_ctx.session_label, "DevFee");
    EXPECT_EQ(stratum.http_conn, nullptr);
    EXPECT_EQ(stratum.tls_conn, nullptr);
    stratum_session unlabelled;
    EXPECT_STREQ(stratum_label(unlabelled), "unknown");
}

namespace {

// A pool host name that only our own resolver knows (answered by the fake
// server), so a connection proves the address was pinned.
struct TcpSessionTest : ::testing::Test {
    local_resolver resolver;
    fake_dns_server &dns = resolver.dns;
    line_server pool;
    stratum_session session{"Test"};

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(resolver.start());
        line_server_options o;
        o.greeting = {"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1]}"};
        ASSERT_TRUE(pool.start(o));
    }
    void TearDown() override
    {
        close_stratum_connection(session);
        resolver.restore();
    }
    std::string url(const char *host, const char *scheme = "stratum+tcp://")
    {
        return std::string(scheme) + host + ":" + std::to_string(pool.port());
    }
};

} // namespace

TEST_F(TcpSessionTest, ConnectsToThePinnedAddressAndCarriesLines)
{
    ASSERT_TRUE(open_stratum_connection(session, url("pool.brindle.test")));
    EXPECT_EQ(dns.queries().size(), 1u);
    EXPECT_EQ(session.pool_url, url("pool.brindle.test"));
    EXPECT_EQ(session.connect_url, "http://pool.brindle.test:" + std::to_string(pool.port()));
    EXPECT_NE(session.http_conn, nullptr);
    EXPECT_EQ(session.tls_conn, nullptr);
    EXPECT_GE(session.sock, 0);
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(session.sock, IPPROTO_TCP, TCP_NODELAY, &value, &len);
    EXPECT_NE(value, 0);
    getsockopt(session.sock, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    EXPECT_EQ(value, 1);

    EXPECT_EQ(stratum_recv_line(session), "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1]}");
    EXPECT_TRUE(stratum_send_line(session, "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": []}"));
    EXPECT_EQ(pool.next_line(5000), "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": []}");

    pool.on_line([](line_server &s, const std::string &line) { s.send_line("echo " + line); });
    EXPECT_TRUE(stratum_send_line(session, "ping"));
    EXPECT_EQ(stratum_recv_line(session), "echo ping");

    close_stratum_connection(session);
    EXPECT_EQ(session.http_conn, nullptr);
    EXPECT_FALSE(stratum_send_line(session, "after close"));
}

TEST_F(TcpSessionTest, ReopenReplacesTheConnectionAndTheUrl)
{
    ASSERT_TRUE(open_stratum_connection(session, url("pool.brindle.test")));
    ASSERT_TRUE(pool.wait_client(5000));
    ASSERT_TRUE(open_stratum_connection(session, url("127.0.0.1")));
    EXPECT_EQ(session.pool_url, url("127.0.0.1"));
    EXPECT_EQ(dns.queries().size(), 1u); // the address literal needed no lookup
    // Only the new connection's lines: the old greeting was dropped with it.
    EXPECT_EQ(stratum_recv_line(session), "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1]}");
    // The greeting comes after the server counted the connection.
    EXPECT_EQ(pool.connections(), 2);
    EXPECT_TRUE(session.recv_buf.empty());
    EXPECT_EQ(pool.connections(), 2); // the greeting came from the second accept

    // The session's own URL, as the session threads pass it.
    ASSERT_TRUE(open_stratum_connection(session, session.pool_url));
    EXPECT_EQ(session.pool_url, url("127.0.0.1"));
}

// A scheme in capitals is the same scheme: pinned to our resolver's answer.
TEST_F(TcpSessionTest, SchemeInCapitalsIsPinned)
{
    ASSERT_TRUE(open_stratum_connection(session, url("pool.brindle.test", "STRATUM+TCP://")));
    EXPECT_EQ(dns.queries().size(), 1u);
    EXPECT_EQ(session.connect_url, "http://pool.brindle.test:" + std::to_string(pool.port()));
    EXPECT_EQ(session.tls_conn, nullptr);
    EXPECT_TRUE(stratum_recv_line(session).has_value());
}

TEST_F(TcpSessionTest, OtherSchemesConnectWithoutPinning)
{
    ASSERT_TRUE(open_stratum_connection(session, url("127.0.0.1", "http://")));
    EXPECT_EQ(session.tls_conn, nullptr);
    EXPECT_TRUE(dns.queries().empty());
    EXPECT_TRUE(stratum_recv_line(session).has_value());
}

TEST_F(TcpSessionTest, RefusedConnectionLeavesNoConnection)
{
    log_capture log;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    std::string closed_port = "stratum+tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    EXPECT_FALSE(open_stratum_connection(session, closed_port)); // bound, not listening: refused
    close(fd);
    EXPECT_EQ(session.http_conn, nullptr);
    EXPECT_TRUE(log.contains("Stratum connection failed: "));
    EXPECT_FALSE(stratum_send_line(session, "x"));
}

TEST_F(TcpSessionTest, PeerCloseEndsReceiving)
{
    log_capture log;
    ASSERT_TRUE(open_stratum_connection(session, url("127.0.0.1")));
    EXPECT_TRUE(stratum_recv_line(session).has_value());
    ASSERT_TRUE(pool.wait_client(5000));
    pool.drop_client();
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line failed"));
}

namespace {

const char *const proxy_variables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                       "no_proxy", "NO_PROXY"};

// A plain and a TLS pool that greet each session, the test CA trusted, and
// no proxy but the one a test names (by the option or the environment).
struct ProxiedSessionTest : ::testing::Test {
    saved_trust_settings saved_trust;
    test_certs certs;
    line_server plain_pool, tls_pool;
    stratum_session session{"Test"};
    const char *saved_proxy = opt_proxy.load();
    int saved_type = opt_proxy_type;
    std::string proxy_option;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(certs.ready);
        certs.trust_test_ca();
        for (const char *name : proxy_variables)
            unsetenv(name);
        opt_proxy = nullptr;
        opt_proxy_type = 0;
        line_server_options o;
        o.greeting = {"hello"};
        ASSERT_TRUE(plain_pool.start(o));
        o.tls = true;
        o.cert_file = certs.cert("localhost");
        o.key_file = certs.key("localhost");
        ASSERT_TRUE(tls_pool.start(o));
    }
    void TearDown() override
    {
        close_stratum_connection(session);
        opt_proxy = saved_proxy;
        opt_proxy_type = saved_type;
        for (const char *name : proxy_variables)
            unsetenv(name);
    }
    // The proxy set the way `how` says: "-x" the option, else that variable.
    void use_proxy(const std::string &how, const std::string &proxy_url)
    {
        if (how == "-x") {
            proxy_option = proxy_url;
            opt_proxy = proxy_option.c_str();
        } else {
            setenv(how.c_str(), proxy_url.c_str(), 1);
        }
    }
    void no_proxy()
    {
        opt_proxy = nullptr;
        for (const char *name : proxy_variables)
            unsetenv(name);
    }
};

} // namespace

// The session would be written on the socket beside the proxy's TLS: the
// attempt fails before the proxy is even connected, whatever the pool's
// scheme and wherever the proxy comes from.
TEST_F(ProxiedSessionTest, HttpsProxyIsNeverSentAByte)
{
    connect_proxy proxy;
    ASSERT_TRUE(proxy.start({true, certs.cert("localhost"), certs.key("localhost")}));
    const std::string login = R"({"id": 2, "method": "mining.authorize", "params": ["u", "SECRETPW"]})";
    for (const char *how : {"-x", "http_proxy", "all_proxy", "ALL_PROXY"}) {
        for (const std::string &url : {"stratum+tcp://127.0.0.1:" + std::to_string(plain_pool.port()),
                                      "stratum+tcps://localhost:" + std::to_string(tls_pool.port())}) {
            SCOPED_TRACE(std::string(how) + " " + url);
            use_proxy(how, proxy.url());
            log_capture log;
            EXPECT_FALSE(open_stratum_connection(session, url));
            EXPECT_FALSE(stratum_send_line(session, login));
            EXPECT_TRUE(log.has("Stratum refused through the https proxy " + proxy.url() +
                                ": the session would leave the proxy's TLS and go out in clear"))
                << ::testing::PrintToString(log.messages());
            close_stratum_connection(session);
            no_proxy();
        }
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(proxy.clear_text(), "");
    EXPECT_EQ(plain_pool.connections(), 0);
    EXPECT_EQ(tls_pool.connections(), 0);
}

// An http:// proxy carries plain and TLS sessions through its tunnel, named
// by the option or by the environment.
TEST_F(ProxiedSessionTest, HttpProxyCarriesTheSession)
{
    connect_proxy proxy;
    ASSERT_TRUE(proxy.start());
    std::size_t tunnels = 0;
    for (const char *how : {"-x", "http_proxy"}) {
        for (line_server *pool : {&plain_pool, &tls_pool}) {
            const std::string target = (pool == &tls_pool ? "localhost:" : "127.0.0.1:") + std::to_string(pool->port());
            const std::string url = (pool == &tls_pool ? "stratum+tcps://" : "stratum+tcp://") + target;
            SCOPED_TRACE(std::string(how) + " " + url);
            use_proxy(how, proxy.url());
            ASSERT_TRUE(open_stratum_connection(session, url));
            EXPECT_EQ(session.tls_conn != nullptr, pool == &tls_pool);
            EXPECT_EQ(stratum_recv_line(session), "hello");
            EXPECT_TRUE(stratum_send_line(session, "ping"));
            EXPECT_EQ(pool->next_line(5000), "ping");
            close_stratum_connection(session);
            ASSERT_EQ(proxy.tunnels().size(), ++tunnels);
            EXPECT_EQ(proxy.tunnels().back(), target);
            no_proxy();
        }
    }
    EXPECT_EQ(proxy.tls_tunnels(), 0);
}
