// Option handling in the process: the table, range checks, the pool URL and
// password masking, affinity masks, API binding and configuration objects and
// files.
#include <gtest/gtest.h>

#include <jansson.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> lines;
void capture_line(const char *text, std::size_t length) { lines.emplace_back(text, length); }
void capture_syslog(int, const char *) {}
const log_sink capture = {capture_line, capture_syslog};

std::string text_of(const opt_text &setting)
{
    const char *value = setting.load();
    return value ? value : "(null)";
}

bool logged(const std::string &fragment)
{
    for (auto &line : lines)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

struct OptionsTest : ::testing::Test {
    void SetUp() override
    {
        lines.clear();
        log_set_sink(&capture);
        opt_no_color = true;
        opt_syslog = false;
        opt_debug = false;
        opt_benchmark = false;
        opt_threads = 0;
        opt_time_limit = 0;
        opt_retries = -1;
        opt_retry_pause = 10;
        opt_scantime = 5;
        opt_timeout = 86400;
        opt_cpu_priority = 2;
        opt_diff_factor = 1.0;
        opt_api_port = 4048;
        opt_batch_size = 1024;
        opt_cpu_affinity = -1;
        opt_proxy_type = 0;
        num_processors = 4;
        opt_url.store(nullptr);
        opt_url_host.store(nullptr);
        opt_user.store("");
        opt_pass.store("");
        opt_userpass.store(nullptr);
        opt_api_bind.store("127.0.0.1");
        opt_user_copies[0] = '\0';
        pool_uses_stratum = false;
    }
    void TearDown() override { log_set_sink(nullptr); }

    // apply_option on a writable copy of `arg`; true when it was accepted.
    static bool accepted(int key, const std::string &arg)
    {
        std::vector<char> buffer(arg.begin(), arg.end());
        buffer.push_back('\0');
        return !apply_option(key, buffer.data()).has_value();
    }
};

const struct option *find_entry(const char *name)
{
    for (int i = 0; i < LONG_OPTION_COUNT; i++)
        if (strcmp(long_option_table[i].name, name) == 0)
            return &long_option_table[i];
    return nullptr;
}

// --- the table ---------------------------------------------------------------

TEST_F(OptionsTest, TableHas64NamedEntriesWithTheirKeys)
{
    EXPECT_EQ(long_option_table[LONG_OPTION_COUNT].name, nullptr);
    EXPECT_STREQ(long_option_table[0].name, "algo");
    EXPECT_STREQ(long_option_table[63].name, "version");
    EXPECT_EQ(four_char_key("2001"), 842018865);
    EXPECT_EQ(four_char_key("2009"), 842018873);

    std::set<std::string> names;
    std::set<int> keys;
    for (int i = 0; i < LONG_OPTION_COUNT; i++) {
        const struct option &o = long_option_table[i];
        ASSERT_NE(o.name, nullptr) << i;
        EXPECT_TRUE(names.insert(o.name).second) << o.name;
        EXPECT_EQ(o.flag, nullptr);
        EXPECT_TRUE(o.has_arg == 0 || o.has_arg == 1);
        bool letter = o.val < 128 && isalpha(o.val);
        bool number = o.val >= 1001 && o.val <= 1062;
        bool four = o.val >= 842018865 && o.val <= 842018873;
        EXPECT_TRUE(letter || number || four) << o.name << " " << o.val;
        keys.insert(o.val);
    }
    // "diff" shares -f with diff-factor, "protocol" shares -P with protocol-dump.
    EXPECT_EQ(keys.size(), 62u);
    EXPECT_EQ(find_entry("diff")->val, 'f');
    EXPECT_EQ(find_entry("protocol")->val, 'P');
    EXPECT_EQ(find_entry("url")->val, 'o');
    EXPECT_EQ(find_entry("bench")->val, 842018873);
    EXPECT_STREQ(algo_names[ALGO_HOOHASHV110], "hoohashv110");
}

TEST_F(OptionsTest, UnknownKeyIsRefusedWithTheHintAlone)
{
    auto error = apply_option('?', nullptr);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "");
    EXPECT_FALSE(apply_option('C', nullptr).has_value());
}

// --- numbers -----------------------------------------------------------------

