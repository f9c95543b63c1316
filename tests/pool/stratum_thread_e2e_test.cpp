// The real program mining the loopback fixture pool: logins of the user's
// and the developer-fee session, jobs, shares judged by the pool with the
// project's HooHash, rejected and error answers, job changes, a closed and a
// silent pool, exhausted retries and the status of giving up, the
// developer-fee switch, the start-up failures of the fee session, and pool
// hosts named by the hosts file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <jansson.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/exit.h"
#include "support/api_client.h"
#include "support/line_server.h"
#include "support/fake_dns_server.h"
#include "support/private_mounts.h"
#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using namespace std::chrono_literals;

// A pool writing to a session the program has just closed must not end the test.
const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

const std::string user_name = "hoosat:qtestuser.rig1";
const std::string fee_name = "hoosat:qtestuser.DevFee";
const std::string user_password = "secret-pw";

// About one share in 2^22 / 2^32 = 1024 hashes: dozens a second on two
// threads, still a few a second in a sanitizer build.
constexpr double easy = 1.0 / (1 << 22);
// Nothing is ever found.
constexpr double impossible = 1e12;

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

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

std::string number_text(double d)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", d);
    return text;
}

// A loopback port where nothing listens, and that no other socket may take
// while this program runs: a pool may come up there later.
int closed_port() { return free_loopback_port(); }

struct miner_run {
    temp_dir home;
    std::unique_ptr<spawned_process> proc;
    std::string password = user_password; // -p, none when empty

    void start(const std::string &url, std::vector<std::string> extra = {}, std::vector<std::string> env = {})
    {
        std::vector<std::string> args = {"-o", url, "-u", user_name, "-t", "2", "--retry-pause", "1"};
        if (!password.empty())
            args.insert(args.end(), {"-p", password});
        args.insert(args.end(), extra.begin(), extra.end());
        env.push_back("HOME=" + home.path);
        proc = std::make_unique<spawned_process>(args, env);
    }
    bool wait(const std::string &text, std::chrono::milliseconds timeout = 30s)
    {
        return proc->wait_for(text, timeout);
    }
    std::string out() const { return proc->plain_out(); }
    // SIGINT, then the orderly exit: status 0.
    int interrupt()
    {
        proc->send(SIGINT);
        return proc->wait_exit(20s);
    }
};

std::vector<stratum_pool_share> shares_of(stratum_pool &pool, const std::string &worker)
{
    std::vector<stratum_pool_share> out;
    for (const stratum_pool_share &s : pool.shares())
        if (s.worker == worker)
            out.push_back(s);
    return out;
}

std::size_t accepted_of(stratum_pool &pool, const std::string &worker)
{
    std::size_t n = 0;
    for (const stratum_pool_share &s : shares_of(pool, worker))
        n += s.verdict == share_verdict::accepted;
    return n;
}

// Every share the program sent was computed right: no bad hash, none below
// the difficulty, none malformed, none twice.
void expect_only_good_shares(stratum_pool &pool)
{
    for (const stratum_pool_share &s : pool.shares()) {
        EXPECT_NE(s.verdict, share_verdict::bad_hash) << s.job_id << " " << s.nonce;
        EXPECT_NE(s.verdict, share_verdict::low_difficulty) << s.job_id << " " << s.nonce;
        EXPECT_NE(s.verdict, share_verdict::malformed) << s.job_id << " " << s.nonce;
        if (s.verdict == share_verdict::duplicate) {
            std::string first;
            std::size_t index = 0;
            for (const stratum_pool_share &o : pool.shares()) {
                index++;
                if (o.job_id == s.job_id && o.nonce == s.nonce) {
                    first += " #" + std::to_string(index) + " client " + std::to_string(o.client) + " " + o.worker;
                }
            }
            ADD_FAILURE() << "duplicate " << s.job_id << " " << s.nonce << ":" << first;
        }
    }
}

// The user's login, the fee session's login, and the password of each.
// Name and password of every mining.authorize the pool received, in order.
std::vector<std::pair<std::string, std::string>> logins_of(stratum_pool &pool)
{
    std::vector<std::pair<std::string, std::string>> logins;
    for (const std::string &line : pool.received()) {
        json_t *request = json_loads(line.c_str(), 0, nullptr);
        const char *method = json_string_value(json_object_get(request, "method"));
        if (method && std::string(method) == "mining.authorize") {
            json_t *params = json_object_get(request, "params");
            logins.emplace_back(json_string_value(json_array_get(params, 0)) ?: "",
                                json_string_value(json_array_get(params, 1)) ?: "");
        }
        json_decref(request);
    }
    return logins;
}

void expect_logins(stratum_pool &pool)
{
    bool user_login = false, fee_login = false;
    for (const auto &[name, password] : logins_of(pool)) {
        if (name == user_name) {
            user_login = true;
            EXPECT_EQ(password, user_password);
        } else if (name == fee_name) {
            fee_login = true;
            EXPECT_EQ(password, "x") << "the fee session never uses the user's password";
        } else {
            ADD_FAILURE() << "login under another name: " << name;
        }
    }
    EXPECT_TRUE(user_login);
    EXPECT_TRUE(fee_login);
}

