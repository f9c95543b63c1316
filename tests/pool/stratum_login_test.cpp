// Subscribe and authorize against a scripted loopback pool: the request texts,
// the three dialects, server methods that arrive before the answers, refused
// logins and the hidden password.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "core/options.h"
#include "pool/dialect.h"
#include "pool/session_loop.h"
#include "pool/stratum.h"
#include "pool/submit.h"
#include "support/line_server.h"
#include "support/log_capture.h"
#include "support/share_env.h"
#include "support/stratum_env.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *hoo_subscribe = R"({"id": 1, "method": "mining.subscribe", "params": ["brindle/1.0.4"]})";
constexpr const char *empty_subscribe = R"({"id": 1, "method": "mining.subscribe", "params": []})";

struct LoginTest : ::testing::Test {
    stratum_env env;
    line_server pool;
    stratum_session session{"Test"};
    stratum_login_settings saved = stratum_get_login_settings();
    // Lines the pool sends back for a request, by its position among the
    // client's requests (0 first); the client's replies are not counted.
    std::map<int, std::vector<std::string>> script;
    int requests = 0;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(pool.start({}));
        pool.on_line([this](line_server &s, const std::string &line) {
            if (line.find("\"method\"") == std::string::npos)
                return; // a reply of the client, not a request
            for (const std::string &out : script[requests])
                s.send_line(out);
            requests++;
        });
        session.pool_url = "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
        ASSERT_TRUE(open_stratum_connection(session, session.pool_url));
        ASSERT_TRUE(pool.wait_client(5000));
    }
    void TearDown() override
    {
        close_stratum_connection(session);
        pool.stop();
        stratum_set_login_settings(saved);
    }
    std::vector<std::string> sent() { return pool.received(); }
};

} // namespace

TEST_F(LoginTest, HooHashSubscribeTakesAnyJsonAnswer)
{
    script[0] = {R"({"id": 1, "result": null, "error": [20, "whatever", null]})"};
    log_capture log;
    EXPECT_TRUE(stratum_subscribe(session, "hoosat:qabc.rig"));
    EXPECT_EQ(sent(), std::vector<std::string>{hoo_subscribe});
    EXPECT_TRUE(log.has("Detected Hoohash stratum protocol, enabling opt_hoo mode."));
    EXPECT_STREQ(session.xel_worker, "sorrel-miner");
}

TEST_F(LoginTest, SubscribeRetriesOnceWithEmptyParams)
{
    script[0] = {"this is not json"};
    script[1] = {R"({"id":1,"result":true,"error":null})"};
    log_capture log;
    EXPECT_TRUE(stratum_subscribe(session, "hoosat:qabc"));
    EXPECT_EQ(sent(), (std::vector<std::string>{hoo_subscribe, empty_subscribe}));
    EXPECT_TRUE(log.contains("JSON decode failed(1): "));
}

TEST_F(LoginTest, ServerMethodsBeforeTheSubscribeAnswerAreCarriedOut)
{
    script[0] = {R"({"id": null, "method": "mining.set_difficulty", "params": [2]})",
                 R"({"id": null, "method": "mining.notify", "params": ["j1", [18446744073709551615, 2, 3, 4], 99]})",
                 R"({"id": 8, "method": "mining.ping"})",
                 R"({"id": 1, "result": true, "error": null})"};
    EXPECT_TRUE(stratum_subscribe(session, "hoosat:q"));
    EXPECT_TRUE(session.hoo_ready);
    EXPECT_STREQ(session.hoo_job_id, "j1");
    EXPECT_EQ(session.next_diff, 2);
    EXPECT_EQ(pool.next_line(2000), hoo_subscribe);
    EXPECT_EQ(pool.next_line(2000), R"({"id":8,"result":"pong","error":null})");
    EXPECT_TRUE(env.all_flags_raised());
}

