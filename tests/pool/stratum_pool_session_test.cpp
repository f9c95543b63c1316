// A session logs in to the loopback pool fixture over TCP and over verified
// TLS, follows its difficulty and jobs, keeps the newest job as work with the
// right target, answers pings, and has its shares judged by the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <openssl/ssl.h>

#include "core/hex.h"
#include "core/options.h"
#include "mining/hoohash/hoohash.h"
#include "pool/dns.h"
#include "pool/stratum.h"
#include "support/local_resolver.h"
#include "support/log_capture.h"
#include "support/stratum_env.h"
#include "support/stratum_pool.h"
#include "support/test_certs.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The miner's side of a share: the HooHash of the work's header with `nonce`.
std::array<uint8_t, 32> hoohash_of(const mining_work &work, uint64_t nonce)
{
    auto state = std::make_unique<hoohash_state>();
    std::memcpy(state->pre_pow_hash, work.hoo_header, 32);
    hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
    std::memcpy(&state->timestamp, work.hoo_header + 32, 8);
    state->nonce = nonce;
    std::array<uint8_t, 32> out;
    hoohash_pow(state.get(), out.data());
    return out;
}

bool meets(const std::array<uint8_t, 32> &hash, const uint8_t target[32])
{
    uint8_t reversed[32];
    for (int i = 0; i < 32; i++)
        reversed[i] = hash[31 - i];
    return std::memcmp(reversed, target, 32) <= 0;
}

std::string submit_line(const mining_work &work, uint64_t nonce, const std::array<uint8_t, 32> &hash)
{
    char nonce_text[17];
    std::snprintf(nonce_text, sizeof nonce_text, "%016llx", static_cast<unsigned long long>(nonce));
    return std::string(R"({"id":4,"method":"mining.submit","params":[")") + work.worker_name + "\",\"" +
           work.hoo_job_id + "\",\"" + nonce_text + "\",\"" + bin2hex(hash.data(), 32) + "\"]}";
}