TEST_F(OptionsTest, IntegerRanges)
{
    struct { int key; const char *arg; bool ok; int *setting; int expected; } cases[] = {
        {'t', "0", true, &opt_threads, 0},
        {'t', "9999", true, &opt_threads, 9999},
        {'t', "10000", false, &opt_threads, 0},
        {'t', "-1", false, &opt_threads, 0},
        {'t', "  12 ", true, &opt_threads, 12},          // blanks around
        {'t', "  12abc", false, &opt_threads, 0},        // more after the number
        {'t', "4294967297", false, &opt_threads, 0},     // not cut to its low 32 bits
        {'t', "abc", false, &opt_threads, 0},
        {'t', "", false, &opt_threads, 0},
        {'r', "-1", true, &opt_retries, -1},
        {'r', "-2", false, &opt_retries, -1},
        {'r', "9999", true, &opt_retries, 9999},
        {'R', "0", false, &opt_retry_pause, 10},
        {'R', "1", true, &opt_retry_pause, 1},
        {'s', "10000", false, &opt_scantime, 5},
        {'s', "+7", true, &opt_scantime, 7},
        {'T', "99999", true, &opt_timeout, 99999},
        {'T', "100000", false, &opt_timeout, 86400},
        {'T', "0", false, &opt_timeout, 86400},
        {option_key::cpu_priority, "5", true, &opt_cpu_priority, 5},
        {option_key::cpu_priority, "6", false, &opt_cpu_priority, 2},
        {option_key::cpu_priority, "-1", false, &opt_cpu_priority, 2},
        {option_key::time_limit, "-1", false, &opt_time_limit, 0},
        {option_key::time_limit, "0", true, &opt_time_limit, 0},
        {option_key::time_limit, "2147483647", true, &opt_time_limit, 2147483647},
        {option_key::gpu_id, "3", true, &opt_gpu_id, 3},
        {option_key::gpu_id, "3x", false, &opt_gpu_id, 3},
        {option_key::time_limit, "99999999999", false, &opt_time_limit, 0},
        {option_key::stage3_threads, "x", false, &opt_stage3_threads, 0},
    };
    for (auto &c : cases) {
        SetUp();
        EXPECT_EQ(accepted(c.key, c.arg), c.ok) << c.key << " " << c.arg;
        EXPECT_EQ(*c.setting, c.expected) << c.key << " " << c.arg;
    }
}

TEST_F(OptionsTest, DifficultyFactors)
{
    struct { int key; const char *arg; bool ok; double expected; } cases[] = {
        {'f', "0", false, 1.0}, {'f', "-2.5", true, -2.5}, {'f', "0.5", true, 0.5},
        {'m', "4", true, 0.25}, {'m', "0", false, 1.0}, {'m', "abc", false, 1.0}, {'f', "0.5x", false, 1.0},
    };
    for (auto &c : cases) {
        SetUp();
        EXPECT_EQ(accepted(c.key, c.arg), c.ok) << c.arg;
        EXPECT_DOUBLE_EQ(opt_diff_factor, c.expected) << c.arg;
    }
}

TEST_F(OptionsTest, BatchSizeIsCappedWithAWarning)
{
    ASSERT_TRUE(accepted(option_key::batch_size, "9000"));
    EXPECT_EQ(opt_batch_size, 8192);
    EXPECT_TRUE(logged("BATCH SIZE set to max of 8192"));
    EXPECT_TRUE(logged("BATCH SIZE set to 8192"));

    lines.clear();
    ASSERT_TRUE(accepted(option_key::batch_size, "8192"));
    EXPECT_EQ(opt_batch_size, 8192);
    EXPECT_FALSE(logged("max of"));
    EXPECT_TRUE(logged("BATCH SIZE set to 8192"));
}

TEST_F(OptionsTest, CpuAffinityMasks)
{
    struct { int processors; const char *arg; int64_t expected; } cases[] = {
        {2, "0x3", 3},
        {1, "0x3", -1},
        {2, "3", 3},
        {8, "0x10", 16},
        {4, "0x10", -1},
        {2, "-1", -1},
        {64, "0xffffffffffffffff", -1},
        {128, "0x8000000000000000", INT64_MIN},  // 64 or more processors: any mask
    };
    for (auto &c : cases) {
        num_processors = c.processors;
        ASSERT_TRUE(accepted(option_key::cpu_affinity, c.arg));
        EXPECT_EQ(opt_cpu_affinity, c.expected) << c.processors << " " << c.arg;
    }
}

TEST_F(OptionsTest, ApiBind)
{
    struct { const char *arg; bool ok; const char *bind; int port; } cases[] = {
        {"0.0.0.0:4050", true, "0.0.0.0", 4050},
        {":4051", true, "127.0.0.1", 4051},
        {"10.0.0.1", true, "10.0.0.1", 4048},
        {"4052", true, "127.0.0.1", 4052},
        {"0", true, "127.0.0.1", 0},
        {"1.2.3.4:65535", true, "1.2.3.4", 65535},
        {"1.2.3.4:65536", false, "127.0.0.1", 4048},
        {"1.2.3.4:-1", false, "127.0.0.1", 4048},
        {"70000", false, "127.0.0.1", 4048},
    };
    for (auto &c : cases) {
        SetUp();
        EXPECT_EQ(accepted('b', c.arg), c.ok) << c.arg;
        EXPECT_EQ(text_of(opt_api_bind), c.bind) << c.arg;
        EXPECT_EQ(opt_api_port, c.port) << c.arg;
    }
}