// A pool with sessions for the user and the fee, mined until the fee switch
// has gone both ways.
void mine_through_fee_switch(stratum_pool &pool, miner_run &run)
{
    ASSERT_TRUE(run.wait("DevFee Stratum all good!")) << run.out();
    ASSERT_TRUE(run.wait("Starting Stratum on " + pool.url())) << run.out();
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(run.wait("Switching to DEVFEE mining. (0.0000% devfee so far)", 120s)) << run.out();
    ASSERT_TRUE(run.wait("DEVFEE mining ends", 120s)) << run.out();
    ASSERT_TRUE(wait_until(30s, [&] { return accepted_of(pool, fee_name) >= 1; }));

    // Fee shares came on the fee session's own connection, user shares on
    // the user's: never one on the other's. One snapshot of the shares, as
    // the program goes on sending them meanwhile.
    const std::vector<stratum_pool_share> all = pool.shares();
    std::vector<stratum_pool_share> user, fee;
    for (const stratum_pool_share &s : all) {
        if (s.worker == user_name)
            user.push_back(s);
        else if (s.worker == fee_name)
            fee.push_back(s);
        else
            ADD_FAILURE() << "a share under " << s.worker;
    }
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(fee.empty());
    for (const stratum_pool_share &f : fee)
        for (const stratum_pool_share &u : user)
            ASSERT_NE(f.client, u.client);
    EXPECT_GE(accepted_of(pool, user_name), 50u);
    expect_logins(pool);
    expect_only_good_shares(pool);
    // The switch waited for 50 counted user answers.
    std::string out = run.out();
    std::size_t switch_at = out.find("Switching to DEVFEE mining.");
    EXPECT_GE(count_of(out.substr(0, switch_at), "accepted: "), 50u);
}

// Logins the pool answered for `worker`.
std::size_t logins_of(stratum_pool &pool, const std::string &worker)
{
    std::size_t n = 0;
    for (const std::string &line : pool.received())
        n += line.find("mining.authorize") != std::string::npos &&
             line.find("\"" + worker + "\"") != std::string::npos;
    return n;
}

// The three counts of the last share line: the user's accepted shares, the
// rejected ones and the fee shares.
struct share_line_counts {
    bool found = false;
    unsigned long user = 0, rejected = 0, fee = 0;
};

share_line_counts last_share_line(const std::string &out)
{
    share_line_counts c;
    std::size_t fee_at = out.rfind(" DevFee]");
    std::size_t at = fee_at == std::string::npos ? std::string::npos : out.rfind(": [", fee_at);
    if (at != std::string::npos)
        c.found = std::sscanf(out.c_str() + at, ": [%lu]:[%lu]:[%lu DevFee]", &c.user, &c.rejected, &c.fee) == 3;
    return c;
}

} // namespace

TEST(StratumEndToEnd, MinesThePoolAndPaysTheFeeOnItsOwnSession)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url());
    mine_through_fee_switch(pool, run);
    std::string out = run.out();
    EXPECT_NE(out.find("Custom DNS: 127.0.0.1 resolved to 127.0.0.1"), std::string::npos);
    EXPECT_NE(out.find("Starting DevFee Stratum on " + pool.url()), std::string::npos);
    // The fee session on the user's pool tries as long as the user's session would.
    EXPECT_NE(out.find("Trying to connect to DevFee stratum ... (attempt 1)"), std::string::npos);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// Fee shares answered with errors, or not answered at all: each fee period
// ends after its share and the user's session gets the miners back. The
// share line's first count stays the user's accepted answers: no fee share,
// refused or unanswered, is taken off it.
TEST(StratumEndToEnd, FeePeriodEndsWhateverTheFeeSharesAreAnswered)
{
    for (share_answering how : {share_answering::job_not_found, share_answering::none}) {
        SCOPED_TRACE(how == share_answering::none ? "no answer" : "Job not found");
        stratum_pool pool;
        stratum_pool_options options;
        options.difficulty = easy;
        options.answers_by_worker[fee_name] = how;
        ASSERT_TRUE(pool.start(options));
        miner_run run;
        run.start(pool.url());
        ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
        ASSERT_TRUE(run.wait("Switching to DEVFEE mining. (0.0000% devfee so far)", 120s)) << run.out();
        ASSERT_TRUE(run.wait("DEVFEE mining ends", 30s)) << run.out();
        const std::size_t user_shares = accepted_of(pool, user_name);
        EXPECT_TRUE(wait_until(30s, [&] { return accepted_of(pool, user_name) >= user_shares + 20; })) << run.out();
        EXPECT_FALSE(shares_of(pool, fee_name).empty());
        EXPECT_EQ(run.interrupt(), 0) << run.out();
        expect_only_good_shares(pool);

        const std::string out = run.out();
        const share_line_counts last = last_share_line(out);
        ASSERT_TRUE(last.found) << out;
        EXPECT_GE(last.fee, 1u);
        EXPECT_EQ(last.user, count_of(out, "accepted: [") + count_of(out, "yay!!!: [")) << out;
        EXPECT_LE(last.user, accepted_of(pool, user_name));
        EXPECT_GE(last.user, user_shares + 20);
    }
}