struct PoolSessionTest : ::testing::Test {
    stratum_env env;
    stratum_pool pool;
    stratum_session session{"User"};
    stratum_transport_settings saved_transport = stratum_get_transport_settings();
    mining_work work{};
    std::vector<std::string> answers; // lines that were not server methods

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        stratum_transport_settings t = saved_transport;
        t.recv_timeout_ms = 3000;
        stratum_set_transport_settings(t);
    }
    void TearDown() override
    {
        close_stratum_connection(session);
        pool.stop();
        stratum_set_transport_settings(saved_transport);
        work_free(work);
    }

    bool login(const std::string &url)
    {
        session.pool_url = url;
        return open_stratum_connection(session, url) && stratum_subscribe(session, opt_user.load()) &&
               send_authorize(session, opt_user.load(), "pass");
    }

    // Reads and dispatches lines, as the session's thread does, until `done`
    // holds; bounded.
    bool pump_until(const std::function<bool()> &done, int timeout_ms = 5000)
    {
        auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (clock_type::now() >= deadline)
                return false;
            if (!stratum_wait_data(session, 100))
                continue;
            std::optional<std::string> line = stratum_recv_line(session);
            if (!line)
                return false;
            if (!dispatch_stratum_method(session, *line))
                answers.push_back(*line);
        }
        return true;
    }

    bool has_job(const std::string &id) { return id == session.hoo_job_id; }

    void run_session(const std::string &url)
    {
        ASSERT_TRUE(login(url));
        ASSERT_TRUE(pool.wait_logins(1, 5000));
        std::optional<stratum_pool_job> first = pool.newest_job();
        ASSERT_TRUE(first);
        ASSERT_TRUE(pump_until([&] { return has_job(first->id); }));

        // A new difficulty and a new job: the work follows the newest.
        const double easy = 1.0 / 2147483648.0; // target near 2^255: half of all hashes meet it
        ASSERT_TRUE(pool.set_difficulty(easy));
        stratum_pool_job second = pool.push_job();
        ASSERT_TRUE(pump_until([&] { return has_job(second.id); }));
        ASSERT_TRUE(job_to_work(session, work));
        EXPECT_STREQ(work.hoo_job_id, second.id.c_str());
        EXPECT_EQ(work.hoo_header_len, 40u);
        EXPECT_EQ(std::memcmp(work.hoo_header, second.words.data(), 32), 0);
        uint64_t stamp;
        std::memcpy(&stamp, work.hoo_header + 32, 8);
        EXPECT_EQ(stamp, second.timestamp);
        EXPECT_GT(second.words[0], uint64_t(1) << 63);
        EXPECT_EQ(bin2hex(work.hoo_target, 32), bin2hex(stratum_pool::target_for(easy).data(), 32));
        EXPECT_EQ(work.targetdiff, easy);

        // A ping is answered on the same connection.
        ASSERT_TRUE(pool.ping(31));
        EXPECT_TRUE(pump_until([&] { return pool.wait_line(R"({"id":31,"result":"pong","error":null})", 0).has_value(); }));

        // A share that meets the target is accepted; a forged hash is not.
        uint64_t nonce = work.hoo_start_nonce;
        std::array<uint8_t, 32> hash;
        for (;; nonce++) {
            hash = hoohash_of(work, nonce);
            if (meets(hash, work.hoo_target))
                break;
        }
        ASSERT_TRUE(stratum_send_line(session, submit_line(work, nonce, hash)));
        ASSERT_TRUE(pump_until([&] { return !answers.empty(); }));
        EXPECT_EQ(answers.back(), R"({"id":4,"result":true,"error":null})");
        std::array<uint8_t, 32> forged = hash;
        forged[0] ^= 1;
        ASSERT_TRUE(stratum_send_line(session, submit_line(work, nonce + 1, forged)));
        ASSERT_TRUE(pump_until([&] { return answers.size() >= 2; }));
        EXPECT_EQ(answers.back(), R"({"id":4,"result":false,"error":[20,"Invalid proof of work",null]})");
        ASSERT_TRUE(pool.wait_shares(2, 5000));
        auto shares = pool.shares();
        EXPECT_EQ(shares[0].verdict, share_verdict::accepted);
        EXPECT_EQ(shares[0].worker, "hoosat:qtestuser.rig1");
        EXPECT_EQ(shares[0].job_id, second.id);
        EXPECT_EQ(shares[1].verdict, share_verdict::bad_hash);
    }
};

} // namespace

TEST_F(PoolSessionTest, PlainTcp)
{
    ASSERT_TRUE(pool.start());
    run_session(pool.url());
    EXPECT_EQ(pool.received()[0], R"({"id": 1, "method": "mining.subscribe", "params": ["brindle/1.0.4"]})");
    EXPECT_EQ(pool.received()[1], R"({"id": 2, "method": "mining.authorize", "params": ["hoosat:qtestuser.rig1", "pass"]})");
}

struct PoolSessionTlsTest : PoolSessionTest, ::testing::WithParamInterface<int> {};