TEST_F(LoginTest, SubscribeTimesOut)
{
    stratum_set_login_settings({300});
    log_capture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stratum_subscribe(session, "hoosat:q"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(log.has("stratum_subscribe timed out"));
    EXPECT_EQ(sent().size(), 1u); // no second attempt
}

TEST_F(LoginTest, SubscribeSendFailure)
{
    close_stratum_connection(session);
    log_capture log;
    EXPECT_FALSE(stratum_subscribe(session, "hoosat:q"));
    EXPECT_TRUE(log.has("stratum_subscribe send failed"));
}

TEST_F(LoginTest, ClassicSubscribeKeepsSessionIdAndExtranonce)
{
    opt_hoo = false;
    script[0] = {R"({"id": 1, "result": [[["mining.set_difficulty", "d1"], ["Mining.Notify", "sess\"1"]], "0a0b", 4], "error": null})"};
    EXPECT_TRUE(stratum_subscribe(session, "plainuser"));
    EXPECT_EQ(session.session_id, "sess\"1");
    EXPECT_EQ(session.next_diff, 1.0);
    EXPECT_EQ(session.xnonce1, (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(session.xnonce2_size, 4u);

    // The next subscribe offers the id again, escaped.
    script[1] = {R"({"id": 1, "result": [[["mining.notify"]], "0c", 2], "error": null})"};
    EXPECT_TRUE(stratum_subscribe(session, "plainuser"));
    EXPECT_EQ(sent().back(), R"({"id": 1, "method": "mining.subscribe", "params": ["brindle/1.0.4", "sess\"1"]})");
    EXPECT_EQ(session.session_id, std::nullopt);

    script[2] = {R"({"id": 1, "result": [[], "0d", 2], "error": null})"};
    EXPECT_TRUE(stratum_subscribe(session, "plainuser"));
    EXPECT_EQ(sent().back(), hoo_subscribe); // the plain form
}

TEST_F(LoginTest, ClassicErrorAnswerTwice)
{
    opt_hoo = false;
    script[0] = {R"({"id": 1, "result": null, "error": {"code": 24, "message": "no"}})"};
    script[1] = script[0];
    log_capture log;
    EXPECT_FALSE(stratum_subscribe(session, "plainuser"));
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1], empty_subscribe);
    auto messages = log.messages();
    int failures = 0;
    for (const auto &m : messages)
        failures += m.rfind("JSON-RPC call failed: {", 0) == 0;
    EXPECT_EQ(failures, 1); // the first attempt is quiet without debug
    EXPECT_TRUE(log.contains("\"message\": \"no\""));
}

TEST_F(LoginTest, XelisAnswerSwitchesDialect)
{
    opt_hoo = false;
    const std::string extranonce(64, 'a'), key(64, 'b');
    script[0] = {R"({"id": 1, "result": ["sid", ")" + extranonce + R"(", 8, ")" + key + R"("], "error": null})"};
    log_capture log;
    EXPECT_TRUE(stratum_subscribe(session, "xel:wallet123.worker9"));
    EXPECT_EQ(sent()[0], R"({"id": 1, "method": "mining.subscribe", "params": ["brindle/1.0.4", ["xel/v2"]]})");
    EXPECT_TRUE(opt_xel);
    EXPECT_TRUE(session.xelis_ready);
    EXPECT_STREQ(session.xel_worker, "worker9");
    EXPECT_EQ(session.session_id, "sid");
    EXPECT_EQ(std::string(session.miner_work_hex), std::string(96, '0') + extranonce + key);
    EXPECT_TRUE(log.has("Detected XEL/XELIS stratum protocol, enabling opt_xel mode."));

    // The XELIS authorize splits wallet and worker at the last dot.
    script[1] = {R"({"id": 2, "result": true, "error": null})"};
    EXPECT_TRUE(send_authorize(session, "xel:wallet.part.w7", "pw"));
    EXPECT_EQ(sent()[1], R"({"id": 2, "method": "mining.authorize", "params": ["xel:wallet.part", "w7", "pw"]})");
    script[2] = script[1];
    EXPECT_TRUE(send_authorize(session, "xel:wallet", "pw"));
    EXPECT_EQ(sent()[2], R"({"id": 2, "method": "mining.authorize", "params": ["xel:wallet", "sorrel-miner", "pw"]})");
}