// A fee login given a difficulty out of reach sends no fee share: the fee
// period ends on time and the user's session is mined again.
TEST(StratumEndToEnd, FeePeriodWithoutAFeeShareEndsOnTime)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy;
    options.difficulty_by_worker[fee_name] = impossible;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url());
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(run.wait("Switching to DEVFEE mining. (0.0000% devfee so far)", 120s)) << run.out();
    const std::size_t user_shares = accepted_of(pool, user_name);
    ASSERT_TRUE(run.wait("DEVFEE mining ends.... (0.0000% devfee)", 45s)) << run.out();
    EXPECT_TRUE(wait_until(30s, [&] { return accepted_of(pool, user_name) >= user_shares + 20; })) << run.out();
    // The next period waits until the user has mined its share of the time.
    EXPECT_EQ(count_of(run.out(), "Switching to DEVFEE mining."), 1u) << run.out();
    EXPECT_TRUE(shares_of(pool, fee_name).empty());
    EXPECT_EQ(run.interrupt(), 0) << run.out();
    expect_only_good_shares(pool);
}

// A fee pool that never gives a reachable share and lets the fee session go
// in the middle of a period: it drops the connection, asks for a
// reconnection, or falls silent until the session times out, and takes the
// next login at once. The period ends there and counts as one that ran out of
// time: the next waits until the user has mined its share of the time (over
// a minute here), not merely until the fee session is back.
TEST(StratumEndToEnd, FeeSessionLostInAPeriodBarsTheNextLikeItsTimeBound)
{
    enum class letting_go { drop, reconnect, silence };
    const std::string keep_alive = R"({"id":null,"method":"mining.set_difficulty","params":[)" + number_text(impossible) + "]}";
    for (letting_go how : {letting_go::drop, letting_go::reconnect, letting_go::silence}) {
        SCOPED_TRACE(how == letting_go::drop ? "drop" : how == letting_go::reconnect ? "client.reconnect" : "silence");
        stratum_pool pool;
        stratum_pool_options options;
        options.difficulty = easy;
        options.difficulty_by_worker[fee_name] = impossible;
        ASSERT_TRUE(pool.start(options));
        miner_run run;
        if (how == letting_go::silence)
            run.start(pool.url(), {"--timeout", "2"});
        else
            run.start(pool.url());
        ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
        // Until the switch the silent pool still speaks to the fee session
        // now and then, so that its silence, and the time-out, start with the
        // period.
        auto last_word = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until(120s, [&] {
            if (how == letting_go::silence && std::chrono::steady_clock::now() - last_word > 300ms) {
                pool.send_line_to_worker(fee_name, keep_alive);
                last_word = std::chrono::steady_clock::now();
            }
            return run.out().find("Switching to DEVFEE mining. (0.0000% devfee so far)") != std::string::npos;
        })) << run.out();
        const std::size_t fee_logins = logins_of(pool, fee_name);
        if (how == letting_go::drop) {
            std::this_thread::sleep_for(1s);
            ASSERT_TRUE(pool.drop_worker(fee_name));
        } else if (how == letting_go::reconnect) {
            std::this_thread::sleep_for(1s);
            ASSERT_TRUE(pool.send_line_to_worker(fee_name, R"({"id":null,"method":"client.reconnect","params":["127.0.0.1",)" +
                                                               std::to_string(pool.port()) + ",0]}"));
        }
        ASSERT_TRUE(run.wait("DEVFEE mining ends.... (0.0000% devfee)", 30s)) << run.out();
        // The fee session is back and the user mines on; no new period yet.
        ASSERT_TRUE(wait_until(30s, [&] { return logins_of(pool, fee_name) > fee_logins; })) << run.out();
        const std::size_t user_shares = accepted_of(pool, user_name);
        EXPECT_TRUE(wait_until(30s, [&] { return accepted_of(pool, user_name) >= user_shares + 40; })) << run.out();
        const std::string out = run.out();
        EXPECT_EQ(count_of(out, "Switching to DEVFEE mining."), 1u) << out;
        if (how == letting_go::silence)
            EXPECT_NE(out.find("DevFee Stratum connection timeout"), std::string::npos) << out;
        else if (how == letting_go::reconnect)
            EXPECT_NE(out.find("Server requested reconnection to"), std::string::npos) << out;
        else
            EXPECT_NE(out.find("DevFee Stratum connection interrupted"), std::string::npos) << out;
        EXPECT_TRUE(shares_of(pool, fee_name).empty());
        EXPECT_EQ(run.interrupt(), 0) << run.out();
        expect_only_good_shares(pool);
    }
}

TEST(StratumEndToEnd, MinesATlsPool)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    stratum_pool pool;
    stratum_pool_options options;
    options.tls = true;
    options.cert_file = certs.cert("ip");
    options.key_file = certs.key("ip");
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url(), {}, certs.trust_env(certs.cert("ca"), ""));
    mine_through_fee_switch(pool, run);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// A pool named by its IPv6 address: both sessions reach it over TLS with its
// certificate verified against that address, and the lines that name the
// host show the address itself.
TEST(StratumEndToEnd, MinesATlsPoolByItsIpv6Address)
{
    test_certs certs;
    ASSERT_TRUE(certs.ready);
    stratum_pool pool;
    stratum_pool_options options;
    options.tls = true;
    options.ipv6 = true;
    options.cert_file = certs.cert("ip6");
    options.key_file = certs.key("ip6");
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url("[::1]"), {}, certs.trust_env(certs.cert("ca"), ""));
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(pool.wait_shares(1, 60000)) << run.out();
    const std::string out = run.out();
    EXPECT_NE(out.find("Custom DNS: ::1 resolved to ::1"), std::string::npos) << out;
    EXPECT_EQ(out.find("lookup failed"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "Successfully established TLS connection"), 2u) << out;
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