// A text that is no value of the option's kind is refused naming the option
// and leaves the setting as it was; nothing is cut to what could be read.
// A number beyond the option's limits still gets the hint alone.
TEST_F(OptionsTest, MalformedValuesAreRefusedNamingTheOption)
{
    struct { int key; const char *arg, *message; } cases[] = {
        {'b', "abc", "invalid api-bind -- 'abc'\n"},
        {'b', "127.0.0.1:0x50", "invalid api-bind -- '127.0.0.1:0x50'\n"},
        {'b', "127.0.0.1:4048abc", "invalid api-bind -- '127.0.0.1:4048abc'\n"},
        {'b', "127.0.0.1:", "invalid api-bind -- '127.0.0.1:'\n"},
        {'b', "", "invalid api-bind -- ''\n"},
        {'b', "1.2.3.4:65536", ""},
        {option_key::cpu_affinity, "zzz", "invalid cpu-affinity -- 'zzz'\n"},
        {option_key::cpu_affinity, "mask 0xf", "invalid cpu-affinity -- 'mask 0xf'\n"},
        {option_key::cpu_affinity, "0x", "invalid cpu-affinity -- '0x'\n"},
        {option_key::cpu_affinity, "0x0x3", "invalid cpu-affinity -- '0x0x3'\n"},
        {option_key::cpu_affinity, "0x-3", "invalid cpu-affinity -- '0x-3'\n"},
        {option_key::cpu_affinity, "0x3g", "invalid cpu-affinity -- '0x3g'\n"},
        {option_key::cpu_affinity, "3 4", "invalid cpu-affinity -- '3 4'\n"},
        {option_key::cpu_affinity, "", "invalid cpu-affinity -- ''\n"},
        {option_key::cpu_affinity, "0x10000000000000000", ""},
        {'f', "nan", "invalid diff-factor -- 'nan'\n"},
        {'f', "-inf", "invalid diff-factor -- '-inf'\n"},
        {'f', "INFINITY", "invalid diff-factor -- 'INFINITY'\n"},
        {'f', "1e999", ""},
        {'m', "inf", "invalid diff-multiplier -- 'inf'\n"},
        {option_key::max_diff, "nan", "invalid max-diff -- 'nan'\n"},
        {option_key::max_temp, "hot", "invalid max-temp -- 'hot'\n"},
        {option_key::max_rate, "1.5x", "invalid max-rate -- '1.5x'\n"},
        {'t', "abc", "invalid threads -- 'abc'\n"},
        {'t', "", "invalid threads -- ''\n"},
        {'t', "99999999999999999999", ""},
        {'s', "5s", "invalid scantime -- '5s'\n"},
        {option_key::batch_size, "1k", "invalid batch-size -- '1k'\n"},
        {option_key::lut_size, "abc", "invalid lut-size -- 'abc'\n"},
        {option_key::max_log_rate, "x", "invalid max-log-rate -- 'x'\n"},
        {option_key::time_limit, "1h", "invalid time-limit -- '1h'\n"},
        // Control characters of a downloaded configuration are shown, not obeyed.
        {'t', "\x1b[2J", "invalid threads -- '\\x1b[2J'\n"},
    };
    for (auto &c : cases) {
        SetUp();
        opt_max_diff = 0;
        opt_time_limit = 0;
        std::vector<char> buffer(c.arg, c.arg + strlen(c.arg) + 1);
        EXPECT_EQ(apply_option(c.key, buffer.data()).value_or("accepted"), c.message) << c.arg;
        EXPECT_EQ(opt_api_port, 4048) << c.arg;
        EXPECT_EQ(text_of(opt_api_bind), "127.0.0.1") << c.arg;
        EXPECT_EQ(opt_cpu_affinity, -1) << c.arg;
        EXPECT_EQ(opt_diff_factor, 1.0) << c.arg;
        EXPECT_EQ(opt_max_diff, 0) << c.arg;
        EXPECT_EQ(opt_threads, 0) << c.arg;
        EXPECT_EQ(opt_scantime, 5) << c.arg;
        EXPECT_EQ(opt_batch_size, 1024) << c.arg;
        EXPECT_EQ(opt_time_limit, 0) << c.arg;
    }
    EXPECT_FALSE(logged("LUT SUPPORT")) << "a refused value is not announced";
}

TEST_F(OptionsTest, ProxyTypeFromPrefix)
{
    struct { const char *arg; int type; } cases[] = {
        {"socks4://h:1", 4}, {"SOCKS5://h:1", 5}, {"socks4a://h:1", 6}, {"Socks5h://h:1", 7},
        {"http://h:1", 0}, {"h:1", 0}, {"socks4:/h", 0},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(accepted('x', c.arg));
        EXPECT_EQ(opt_proxy_type, c.type) << c.arg;
        EXPECT_EQ(text_of(opt_proxy), c.arg);
    }
}