TEST_P(PoolSessionTlsTest, VerifiedTls)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    certs.trust_test_ca();
    local_resolver resolver;
    ASSERT_TRUE(resolver.start());

    stratum_pool_options o;
    o.tls = true;
    o.tls_max_version = GetParam();
    o.cert_file = certs.cert("localhost");
    o.key_file = certs.key("localhost");
    ASSERT_TRUE(pool.start(o));
    log_capture log;
    run_session(pool.url("localhost"));
    ASSERT_NE(session.tls_conn, nullptr);
    EXPECT_EQ(SSL_version(session.tls_conn), GetParam());
    EXPECT_TRUE(log.has("[User] Successfully established TLS connection to stratum server."));
    resolver.restore();

    // A certificate for another name is refused before any login.
    close_stratum_connection(session);
    pool.stop();
    stratum_pool wrong;
    o.cert_file = certs.cert("wrongname");
    o.key_file = certs.key("wrongname");
    ASSERT_TRUE(wrong.start(o));
    EXPECT_FALSE(open_stratum_connection(session, wrong.url("127.0.0.1")));
    EXPECT_EQ(wrong.logins(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, PoolSessionTlsTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

TEST_F(PoolSessionTest, ShareVerdicts)
{
    ASSERT_TRUE(pool.start());
    ASSERT_TRUE(login(pool.url()));
    ASSERT_TRUE(pool.wait_logins(1, 5000));
    std::optional<stratum_pool_job> job = pool.newest_job();
    ASSERT_TRUE(job);
    ASSERT_TRUE(pump_until([&] { return has_job(job->id); }));
    ASSERT_TRUE(job_to_work(session, work));

    // At difficulty 2^40 a random nonce almost surely misses the target.
    pool.set_difficulty(1099511627776.0);
    stratum_pool_job hard = pool.push_job();
    ASSERT_TRUE(pump_until([&] { return has_job(hard.id); }));
    ASSERT_TRUE(job_to_work(session, work));
    std::array<uint8_t, 32> hash = hoohash_of(work, 5);
    ASSERT_FALSE(meets(hash, work.hoo_target));
    const std::string low = submit_line(work, 5, hash);
    ASSERT_TRUE(stratum_send_line(session, low));
    ASSERT_TRUE(stratum_send_line(session, low));
    std::string unknown = low;
    unknown.replace(unknown.find(hard.id), hard.id.size(), "nosuchjob");
    ASSERT_TRUE(stratum_send_line(session, unknown));
    ASSERT_TRUE(stratum_send_line(session, R"({"id":9,"method":"mining.submit","params":["w","j","12"]})"));
    ASSERT_TRUE(pool.wait_shares(4, 5000));
    auto shares = pool.shares();
    EXPECT_EQ(shares[0].verdict, share_verdict::low_difficulty);
    EXPECT_EQ(shares[1].verdict, share_verdict::duplicate);
    EXPECT_EQ(shares[2].verdict, share_verdict::unknown_job);
    EXPECT_EQ(shares[3].verdict, share_verdict::malformed);
    ASSERT_TRUE(pump_until([&] { return answers.size() >= 4; }));
    EXPECT_EQ(answers[0], R"({"id":4,"result":false,"error":[23,"Low difficulty share",null]})");
    EXPECT_EQ(answers[3], R"({"id":9,"result":null,"error":[20,"Malformed submit",null]})");
}

TEST_F(PoolSessionTest, TwoSessionsSideBySideAndReconnection)
{
    ASSERT_TRUE(pool.start());
    stratum_session fee{"DevFee", true};
    ASSERT_TRUE(login(pool.url()));
    fee.pool_url = pool.url();
    ASSERT_TRUE(open_stratum_connection(fee, fee.pool_url));
    ASSERT_TRUE(stratum_subscribe(fee, "addr.DevFee"));
    ASSERT_TRUE(send_authorize(fee, "addr.DevFee", "x"));
    ASSERT_TRUE(pool.wait_logins(2, 5000));
    EXPECT_EQ(pool.connected(), 2);

    // A job pushed reaches both sessions.
    stratum_pool_job job = pool.push_job();
    ASSERT_TRUE(pump_until([&] { return has_job(job.id); }));
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (job.id != fee.hoo_job_id && clock_type::now() < deadline)
        if (stratum_wait_data(fee, 100))
            if (auto line = stratum_recv_line(fee))
                dispatch_stratum_method(fee, *line);
    EXPECT_EQ(job.id, fee.hoo_job_id);

    // The pool closes the connections: the next read fails and a new login works.
    pool.close_connections();
    log_capture log;
    EXPECT_FALSE(pump_until([] { return false; }, 3000));
    EXPECT_TRUE(log.has("stratum_recv_line failed"));
    ASSERT_TRUE(login(pool.url()));
    EXPECT_TRUE(pool.wait_logins(3, 5000));
    close_stratum_connection(fee);
}