TEST(StratumEndToEnd, RejectedSharesShowTheirReasonInBothAnswerForms)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = impossible; // the pool's own judgement
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url());
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    // The miners are told a far easier difficulty than the pool judges by.
    ASSERT_TRUE(pool.send_line(R"({"id":null,"method":"mining.set_difficulty","params":[)" + number_text(easy) + "]}"));
    pool.push_job();
    ASSERT_TRUE(run.wait("reject reason: Low difficulty share")) << run.out();
    ASSERT_TRUE(run.wait("rejected: ")) << run.out();

    // The error form (no result, an error with its text), as the answer to
    // shares the miner sent.
    pool.forget_jobs();
    ASSERT_TRUE(run.wait("reject reason: Job not found")) << run.out();
    // Garbage and an answer to nobody's question leave the session working.
    ASSERT_TRUE(pool.send_line("this is not json"));
    ASSERT_TRUE(pool.send_line(R"({"id":77777,"result":true,"error":null})"));
    std::size_t before = pool.shares().size();
    ASSERT_TRUE(wait_until(30s, [&] { return pool.shares().size() > before + 3; }));
    EXPECT_EQ(pool.logins(), 2);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

TEST(StratumEndToEnd, JobChangesDropStaleSharesAndMineTheNewestJob)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy / 4;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url());
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(wait_until(60s, [&] { return accepted_of(pool, user_name) >= 3; })) << run.out();

    // Quick job changes while shares are on their way: a share of a job that
    // is no longer current is dropped with its line, never sent.
    std::string last_id;
    for (int i = 0; i < 40 && run.out().find("Not submitting stale share") == std::string::npos; i++) {
        last_id = pool.push_job().id;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(run.wait("Not submitting stale share: job ", 10s)) << run.out();
    last_id = pool.push_job().id;
    ASSERT_TRUE(wait_until(60s, [&] {
        for (const stratum_pool_share &s : pool.shares())
            if (s.job_id == last_id && s.verdict == share_verdict::accepted)
                return true;
        return false;
    })) << run.out();
    expect_only_good_shares(pool);
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// A pool that changes a job's header under the same id: the new header is
// new work, mined at once, and its shares are good.
TEST(StratumEndToEnd, HeaderChangedUnderTheSameIdIsMined)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url());
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(wait_until(60s, [&] { return accepted_of(pool, user_name) >= 2; })) << run.out();

    std::optional<stratum_pool_job> job = pool.newest_job();
    ASSERT_TRUE(job);
    job->words[0] ^= 0x5a5a5a5a5a5a5a5aull;
    job->timestamp += 1000;
    ASSERT_TRUE(pool.push_job(*job));
    const std::size_t before = pool.shares().size();
    auto accepted_since = [&] {
        std::size_t n = 0, index = 0;
        for (const stratum_pool_share &s : pool.shares())
            n += index++ >= before && s.job_id == job->id && s.worker == user_name &&
                 s.verdict == share_verdict::accepted;
        return n;
    };
    ASSERT_TRUE(wait_until(60s, [&] { return accepted_since() >= 3; })) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

TEST(StratumEndToEnd, ClosedPoolIsReconnectedAndMiningGoesOn)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url());
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(wait_until(60s, [&] { return accepted_of(pool, user_name) >= 2; })) << run.out();

    pool.close_connections();
    ASSERT_TRUE(run.wait("Stratum connection interrupted")) << run.out();
    ASSERT_TRUE(pool.wait_logins(4, 30000)) << run.out();
    // Both sessions logged in again, each under its own name.
    std::size_t user_logins = 0, fee_logins = 0;
    for (const std::string &line : pool.received()) {
        if (line.find("mining.authorize") == std::string::npos)
            continue;
        user_logins += line.find("\"" + user_name + "\"") != std::string::npos;
        fee_logins += line.find("\"" + fee_name + "\"") != std::string::npos;
    }
    EXPECT_EQ(user_logins, 2u);
    EXPECT_EQ(fee_logins, 2u);
    std::size_t before = accepted_of(pool, user_name);
    ASSERT_TRUE(wait_until(60s, [&] { return accepted_of(pool, user_name) >= before + 2; })) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// The API's seturl: the user's session moves to the new pool (the fee