TEST_F(OptionsTest, CoinbaseOptions)
{
    EXPECT_TRUE(accepted(option_key::coinbase_sig, std::string(100, 's')));
    EXPECT_EQ(strlen(opt_coinbase_sig), 100u);
    char long_sig[102];
    memset(long_sig, 't', 101);
    long_sig[101] = '\0';
    EXPECT_EQ(apply_option(option_key::coinbase_sig, long_sig).value_or("accepted"), "coinbase signature too long\n");
    EXPECT_EQ(opt_coinbase_sig[0], 's');

    char bad[] = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb";
    EXPECT_EQ(apply_option(option_key::coinbase_addr, bad).value_or("accepted"),
              "invalid address -- '1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb'\n");
    EXPECT_TRUE(accepted(option_key::coinbase_addr, "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"));
    EXPECT_EQ(opt_coinbase_script_len, 25u);
}

// --- credentials and masking ---------------------------------------------------

TEST_F(OptionsTest, PassAndUserpassAreMaskedInTheArgument)
{
    char pass[] = "secret";
    ASSERT_FALSE(apply_option('p', pass).has_value());
    EXPECT_EQ(text_of(opt_pass), "secret");
    EXPECT_EQ(std::string(pass, sizeof pass), std::string("x\0\0\0\0\0\0", 7));

    char empty[] = "";
    ASSERT_FALSE(apply_option('p', empty).has_value());
    EXPECT_EQ(text_of(opt_pass), "");

    char pair[] = "worker.1:pw:with:colons";
    ASSERT_FALSE(apply_option('O', pair).has_value());
    EXPECT_EQ(text_of(opt_user), "worker.1");
    EXPECT_EQ(text_of(opt_pass), "pw:with:colons");
    EXPECT_EQ(text_of(opt_userpass), "worker.1:pw:with:colons");
    EXPECT_STREQ(opt_user_copies, "worker.1");
    EXPECT_EQ(std::string(pair, sizeof pair), std::string("worker.1:x") + std::string(14, '\0'));

    char no_pass[] = "me:";
    ASSERT_FALSE(apply_option('O', no_pass).has_value());
    EXPECT_EQ(text_of(opt_pass), "");
    EXPECT_STREQ(no_pass, "me:");

    char no_colon[] = "nocolon";
    EXPECT_EQ(apply_option('O', no_colon).value_or("accepted"), "invalid username:password pair -- 'nocolon'\n");
}