// The answer, not the request, tells the dialect: a XELIS answer to a classic
// subscribe switches opt_xel on, and from then on the XELIS record reads the
// pool's notify and logs in with wallet and worker.
TEST_F(LoginTest, XelisAnswerToAClassicRequestSwitchesTheDialect)
{
    opt_hoo = false;
    const std::string extranonce(64, 'c'), key(64, 'd'), header(64, 'e');
    script[0] = {R"({"id": 1, "result": ["sid", ")" + extranonce + R"(", 8, ")" + key + R"("], "error": null})"};
    EXPECT_TRUE(stratum_subscribe(session, "plainuser"));
    EXPECT_EQ(sent()[0], hoo_subscribe);
    EXPECT_TRUE(opt_xel);
    EXPECT_STREQ(stratum_mode_dialect().name, "XELIS");

    EXPECT_TRUE(dispatch_stratum_method(
        session, R"({"id": null, "method": "mining.notify", "params": ["j7", "00ff", ")" + header + R"(", "x", true]})"));
    EXPECT_EQ(session.job.job_id, "j7");
    EXPECT_EQ(std::string(session.miner_work_hex, 96), header + std::string(12, '0') + "00ff" + std::string(16, '0'));

    script[1] = {R"({"id": 2, "result": true, "error": null})"};
    EXPECT_TRUE(send_authorize(session, "plainuser", "pw"));
    EXPECT_EQ(sent()[1], R"({"id": 2, "method": "mining.authorize", "params": ["plainuser", "sorrel-miner", "pw"]})");
}

TEST_F(LoginTest, AuthorizeAnswers)
{
    const char *const ok = R"({"id": 2, "result": true, "error": null})";
    const char *const unauthorized_share = R"({"id": 4, "result": null, "error": [24, "Unauthorized", null]})";
    struct {
        std::vector<std::string> answers;
        bool ok;
    } cases[] = {
        {{ok}, true},
        {{R"({"id": 2, "result": false, "error": null})"}, false},
        {{R"({"id": 2, "error": null})"}, false},
        {{R"({"id": 2, "result": true, "error": {"code": 24, "message": "unauthorized"}})"}, false},
        {{R"({"id": 2, "result": null, "error": [24, "unauthorized", null]})"}, false},
        // The answer is known by its id: answers to other requests (a share
        // of the last connection, say) come first and are not it.
        {{R"({"id": 3, "result": false, "error": null})", ok}, true},
        {{unauthorized_share, ok}, true},
        {{R"({"id": 4, "result": false, "error": [24, "Unauthorized", null]})", unauthorized_share, ok}, true},
        {{unauthorized_share, R"({"id": 2, "result": false, "error": null})"}, false},
        {{"not json"}, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        script[n++] = c.answers;
        log_capture log;
        EXPECT_EQ(send_authorize(session, "hoosat:qabc.rig1", "secret"), c.ok) << c.answers[0];
        if (!c.ok && c.answers[0][0] == '{') {
            EXPECT_TRUE(log.has("Stratum authentication failed")) << c.answers[0];
        }
        if (c.ok) {
            EXPECT_FALSE(log.contains("Stratum authentication failed")) << c.answers[0];
        }
    }
}

TEST_F(LoginTest, ServerMethodsDuringAuthorizeNeverCountAsTheAnswer)
{
    // A refused notify and a zero difficulty fail in the dispatcher; they are
    // still not the answer, so the refusal that follows is seen.
    script[0] = {R"({"id": null, "method": "mining.notify", "params": ["j", [-1], 1]})",
                 R"({"id": null, "method": "mining.set_difficulty", "params": [0]})",
                 R"({"id": null, "method": "mining.set_difficulty", "params": [4]})",
                 R"({"id": 11, "method": "mining.ping"})",
                 R"({"id": 2, "result": false, "error": null})"};
    log_capture log;
    EXPECT_FALSE(send_authorize(session, "hoosat:qabc", "pw"));
    EXPECT_TRUE(log.has("Stratum authentication failed"));
    EXPECT_EQ(session.next_diff, 4);
    EXPECT_TRUE(pool.next_line(2000).has_value()); // the authorize line
    EXPECT_EQ(pool.next_line(2000), R"({"id":11,"result":"pong","error":null})");

    script[1] = {R"({"id": null, "method": "mining.notify", "params": ["j2", [1, 2, 3, 4], 1]})",
                 R"({"id": 2, "result": true, "error": null})"};
    EXPECT_TRUE(send_authorize(session, "hoosat:qabc", "pw"));
    EXPECT_STREQ(session.hoo_job_id, "j2");
}

TEST_F(LoginTest, AuthorizeEscapesAndHidesThePassword)
{
    script[0] = {R"({"id": 2, "result": true, "error": null})"};
    opt_protocol_dump = true;
    log_capture log;
    EXPECT_TRUE(send_authorize(session, "hoosat:q\"a\\b", "p\"ss\nword"));
    EXPECT_EQ(sent()[0], R"({"id": 2, "method": "mining.authorize", "params": ["hoosat:q\"a\\b", "p\"ss\nword"]})");
    EXPECT_TRUE(log.has(R"([Test] > {"id": 2, "method": "mining.authorize", "params": ["hoosat:q\"a\\b", "x"]})"));
    for (const auto &line : log.lines())
        EXPECT_EQ(line.find("ss\\nword"), std::string::npos) << line;
}