// session stays where it is); the same URL again only resets the connection.
TEST(StratumEndToEnd, UrlChangeMovesTheUserSession)
{
    stratum_pool first, second;
    stratum_pool_options options;
    options.difficulty = impossible;
    ASSERT_TRUE(first.start(options));
    ASSERT_TRUE(second.start(options));
    int api_port = free_loopback_port();
    ASSERT_GT(api_port, 0);
    miner_run run;
    run.start(first.url(), {"--api-remote", "--api-bind", "127.0.0.1:" + std::to_string(api_port)});
    ASSERT_TRUE(first.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(wait_until(30s, [&] { return api_exchange(api_port, "seturl|" + second.url() + "|").connected; }));
    ASSERT_TRUE(run.wait("Connection changed to 127.0.0.1:" + std::to_string(second.port()))) << run.out();
    ASSERT_TRUE(second.wait_logins(1, 30000)) << run.out();
    EXPECT_TRUE(second.wait_line("\"" + user_name + "\"", 5000).has_value());
    EXPECT_EQ(first.logins(), 2);

    ASSERT_TRUE(api_exchange(api_port, "seturl|" + second.url() + "|").connected);
    ASSERT_TRUE(run.wait("Stratum connection reset")) << run.out();
    ASSERT_TRUE(second.wait_logins(2, 30000)) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// In a URL the user gives, the last '@' ends the credentials, with -o and
// with seturl alike: a password may hold '/', the pool after that '@' gets
// the login with it, and the password reaches neither the log nor any other
// host.
TEST(StratumEndToEnd, TheLastAtSignEndsTheCredentials)
{
    stratum_pool pool, elsewhere;
    stratum_pool_options options;
    options.difficulty = impossible;
    ASSERT_TRUE(pool.start(options));
    ASSERT_TRUE(elsewhere.start(options));
    const std::string pool_host = "127.0.0.1:" + std::to_string(pool.port());
    const std::string elsewhere_host = "127.0.0.1:" + std::to_string(elsewhere.port());
    int api_port = free_loopback_port();
    ASSERT_GT(api_port, 0);

    miner_run run;
    run.password.clear(); // the URL's own
    run.start("stratum+tcp://w:pa/ss@" + pool_host,
              {"--api-remote", "--api-bind", "127.0.0.1:" + std::to_string(api_port)});
    ASSERT_TRUE(run.wait("Starting Stratum on stratum+tcp://" + pool_host + "\n")) << run.out();
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();

    api_exchange_result r;
    ASSERT_TRUE(wait_until(30s, [&] {
        return (r = api_exchange(api_port, "seturl|stratum+tcp://w:1234/pw@" + elsewhere_host + "|")).connected;
    }));
    EXPECT_EQ(r.bytes, std::string("ok|\0", 4));
    ASSERT_TRUE(run.wait("Connection changed to " + elsewhere_host)) << run.out();
    ASSERT_TRUE(wait_until(30s, [&] {
        for (const auto &login : logins_of(elsewhere))
            if (login.first == "w")
                return true;
        return false;
    })) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();

    const std::pair<std::string, std::string> first{user_name, "pa/ss"}, second{"w", "1234/pw"};
    const auto at_pool = logins_of(pool), at_elsewhere = logins_of(elsewhere);
    EXPECT_NE(std::find(at_pool.begin(), at_pool.end(), first), at_pool.end());
    EXPECT_NE(std::find(at_elsewhere.begin(), at_elsewhere.end(), second), at_elsewhere.end());
    EXPECT_EQ(std::find(at_pool.begin(), at_pool.end(), second), at_pool.end());
    for (const char *password : {"pa/ss", "1234/pw"}) {
        EXPECT_EQ(run.out().find(password), std::string::npos) << password;
        EXPECT_EQ(run.proc->err().find(password), std::string::npos) << password;
    }
}

// A new URL takes effect at the next connection attempt, also while the
// session waits out its retry pause on a URL that cannot be reached.
TEST(StratumEndToEnd, UrlChangeEndsTheRetriesOnTheOldUrl)
{
    stratum_pool first, second;
    stratum_pool_options options;
    options.difficulty = impossible;
    ASSERT_TRUE(first.start(options));
    ASSERT_TRUE(second.start(options));
    int unreachable = closed_port();
    ASSERT_GT(unreachable, 0);
    int api_port = free_loopback_port();
    ASSERT_GT(api_port, 0);
    miner_run run;
    run.start(first.url(), {"--api-remote", "--api-bind", "127.0.0.1:" + std::to_string(api_port), "--retry-pause",
                            "600"});
    ASSERT_TRUE(first.wait_logins(2, 30000)) << run.out();
    const std::string to_unreachable = "seturl|stratum+tcp://127.0.0.1:" + std::to_string(unreachable) + "|";
    api_exchange_result r;
    ASSERT_TRUE(wait_until(30s, [&] { return (r = api_exchange(api_port, to_unreachable)).connected; }));
    EXPECT_EQ(r.bytes, std::string("ok|\0", 4));
    ASSERT_TRUE(run.wait("...retry after 600 seconds")) << run.out();

    r = api_exchange(api_port, "seturl|" + second.url() + "|");
    EXPECT_EQ(r.bytes, std::string("ok|\0", 4));
    ASSERT_TRUE(run.wait("Connection changed to 127.0.0.1:" + std::to_string(second.port()))) << run.out();
    ASSERT_TRUE(second.wait_logins(1, 30000)) << run.out();
    EXPECT_TRUE(second.wait_line("\"" + user_name + "\"", 5000).has_value());
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

TEST(StratumEndToEnd, SilentPoolTimesOutAndIsReconnected)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = impossible;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url(), {"--timeout", "2"});
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    // "] " keeps the fee session's line, which holds the same words, apart.
    ASSERT_TRUE(run.wait("] Stratum connection timeout", 20s)) << run.out();
    ASSERT_TRUE(run.wait("DevFee Stratum connection timeout", 20s)) << run.out();
    // The interruption line follows the time-out line; it may still be on its way.
    EXPECT_TRUE(wait_until(20s, [&] {
        std::string out = run.out();
        std::size_t timeout_at = out.find("] Stratum connection timeout");
        return timeout_at != std::string::npos &&
               out.find("Stratum connection interrupted", timeout_at) != std::string::npos;
    })) << run.out();
    ASSERT_TRUE(pool.wait_logins(4, 30000)) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// `retries` N allows N + 1 attempts in a row; then the work I/O thread is
// stopped and the program ends with the status of giving up. The fee session
// on the same pool follows the same retries, so either session may be the
// one that gives up first; the one that does has paused exactly N times.
TEST(StratumEndToEnd, UsedUpRetriesEndTheProgramWithTheGiveUpStatus)
{
    for (int retries : {0, 2}) {
        SCOPED_TRACE(retries);
        int port = closed_port();
        ASSERT_GT(port, 0);
        miner_run run;
        run.start("stratum+tcp://127.0.0.1:" + std::to_string(port), {"--retries", std::to_string(retries)});
        EXPECT_EQ(run.proc->wait_exit(30s), POOL_GAVE_UP_STATUS) << run.out();
        std::string out = run.out();
        std::size_t end = out.find("...terminating workio thread");
        ASSERT_NE(end, std::string::npos) << out;
        EXPECT_NE(out.find("workio thread dead, exiting.", end), std::string::npos) << out;
        std::size_t line_start = out.rfind('\n', end);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        const bool fee_ended = out.substr(line_start, end - line_start).find("DevFee") != std::string::npos;
        std::string before_end = out.substr(0, end);
        if (fee_ended) {
            EXPECT_EQ(count_of(before_end, "retrying in 1 seconds"), std::size_t(retries)) << out;
        } else {
            EXPECT_EQ(count_of(before_end, "...retry after 1 seconds"), std::size_t(retries)) << out;
        }
    }
}

// Without a built-in fee pool the fee session mines the user's own pool, and
// its start-up follows the user's retries: an unreachable pool ends the
// program by them, with the status of giving up, never by the five attempts
// (and status 20) that a built-in fee pool gets.
TEST(StratumEndToEnd, UnreachablePoolAtStartEndsTheProgramByTheUsersRetries)
{
    int port = closed_port();
    ASSERT_GT(port, 0);
    miner_run run;
    run.start("stratum+tcp://127.0.0.1:" + std::to_string(port), {"--retries", "6"});
    EXPECT_EQ(run.proc->wait_exit(60s), POOL_GAVE_UP_STATUS) << run.out();
    std::string out = run.out();
    // Whichever session used up its retries first stopped the work I/O thread.
    std::size_t end = out.find("terminating workio thread");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_NE(out.find("workio thread dead, exiting.", end), std::string::npos) << out;
    EXPECT_EQ(out.find("DevFee stratum connection required"), std::string::npos) << out;
    EXPECT_EQ(out.find("DevFee Stratum all good!"), std::string::npos) << out;
}

// A pool that refuses one login name and takes every other: the sessions of
// the program on it differ only in their names.
struct refusing_pool {
    line_server server;

    bool start(const std::string &refused)
    {
        line_server_options options;
        options.max_clients = 4;
        server.on_client_line([refused](line_server &s, int client, const std::string &line) {
            json_t *request = json_loads(line.c_str(), 0, nullptr);
            const char *method = json_string_value(json_object_get(request, "method"));
            const char *name = json_string_value(json_array_get(json_object_get(request, "params"), 0));
            if (method && std::string(method) == "mining.subscribe")
                s.send_line_to(client, R"({"id":1,"result":[true,"EthereumStratum/1.0.0"],"error":null})");
            else if (method && std::string(method) == "mining.authorize")
                s.send_line_to(client, name && refused == name
                                           ? R"({"id":2,"result":false,"error":[24,"Unauthorized worker",null]})"
                                           : R"({"id":2,"result":true,"error":null})");
            json_decref(request);
        });
        return server.start(options);
    }
    std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(server.port()); }
};

// Giving up on a pool is a failure, never a success: whichever session (the
// user's or the fee's, Stratum or HTTP) used up the user's retries, the
// program says so as before and ends with a status of its own.
TEST(StratumEndToEnd, GivingUpOnAPoolEndsWithItsOwnStatus)
{
    struct row {
        const char *way;
        const char *refused;  // login name the Stratum pool refuses; null: no pool listens
        const char *scheme;   // of the URL when no pool listens
        const char *last_line; // said when giving up, before "workio thread dead, exiting."
    } rows[] = {
        {"Stratum pool unreachable", nullptr, "stratum+tcp", "...terminating workio thread"},
        {"HTTP pool unreachable", nullptr, "http", "json_rpc_call failed, terminating workio thread"},
        {"user session refused", "hoosat:qtestuser.rig1", nullptr, "] ...terminating workio thread"},
        {"fee session refused", "hoosat:qtestuser.DevFee", nullptr,
         "Could not connect to DevFee stratum at startup ...terminating workio thread"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.way);
        refusing_pool pool;
        std::string url;
        if (r.refused) {
            ASSERT_TRUE(pool.start(r.refused));
            url = pool.url();
        } else {
            int port = closed_port();
            ASSERT_GT(port, 0);
            url = std::string(r.scheme) + "://127.0.0.1:" + std::to_string(port);
        }
        miner_run run;
        run.start(url, {"--retries", "1", "--api-bind", "0"});
        EXPECT_EQ(run.proc->wait_exit(30s), POOL_GAVE_UP_STATUS) << run.out();
        std::string out = run.out();
        std::size_t end = out.find(r.last_line);
        ASSERT_NE(end, std::string::npos) << out;
        EXPECT_NE(out.find("workio thread dead, exiting.", end), std::string::npos) << out;
        if (r.refused) {
            EXPECT_NE(out.find("Stratum authentication failed"), std::string::npos) << out;
        }
    }
}

// With the default `retries` (-1) the pool may come up long after the start:
// both sessions then log in and the program mines on.
TEST(StratumEndToEnd, PoolThatComesUpLateIsJoinedByBothSessions)
{
    int port = closed_port();
    ASSERT_GT(port, 0);
    miner_run run;
    run.start("stratum+tcp://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(run.wait("Trying to connect to DevFee stratum ... (attempt 7)", 60s)) << run.out();
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = impossible;
    options.port = uint16_t(port);
    ASSERT_TRUE(pool.start(options));
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    EXPECT_TRUE(run.wait("DevFee Stratum all good!")) << run.out();
    expect_logins(pool);
    EXPECT_EQ(run.out().find("DevFee stratum connection required"), std::string::npos) << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}

// The program asks the name servers of /etc/resolv.conf, then a public
// fallback: only inside the test namespace (loopback alone, resolv.conf
// naming 127.0.0.1) can a fake server on port 53 answer without any query
// leaving the machine.
bool only_loopback()
{
    // /proc/net/dev lists the interfaces of this process's own namespace.
    FILE *f = std::fopen("/proc/net/dev", "r");
    if (!f)
        return false;
    char line[512];
    bool only_lo = true;
    int row = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (++row <= 2)
            continue; // headings
        std::string name(line, strcspn(line, ":"));
        name.erase(0, name.find_first_not_of(' '));
        if (name != "lo")
            only_lo = false;
    }
    std::fclose(f);
    return only_lo;
}

// Tests of this program that need port 53 run side by side: wait for it.
bool start_on_port_53(fake_dns_server &dns)
{
    return wait_until(60s, [&] { return dns.start("127.0.0.1", 53); });
}

std::vector<fake_dns_reply> no_such_name(const fake_dns_query &q) { return {{dns_make_answer(q, {}, 3)}}; }

bool was_asked(fake_dns_server &dns, const std::string &name)
{
    for (const fake_dns_query &q : dns.queries())
        if (q.name == name)
            return true;
    return false;
}

// A pool host that nobody can resolve is a failed connection attempt like any
// other: the fee session's start-up retries it under the user's `retries`,
// with the user's pauses, and never ends the program at once.
TEST(StratumEndToEnd, FeeHostThatDoesNotResolveIsRetriedByTheUsersRetries)
{
    if (!only_loopback())
        GTEST_SKIP() << "needs the private network namespace of scripts/test";
    fake_dns_server dns;
    if (!start_on_port_53(dns))
        GTEST_SKIP() << "port 53 is not free in this namespace";
    dns.set_script(no_such_name);
    const int retries = 2;
    miner_run run;
    run.start("stratum+tcp://pool.invalid:3333", {"--retries", std::to_string(retries)});
    const int status = run.proc->wait_exit(60s);
    std::string out = run.out();
    EXPECT_NE(status, -1) << out;
    EXPECT_NE(status, 27) << out;
    EXPECT_NE(out.find("Internal DNS lookup failed for pool.invalid"), std::string::npos) << out;
    EXPECT_NE(out.find("Trying to connect to DevFee stratum ... (attempt 1/3)"), std::string::npos) << out;
    // Whichever session used up its retries first stopped the work I/O
    // thread, after pausing between its attempts.
    std::size_t end = out.find("...terminating workio thread");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_NE(out.find("workio thread dead, exiting.", end), std::string::npos) << out;
    std::size_t line_start = out.rfind('\n', end);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    const bool fee_ended = out.substr(line_start, end - line_start).find("DevFee") != std::string::npos;
    std::string before_end = out.substr(0, end);
    if (fee_ended)
        EXPECT_EQ(count_of(before_end, "retrying in 1 seconds"), std::size_t(retries)) << out;
    else
        EXPECT_EQ(count_of(before_end, "...retry after 1 seconds"), std::size_t(retries)) << out;
    EXPECT_TRUE(was_asked(dns, "pool.invalid")) << dns.queries().size();
}

// Names the system resolves without a name server (those of its hosts file,
// and localhost) lead both sessions to the pool the system names, whatever a
// name server says of them, and are never asked of one. The hosts file is
// bound over /etc/hosts in this test's own mount namespace.
TEST(StratumEndToEnd, HostsFileNamesAndLocalhostReachThePool)
{
    if (!only_loopback())
        GTEST_SKIP() << "needs the private network namespace of scripts/test";
    private_mounts mounts;
    ASSERT_TRUE(mounts.ready()) << mounts.error;
    fake_dns_server dns;
    if (!start_on_port_53(dns))
        GTEST_SKIP() << "port 53 is not free in this namespace";
    struct {
        const char *label;
        const char *hosts;
        const char *host;
        const char *dns_address; // nullptr: the name server knows no such name
    } cases[] = {
        {"only in the hosts file", "127.0.0.1 localhost\n127.0.0.1 pool.hosts.test\n", "pool.hosts.test", nullptr},
        {"localhost, which the hosts file lacks", "127.0.0.1 other.test\n", "localhost", nullptr},
        // With no route to it, a connection there fails at once.
        {"the name server names another address", "127.0.0.1 localhost\n127.0.0.1 pool.split.test\n",
         "pool.split.test", "10.255.255.1"},
    };
    temp_dir files;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string hosts = files.write("hosts" + std::to_string(n++), c.hosts);
        ASSERT_FALSE(hosts.empty());
        chmod(hosts.c_str(), 0644);
        ASSERT_TRUE(mounts.bind(hosts, "/etc/hosts")) << mounts.error;
        const char *address = c.dns_address;
        dns.set_script([address](const fake_dns_query &q) {
            return address ? std::vector<fake_dns_reply>{{dns_a_answer(q, address)}} : no_such_name(q);
        });

        stratum_pool pool;
        stratum_pool_options options;
        options.difficulty = easy;
        ASSERT_TRUE(pool.start(options));
        miner_run run;
        // One attempt each: a session sent elsewhere gives up at once.
        run.start(pool.url(c.host), {"--retries", "0"});
        if (!run.wait("DevFee Stratum all good!") || !pool.wait_logins(2, 30000)) {
            ADD_FAILURE() << run.out();
            continue;
        }
        EXPECT_TRUE(wait_until(30s, [&] { return accepted_of(pool, user_name) >= 1; })) << run.out();
        expect_logins(pool);
        EXPECT_FALSE(was_asked(dns, c.host));
        EXPECT_EQ(run.interrupt(), 0) << run.out();
    }
}