// A proxy URL keeps its password for the connection and leaves only the
// masked form in the argument, as the url option does.
TEST_F(OptionsTest, ProxyIsMaskedInTheArgument)
{
    struct { const char *arg, *masked; } cases[] = {
        {"http://puser:PXSECRET@127.0.0.1:8080", "http://puser:x@127.0.0.1:8080"},
        {"socks5h://u:pa/ss@proxy.test:1080", "socks5h://u:x@proxy.test:1080"},
        {"u:secret@proxy.test:3128", "u:x@proxy.test:3128"},
        {"http://proxy.test:3128", "http://proxy.test:3128"},
        {"http://only-user@proxy.test:3128", "http://only-user@proxy.test:3128"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        std::string original = c.arg;
        std::vector<char> arg(original.begin(), original.end());
        arg.push_back('\0');
        ASSERT_FALSE(apply_option('x', arg.data()).has_value());
        EXPECT_EQ(text_of(opt_proxy), original);
        std::string masked = c.masked;
        EXPECT_EQ(std::string(arg.data(), arg.size()), masked + std::string(original.size() + 1 - masked.size(), '\0'));
    }
    opt_proxy = nullptr;
    opt_proxy_type = 0;
}

TEST_F(OptionsTest, UserCopiesKeepTheFirst127Characters)
{
    std::string user(200, 'u');
    ASSERT_TRUE(accepted('u', user));
    EXPECT_EQ(text_of(opt_user), user);
    EXPECT_EQ(std::string(opt_user_copies), std::string(127, 'u'));
}

struct url_case {
    const char *arg;
    url_error error;
    const char *url;    // opt_url afterwards
    const char *host;   // opt_url_host afterwards
    bool stratum;
    const char *user;   // opt_user afterwards
    const char *pass;   // opt_pass afterwards
    const char *masked; // the argument afterwards
};

TEST_F(OptionsTest, UrlTable)
{
    const url_case cases[] = {
        {"pool.example:3333", url_error::none, "http://pool.example:3333", "pool.example:3333", false, "", "", nullptr},
        {"stratum+tcp://pool:3333", url_error::none, "stratum+tcp://pool:3333", "pool:3333", true, "", "", nullptr},
        {"STRATUM+TCPS://Pool:3333", url_error::none, "stratum+tcps://Pool:3333", "Pool:3333", true, "", "", nullptr},
        {"HTTPS://h/path", url_error::none, "https://h/path", "h/path", false, "", "", nullptr},
        {"http://h", url_error::none, "http://h", "h", false, "", "", nullptr},
        {"stratum+tcp://hoosat:addr.w1:secret@pool:3333", url_error::none, "stratum+tcp://pool:3333", "pool:3333", true,
         "hoosat", "addr.w1:secret", "stratum+tcp://hoosat:x@pool:3333"},
        {"stratum+tcp://addr.w1:secret@pool:3333", url_error::none, "stratum+tcp://pool:3333", "pool:3333", true,
         "addr.w1", "secret", "stratum+tcp://addr.w1:x@pool:3333"},
        {"stratum+tcp://u:p@ss@pool:1", url_error::none, "stratum+tcp://pool:1", "pool:1", true, "u", "p@ss",
         "stratum+tcp://u:x@pool:1"},
        {"stratum+tcp://:pw@pool:1", url_error::none, "stratum+tcp://pool:1", "pool:1", true, "", "pw",
         "stratum+tcp://:x@pool:1"},
        {"stratum+tcp://justuser@pool:1", url_error::none, "stratum+tcp://pool:1", "pool:1", true, "justuser", "", nullptr},
        {"stratum+tcp://u:@pool:1", url_error::none, "stratum+tcp://pool:1", "pool:1", true, "u", "", nullptr},
        {"me:pw@host:80", url_error::none, "http://host:80", "host:80", false, "me", "pw", "me:x@host:80"},
        {"", url_error::invalid_url, "(null)", "(null)", false, "", "", nullptr},
        {"/just/a/path", url_error::invalid_url, "(null)", "(null)", false, "", "", nullptr},
        {"me:pw@", url_error::invalid_url, "(null)", "(null)", false, "", "", "me:x@"},
        {"ftp://h", url_error::unknown_protocol, "(null)", "(null)", false, "", "", nullptr},
        {"stratum+tcpx://h", url_error::unknown_protocol, "(null)", "(null)", false, "", "", nullptr},
        {"ftp://u:pw@h", url_error::unknown_protocol, "(null)", "(null)", false, "", "", "ftp://u:x@h"},
        // An "@" ahead of the host part is not a credentials separator.
        {"a:b@http://h", url_error::unknown_protocol, "(null)", "(null)", false, "", "", nullptr},
        // The last '@' ends the credentials wherever it stands: a password
        // may hold '/', '?', '#' or ':', and the host is what follows.
        {"stratum+tcp://u:pa/ss@pool:1", url_error::none, "stratum+tcp://pool:1", "pool:1", true, "u", "pa/ss",
         "stratum+tcp://u:x@pool:1"},
        {"stratum+tcp://w:1234/pw@127.0.0.2:3333", url_error::none, "stratum+tcp://127.0.0.2:3333", "127.0.0.2:3333", true,
         "w", "1234/pw", "stratum+tcp://w:x@127.0.0.2:3333"},
        {"stratum+tcp://127.0.0.1:3333?x:y@other.test", url_error::none, "stratum+tcp://other.test", "other.test", true,
         "127.0.0.1", "3333?x:y", "stratum+tcp://127.0.0.1:x@other.test"},
        {"stratum+tcp://u:pw@pool:1/a:b@c", url_error::none, "stratum+tcp://c", "c", true, "u", "pw@pool:1/a:b",
         "stratum+tcp://u:x@c"},
        {"HTTP://h:80/rpc#a@b:8080", url_error::none, "http://b:8080", "b:8080", false, "h", "80/rpc#a", "HTTP://h:x@b:8080"},
        {"me:pw@host/p:q@th", url_error::none, "http://th", "th", false, "me", "pw@host/p:q", "me:x@th"},
        {"/p@host:80", url_error::none, "http://host:80", "host:80", false, "/p", "", nullptr},
        {"me:pw@host/p@/rpc", url_error::invalid_url, "(null)", "(null)", false, "", "", "me:x@/rpc"},
    };
    for (auto &c : cases) {
        SetUp();
        std::string original = c.arg;
        std::vector<char> arg(original.begin(), original.end());
        arg.push_back('\0');
        EXPECT_EQ(validate_and_set_url(arg.data()), c.error) << original;
        EXPECT_EQ(text_of(opt_url), c.url) << original;
        EXPECT_EQ(text_of(opt_url_host), c.host) << original;
        EXPECT_EQ(pool_uses_stratum.load(), c.stratum) << original;
        EXPECT_EQ(text_of(opt_user), c.user) << original;
        EXPECT_EQ(text_of(opt_pass), c.pass) << original;
        std::string masked = c.masked ? c.masked : original;
        std::string expected_buffer = masked + std::string(original.size() + 1 - masked.size(), '\0');
        EXPECT_EQ(std::string(arg.data(), arg.size()), expected_buffer) << original;
        if (const char *url = opt_url.load()) {
            EXPECT_EQ(opt_url_host.load(), strstr(url, "://") + 3) << original;
        }
    }
}

TEST_F(OptionsTest, UrlErrorsLeaveTheSettingsAndReportTheMaskedText)
{
    char good[] = "stratum+tcp://a:1";
    ASSERT_FALSE(apply_option('o', good).has_value());
    const char *kept = opt_url.load();

    char bad[] = "gopher://me:secret@h";
    EXPECT_EQ(apply_option('o', bad).value_or("accepted"), "unknown protocol -- 'gopher://me:x@h'\n");
    EXPECT_EQ(opt_url.load(), kept);
    EXPECT_EQ(text_of(opt_pass), "");
    EXPECT_EQ(text_of(opt_user), "");

    char empty[] = "";
    EXPECT_EQ(apply_option('o', empty).value_or("accepted"), "invalid URL -- ''\n");
}

TEST_F(OptionsTest, BenchmarkKeepsStratumOff)
{
    ASSERT_TRUE(accepted(option_key::benchmark, ""));
    ASSERT_TRUE(accepted('o', "stratum+tcp://pool:1"));
    EXPECT_FALSE(pool_uses_stratum.load());
    ASSERT_TRUE(accepted('o', "STRATUM+TCP://pool:1"));
    EXPECT_FALSE(pool_uses_stratum.load());
    opt_benchmark = false;
    ASSERT_TRUE(accepted('o', "Stratum+Tcp://pool:1"));
    EXPECT_TRUE(pool_uses_stratum.load());
    ASSERT_TRUE(accepted(option_key::benchmark, ""));
    EXPECT_FALSE(pool_uses_stratum.load());
}

// --- configuration objects and files ---------------------------------------

json_t *parse(const char *text)
{
    json_error_t error;
    json_t *object = json_loads(text, 0, &error);
    EXPECT_NE(object, nullptr) << error.text;
    return object;
}

std::optional<std::string> apply_text(const char *text)
{
    json_t *object = parse(text);
    std::optional<std::string> refused = apply_config_object(object, "conf.json");
    json_decref(object);
    return refused;
}

TEST_F(OptionsTest, ConfigValueTypes)
{
    EXPECT_FALSE(apply_text(R"({"threads": 4})"));
    EXPECT_EQ(opt_threads, 4);
    SetUp();
    EXPECT_FALSE(apply_text(R"({"threads": "4"})"));
    EXPECT_EQ(opt_threads, 4);
    SetUp();
    EXPECT_FALSE(apply_text(R"({"threads": 4.0})")); // a real with no fraction is the integer
    EXPECT_EQ(opt_threads, 4);
    SetUp();
    EXPECT_FALSE(apply_text(R"({"diff-factor": 0.5, "max-diff": 1e300})"));
    EXPECT_DOUBLE_EQ(opt_diff_factor, 0.5);
    EXPECT_DOUBLE_EQ(opt_max_diff, 1e300);
    SetUp();
    EXPECT_FALSE(apply_text(R"({"max-diff": -1.7976931348623157e308, "diff-factor": 1e-9})"));
    EXPECT_EQ(opt_max_diff, -1.7976931348623157e308);
    EXPECT_EQ(opt_diff_factor, 1e-9); // exactly, not "%f"'s 0.000000

    SetUp();
    EXPECT_FALSE(apply_text(R"({"debug": false})"));
    EXPECT_FALSE(opt_debug);
    SetUp();
    opt_quiet = false;
    EXPECT_FALSE(apply_text(R"({"debug": true, "quiet": true, "not-an-option": 5})"));
    EXPECT_TRUE(opt_debug);
    EXPECT_TRUE(opt_quiet);
    opt_quiet = false;
}

// A member is refused as its value would be on the command line, and one of
// the wrong type is refused too: nothing is cut, read as 0 or passed over.
TEST_F(OptionsTest, ConfigRefusesWhatItCannotTakeWhole)
{
    struct { const char *json, *key, *message; } cases[] = {
        {R"({"threads": 4294967297})", "threads", ""},
        {R"({"threads": "abc"})", "threads", "invalid threads -- 'abc'\n"},
        {R"({"threads": "12abc"})", "threads", "invalid threads -- '12abc'\n"},
        {R"({"threads": 4.5})", "threads", "invalid threads -- '4.5'\n"},
        {R"({"threads": 10000})", "threads", ""},
        {R"({"threads": -1})", "threads", ""},
        {R"({"threads": true})", "threads", ""},
        {R"({"scantime": null})", "scantime", ""},
        {R"({"retries": [1]})", "retries", ""},
        {R"({"timeout": {"a": 1}})", "timeout", ""},
        {R"({"time-limit": 1e10})", "time-limit", ""},
        {R"({"diff-factor": 0})", "diff-factor", ""},
        {R"({"diff-factor": "nan"})", "diff-factor", "invalid diff-factor -- 'nan'\n"},
        {R"({"api-bind": "127.0.0.1:4048abc"})", "api-bind", "invalid api-bind -- '127.0.0.1:4048abc'\n"},
        {R"({"cpu-affinity": "zzz"})", "cpu-affinity", "invalid cpu-affinity -- 'zzz'\n"},
        {R"({"quiet": "yes"})", "quiet", ""},
        {R"({"no-color": 1})", "no-color", ""},
        {R"({"debug": null})", "debug", ""},
        {R"({"url": "ftp://pool:1"})", "url", "unknown protocol -- 'ftp://pool:1'\n"},
        // Table order: the first refused member is the one named.
        {R"({"timeout": 0, "cpu-priority": 9})", "cpu-priority", ""},
    };
    for (auto &c : cases) {
        SetUp();
        opt_quiet = false;
        std::optional<std::string> refused = apply_text(c.json);
        ASSERT_TRUE(refused.has_value()) << c.json;
        EXPECT_EQ(*refused, std::string("conf.json: JSON option ") + c.key + " invalid\n" + c.message) << c.json;
        EXPECT_EQ(opt_threads, 0) << c.json;
        EXPECT_FALSE(opt_quiet) << c.json;
        EXPECT_FALSE(opt_debug) << c.json;
    }
}

TEST_F(OptionsTest, ConfigIsAppliedInTableOrder)
{
    // userpass comes after user in the table, whatever the file's order.
    EXPECT_FALSE(apply_text(R"({"userpass": "first:pw", "user": "second"})"));
    EXPECT_EQ(text_of(opt_user), "first");
    EXPECT_EQ(text_of(opt_pass), "pw");
}

TEST_F(OptionsTest, ConfigFileWithEveryKindOfMember)
{
    temp_dir dir;
    std::string path = dir.write("conf.json", R"({
        "url": "stratum+tcp://cfguser:cfgpass@pool.example:5555",
        "threads": 3,
        "diff-factor": 2.5,
        "hide-diff": true,
        "debug": false,
        "cpu-affinity": "0x3",
        "api-bind": "0.0.0.0:4100"
    })");
    EXPECT_FALSE(load_config_file(path.c_str()));
    EXPECT_EQ(text_of(opt_url), "stratum+tcp://pool.example:5555");
    EXPECT_EQ(text_of(opt_user), "cfguser");
    EXPECT_EQ(text_of(opt_pass), "cfgpass");
    EXPECT_TRUE(pool_uses_stratum.load());
    EXPECT_EQ(opt_threads, 3);
    EXPECT_DOUBLE_EQ(opt_diff_factor, 2.5);
    EXPECT_FALSE(opt_show_diff);
    EXPECT_FALSE(opt_debug);
    EXPECT_EQ(opt_cpu_affinity, 3);
    EXPECT_EQ(text_of(opt_api_bind), "0.0.0.0");
    EXPECT_EQ(opt_api_port, 4100);
    opt_show_diff = true;
}

TEST_F(OptionsTest, ConfigLoadErrorsAreReportedAndSkipped)
{
    temp_dir dir;
    struct { std::string name, content, expected_err; } cases[] = {
        {"broken.json", "{\n  \"threads\": 2,\n  \"scantime\": ,\n}\n", ":3: "},
        {"array.json", "[1, 2]\n", ": the configuration is not a JSON object\n"},
        {"empty.json", "", ":"},
    };
    for (auto &c : cases) {
        SetUp();
        std::string path = dir.write(c.name, c.content);
        testing::internal::CaptureStderr();
        load_config_file(path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(path + c.expected_err, 0), 0u) << err;
        EXPECT_EQ(opt_threads, 0) << c.name; // nothing of a broken file is applied
    }

    testing::internal::CaptureStderr();
    load_config_file((dir.path + "/missing.json").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unable to open"), std::string::npos) << err;
    EXPECT_EQ(err.rfind(dir.path + "/missing.json:", 0), std::string::npos) << "no line number expected: " << err;

    // A URL is downloaded; a host that cannot be reached is logged and
    // changes nothing.
    testing::internal::CaptureStderr();
    load_config_file("https://example.invalid/conf.json");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(logged("Remote config read failed: "));
    EXPECT_EQ(opt_threads, 0);
}

TEST_F(OptionsTest, ConfigThatNamesItselfIsRefused)
{
    temp_dir dir;
    std::string path = dir.path + "/self.json";
    dir.write("self.json", R"({"config": ")" + path + R"(", "threads": 7})");
    load_config_file(path.c_str());
    EXPECT_EQ(opt_threads, 7);
    EXPECT_TRUE(logged("config " + path + " is already being read, skipped"));

    // Two files naming each other.
    SetUp();
    std::string a = dir.path + "/a.json", b = dir.path + "/b.json";
    dir.write("a.json", R"({"config": ")" + b + R"(", "scantime": 11})");
    dir.write("b.json", R"({"config": ")" + a + R"(", "timeout": 12})");
    load_config_file(a.c_str());
    EXPECT_EQ(opt_scantime, 11);
    EXPECT_EQ(opt_timeout, 12);
    EXPECT_TRUE(logged("config " + a + " is already being read, skipped"));
}

TEST_F(OptionsTest, ConfigChainDeeperThanEightIsRefused)
{
    temp_dir dir;
    // c1 -> c2 -> ... -> c10; each sets threads to its own number after loading the next
    // (table order: config comes before threads).
    for (int i = 1; i <= 10; i++) {
        std::string next = dir.path + "/c" + std::to_string(i + 1) + ".json";
        dir.write("c" + std::to_string(i) + ".json",
                  "{\"config\": \"" + next + "\", \"retries\": " + std::to_string(i) + "}");
    }
    load_config_file((dir.path + "/c1.json").c_str());
    EXPECT_EQ(opt_retries, 1); // c1 applied last
    EXPECT_TRUE(logged("config " + dir.path + "/c9.json nested more than 8 files deep, skipped"));
    EXPECT_FALSE(logged("c10.json"));
}

// The default file lies in the folder the invocation name shows (a link's
// folder when the program was started by a link's path); a bare name, found
// through PATH, takes the running executable's folder from /proc/self/exe
// below the host root, and has no candidate when that cannot be read.
TEST_F(OptionsTest, DefaultFileBesideTheExecutable)
{
    fake_host_root root;
    const std::optional<std::string> none;
    struct { const char *argv0; std::optional<std::string> without_link, with_link; } cases[] = {
        {"/opt/miner/brindle", "/opt/miner/delvmine-conf.json", "/opt/miner/delvmine-conf.json"},
        {"/usr/local/bin/brindle", "/usr/local/bin/delvmine-conf.json", "/usr/local/bin/delvmine-conf.json"},
        {"elsewhere/brindle", "elsewhere/delvmine-conf.json", "elsewhere/delvmine-conf.json"},
        {"./brindle", "./delvmine-conf.json", "./delvmine-conf.json"},
        {"/brindle", "/delvmine-conf.json", "/delvmine-conf.json"},
        {"brindle", none, "/opt/real miner/delvmine-conf.json"},
        {"", none, "/opt/real miner/delvmine-conf.json"},
        {nullptr, none, "/opt/real miner/delvmine-conf.json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
        EXPECT_EQ(config_beside_program(c.argv0), c.without_link);
    }
    std::filesystem::create_directories(root.path("/proc/self"));
    ASSERT_EQ(symlink("/opt/real miner/brindle", root.path("/proc/self/exe").c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
        EXPECT_EQ(config_beside_program(c.argv0), c.with_link);
    }
    ASSERT_EQ(unlink(root.path("/proc/self/exe").c_str()), 0);
    ASSERT_EQ(symlink("/brindle", root.path("/proc/self/exe").c_str()), 0);
    EXPECT_EQ(config_beside_program("brindle"), "/delvmine-conf.json");
    // A link that names no absolute path names no folder either.
    ASSERT_EQ(unlink(root.path("/proc/self/exe").c_str()), 0);
    ASSERT_EQ(symlink("brindle", root.path("/proc/self/exe").c_str()), 0);
    EXPECT_EQ(config_beside_program("brindle"), none);
}

TEST_F(OptionsTest, ConfigOnTheCommandLineIsReadWhereItStands)
{
    temp_dir dir;
    std::string path = dir.write("url.json", R"({"url": "stratum+tcp://from-file:1"})");
    struct { std::vector<std::string> args; const char *url; } cases[] = {
        {{"brindle", "-o", "stratum+tcp://from-line:1", "-c", path}, "stratum+tcp://from-file:1"},
        {{"brindle", "--config", path, "--url=stratum+tcp://from-line:1"}, "stratum+tcp://from-line:1"},
    };
    for (auto &c : cases) {
        SetUp();
        std::vector<std::vector<char>> storage;
        std::vector<char *> argv;
        for (auto &a : c.args) {
            storage.emplace_back(a.begin(), a.end());
            storage.back().push_back('\0');
        }
        for (auto &s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        parse_command_line(int(c.args.size()), argv.data());
        EXPECT_EQ(text_of(opt_url), c.url);
    }
}

TEST_F(OptionsTest, CommandLinePasswordIsMaskedInArgv)
{
    char prog[] = "brindle", o[] = "-o", url[] = "stratum+tcp://w:topsecret@pool:1", p[] = "-p", pass[] = "hunter2";
    char *argv[] = {prog, o, url, p, pass, nullptr};
    parse_command_line(5, argv);
    EXPECT_STREQ(url, "stratum+tcp://w:x@pool:1");
    EXPECT_STREQ(pass, "x");
    EXPECT_EQ(text_of(opt_pass), "hunter2"); // the later -p wins
    EXPECT_EQ(text_of(opt_user), "w");
}

TEST_F(OptionsTest, OptionErrorsEndWithTheHint)
{
    char arg[] = "10000";
    EXPECT_EXIT(handle_option('t', arg), testing::ExitedWithCode(1), "^Try `brindle --help' for more information.\n$");
    char url[] = "ftp://x";
    EXPECT_EXIT(handle_option('o', url), testing::ExitedWithCode(1),
                "^unknown protocol -- 'ftp://x'\nTry `brindle --help' for more information.\n$");
}

} // namespace