TEST_F(LoginTest, AuthorizeBoundedWhenMethodsNeverStop)
{
    stratum_set_login_settings({500});
    std::vector<std::string> flood(400, R"({"id": null, "method": "mining.set_difficulty", "params": [3]})");
    script[0] = flood;
    log_capture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_authorize(session, "hoosat:q", "p"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(log.has("send_authorize timed out"));
}

TEST_F(LoginTest, LongLinesAreNotCut)
{
    // Names far beyond a fixed request buffer arrive whole.
    const std::string user = "hoosat:" + std::string(5000, 'u');
    const std::string pass(3000, 'p');
    script[0] = {R"({"id": 2, "result": true, "error": null})"};
    EXPECT_TRUE(send_authorize(session, user.c_str(), pass.c_str()));
    EXPECT_EQ(sent()[0], R"({"id": 2, "method": "mining.authorize", "params": [")" + user + R"(", ")" + pass + "\"]}");
}

namespace {

// The user's session logging in again after a lost connection, to a pool
// that holds back its answer to mining.authorize until the test sends it.
struct Relogin : ::testing::Test {
    stratum_env env;
    line_server pool;
    std::thread login;
    std::atomic<bool> logged_in{false};
    const bool saved_uses_stratum = pool_uses_stratum;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        pool_uses_stratum = true;
        if (!thread_stats_array)
            alloc_thread_stats(opt_threads);
        ASSERT_TRUE(pool.start({}));
        pool.on_line([](line_server &s, const std::string &line) {
            if (line.find("mining.subscribe") != std::string::npos)
                s.send_line(R"({"id":1,"result":[[["mining.notify","s1"]],"abcd",4],"error":null})");
        });
        stratum.pool_url = "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
    }
    void TearDown() override
    {
        if (login.joinable())
            login.join();
        close_stratum_connection(stratum);
        pool.stop();
        set_current_job("", 0);
        set_session_job(stratum, "");
        pool_uses_stratum = saved_uses_stratum;
    }
    // Starts the login; true once the pool has the authorize request.
    bool start_login()
    {
        login = std::thread([this] { logged_in = session_connect_attempt(stratum, "hoosat:qabc.rig1", "x"); });
        for (int i = 0; i < 500; i++) {
            for (const std::string &line : pool.received())
                if (line.find("mining.authorize") != std::string::npos)
                    return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool submit_seen()
    {
        for (const std::string &line : pool.received())
            if (line.find("mining.submit") != std::string::npos)
                return true;
        return false;
    }
};

} // namespace

// A share of the last connection's job never reaches the pool between
// subscribe and authorize: the new connection does not have that job, so the
// share is stale. The login then succeeds.
TEST_F(Relogin, SharesOfTheOldJobAreStaleAndNoneGoesBeforeTheLogin)
{
    set_current_job("j1", 0);
    set_session_job(stratum, "j1");
    ASSERT_TRUE(start_login());

    log_capture log;
    EXPECT_TRUE(submit_upstream_work(nullptr, hoo_work("j1", 0)));
    EXPECT_TRUE(log.has("Not submitting stale share: job j1 is not current (latest is )"));

    ASSERT_TRUE(pool.send_line(R"({"id":2,"result":true,"error":null})"));
    login.join();
    EXPECT_TRUE(logged_in);
    EXPECT_FALSE(submit_seen());
}

// A share that passes the dialect's tests still waits while the session logs
// in: the send is refused (and retried later), nothing reaches the pool.
TEST_F(Relogin, NoShareIsSentWhileTheSessionLogsIn)
{
    opt_hoo = false; // the classic dialect: its shares carry no job test
    ASSERT_TRUE(start_login());
    mining_work w{};
    char job[] = "cj";
    w.job_id = job;
    log_capture log;
    EXPECT_FALSE(submit_upstream_work(nullptr, w));
    w.job_id = nullptr;
    EXPECT_TRUE(log.has("submit_upstream_work stratum_send_line failed"));

    ASSERT_TRUE(pool.send_line(R"({"id":2,"result":true,"error":null})"));
    login.join();
    EXPECT_TRUE(logged_in);
    EXPECT_FALSE(submit_seen());
}