// One job that outlasts many fee interludes and a reconnect that brings it
// back: the pool, which refuses a nonce it has already seen on a job, from
// either session, never gets one twice.
TEST(StratumEndToEnd, ALongJobThroughFeeSwitchesAndAReconnectGetsNoDuplicateShare)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url(), {"-t", "4"});
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    ASSERT_TRUE(wait_until(120s, [&] { return count_of(run.out(), "DEVFEE mining ends") >= 3; })) << run.out();

    pool.close_connections();
    ASSERT_TRUE(pool.wait_logins(4, 30000)) << run.out();
    std::size_t ends = count_of(run.out(), "DEVFEE mining ends");
    ASSERT_TRUE(wait_until(120s, [&] { return count_of(run.out(), "DEVFEE mining ends") >= ends + 3; }))
        << run.out();
    EXPECT_EQ(run.interrupt(), 0) << run.out();

    std::vector<stratum_pool_share> shares = pool.shares();
    ASSERT_FALSE(shares.empty());
    for (const stratum_pool_share &s : shares)
        ASSERT_EQ(s.job_id, shares.front().job_id) << "the pool sent one job only";
    EXPECT_GE(accepted_of(pool, fee_name), 6u);
    expect_only_good_shares(pool);
}

// Job ids are the pool's text: the notify debug line, the line that
// announces every tenth job and the debug line of a share sent show them
// escaped, never as control sequences or reordering marks.
TEST(StratumEndToEnd, JobIdsAreShownEscaped)
{
    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = easy;
    ASSERT_TRUE(pool.start(options));
    miner_run run;
    run.start(pool.url(), {"-t", "1", "-D"});
    ASSERT_TRUE(pool.wait_logins(2, 30000)) << run.out();
    // JSON escapes, so that the program itself decodes ESC and BEL.
    const std::string hostile = "\\u001b]0;x\\u0007\\u001b[2J\\u009b2J\\u202e";
    const std::string shown = "\\x1b]0;x\\x07\\x1b[2J\\xc2\\x9b2J\\xe2\\x80\\xae";
    for (uint64_t i = 0; i < 300 && run.proc->out().find("lastest id: ") == std::string::npos; i++) {
        stratum_pool_job job;
        job.id = "e" + std::to_string(i) + hostile;
        job.words = {i + 1, 2, 3, 4};
        job.timestamp = 1700000000 + i;
        ASSERT_TRUE(pool.push_job(job));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(run.wait("lastest id: ", 30s)) << run.out();
    // A share of one of these jobs: its id in the request, JSON escapes and all.
    ASSERT_TRUE(run.wait("\\u001b[2J\\xc2\\x9b2J\\xe2\\x80\\xae\",\"", 60s)) << run.out();
    const std::string out = run.proc->out();
    EXPECT_NE(out.find("Hoo notify: job_id=e0" + shown + " header_len=40 "), std::string::npos) << out;
    std::size_t announced = out.find("HooHash job, lastest id: e");
    ASSERT_NE(announced, std::string::npos) << out;
    std::size_t end = out.find('\n', announced);
    EXPECT_NE(out.substr(announced, end - announced).find(shown), std::string::npos) << out.substr(announced);
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b]0;"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
    EXPECT_EQ(run.interrupt(), 0) << run.out();
}
