// The server methods a pool may call: every reply byte for byte, difficulty to
// HooHash target, the HooHash notify and its refusals, extranonces and
// reconnection, over a plain session to a loopback line server.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <jansson.h>

#include "core/hex.h"
#include "core/options.h"
#include "pool/stratum.h"
#include "support/fake_host.h"
#include "support/line_server.h"
#include "support/log_capture.h"
#include "support/stratum_env.h"

namespace {

// Each test gets a fresh stratum_env, a loopback line_server in the pool's place, and a session
// named "Test" already connected to it, so anything dispatch_stratum_method writes back can be
// read off the server one line at a time.
struct MethodsTest : ::testing::Test {
    stratum_env env;
    line_server pool;
    stratum_session session{"Test"};

    void SetUp() override
    {
        // A write to a socket whose peer has closed would raise SIGPIPE and end the test process;
        // ignoring the signal turns such writes into ordinary errors.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(pool.start({}));
        session.pool_url = "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
        ASSERT_TRUE(open_stratum_connection(session, session.pool_url));
        // Waits up to 5000 ms until the server has accepted the client, so tests start only once
        // the connection exists on both ends.
        ASSERT_TRUE(pool.wait_client(5000));
    }
    void TearDown() override { close_stratum_connection(session); }

    // The one line the client sent in answer, or "" when none came.
    std::string reply(int timeout_ms = 2000) { return pool.next_line(timeout_ms).value_or(""); }
};

// One request line, the value dispatch_stratum_method must return for it, and the exact text the
// pool must then receive.
struct reply_case {
    const char *request;
    bool result;
    const char *reply; // "" when nothing is sent
};

} // namespace

TEST_F(MethodsTest, RepliesByteForByte)
{
    // A request with an id gets a reply; one without an id or with a null id gets none, and most
    // such cases return false, though show_message still returns true. Numeric ids are echoed,
    // 4294967301 included, which needs more than 32 bits, while 2^64 makes the whole line
    // unreadable. The string id "7" on ping is answered with id 0. Lines with no method, a numeric
    // method, non-JSON text and a top-level array all return false; Set_Extranonce in capitals
    // gets the unknown-method reply.
    const reply_case cases[] = {
        {R"({"id": 5, "method": "client.get_version", "params": []})", true,
         R"({"id": 5, "error": null, "result": "brindle/1.0.4"})"},
        {R"({"id": 5, "method": "client.get_algo", "params": []})", true,
         R"({"id": 5, "error": null, "result": "hoohashv110"})"},
        {R"({"id": "q-1", "method": "client.get_algo"})", true,
         R"({"id": "q-1", "error": null, "result": "hoohashv110"})"},
        {R"({"id": 5, "method": "client.get_stats", "params": []})", true,
         R"({"id": 5, "error": {"code": 1, "message": "disabled"}})"},
        {R"({"id": 6, "method": "client.show_message", "params": ["maintenance at noon"]})", true,
         R"({"id": 6, "error": null, "result": true})"},
        {R"({"id": 9, "method": "mining.frobnicate", "params": []})", true,
         R"({"id": 9, "result": false, "error": {"code": 38, "message": "unknown method"}})"},
        {R"({"id": 9, "method": "Set_Extranonce", "params": ["ab"]})", true,
         R"({"id": 9, "result": false, "error": {"code": 38, "message": "unknown method"}})"},
        {R"({"id": 7, "method": "mining.ping", "params": []})", true, R"({"id":7,"result":"pong","error":null})"},
        {R"({"id": 4294967301, "method": "mining.ping"})", true,
         R"({"id":4294967301,"result":"pong","error":null})"},
        {R"({"id": "7", "method": "MINING.PING"})", true, R"({"id":0,"result":"pong","error":null})"},
        {R"({"method": "mining.ping", "params": []})", false, ""},
        {R"({"id": null, "method": "mining.ping"})", false, ""},
        {R"({"id": null, "method": "client.get_version"})", false, ""},
        {R"({"method": "client.show_message", "params": ["hello"]})", true, ""},
        {R"({"id": null, "method": "mining.frobnicate"})", false, ""},
        {R"({"id":4,"result":true,"error":null})", false, ""},
        {R"({"id":4,"method":7})", false, ""},
        {R"({"id": 18446744073709551616, "method": "mining.ping"})", false, ""},
        {R"(not json at all)", false, ""},
        {R"([1, 2, 3])", false, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dispatch_stratum_method(session, c.request), c.result) << c.request;
        // Each case with a reply reads exactly one line, in order, so a stray line from a no-reply
        // case would shift every later comparison.
        if (*c.reply) {
            EXPECT_EQ(reply(), c.reply) << c.request;
        }
    }
    // Nothing else was sent for the cases without a reply.
    EXPECT_EQ(pool.next_line(200), std::nullopt);
}

TEST_F(MethodsTest, MessagesOfTheMethods)
{
    log_capture log;
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": 1, "method": "client.show_message", "params": ["hi"]})"));
    EXPECT_TRUE(log.has("MESSAGE FROM SERVER: hi"));
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": 1, "method": "client.get_algo"})"));
    EXPECT_TRUE(log.has("Pool asked your algo parameter"));
    EXPECT_FALSE(dispatch_stratum_method(session, "{oops"));
    EXPECT_TRUE(log.contains("JSON decode failed(1): "));
    // opt_debug unlocks the unknown-method and ping messages; then opt_quiet silences the algo
    // message, and the log is cleared first so the earlier copy of that message cannot pass the
    // check.
    opt_debug = true;
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": 1, "method": "mining.unheard"})"));
    EXPECT_TRUE(log.has("unknown stratum method mining.unheard!"));
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": 1, "method": "mining.ping"})"));
    EXPECT_TRUE(log.has("Pool ping"));
    opt_debug = false;
    opt_quiet = true;
    log.clear();
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": 1, "method": "client.get_algo"})"));
    EXPECT_FALSE(log.has("Pool asked your algo parameter"));
}

// With stats_sharing on, client.get_stats reads the host through fake_host_root (cpuinfo text) and
// fake_host_ops (CPU feature bits), and the reply's result must hold exactly the listed keys in
// that order.
TEST_F(MethodsTest, StatisticsWhenSharing)
{
    fake_host_root root;
    root.write("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
                                "model name\t: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\nstepping\t: 4\n"
                                "processor\t: 1\nmodel name\t: other\n");
    fake_host_state cpu;
    cpu.leaf1[2] = (1u << 28) | (1u << 25); // AVX and AES-NI
    cpu.leaf7[1] = 1u << 5;                 // AVX2
    fake_host_ops ops(cpu);
    // These globals feed the reply; num_processors is restored and total_hashrate zeroed right
    // after the call so later tests see their usual values.
    stats_sharing = true;
    total_hashrate.store(12345);
    int saved_processors = num_processors;
    num_processors = 8;

    log_capture log;
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": 3, "method": "client.get_stats"})"));
    num_processors = saved_processors;
    total_hashrate.store(0);
    std::string line = reply();
    EXPECT_TRUE(log.has("sharing CPU stats with freq 2.10GHz"));
    json_error_t err;
    json_t *root_json = json_loads(line.c_str(), 0, &err);
    ASSERT_NE(root_json, nullptr) << line;
    json_t *result = json_object_get(root_json, "result");
    ASSERT_TRUE(json_is_object(result)) << line;
    const char *keys[] = {"algo",      "type",       "device", "vendorid", "arch",  "freq",  "memf",
                          "power",     "khashes",    "intensity", "throughput", "client", "os", "driver"};
    std::size_t i = 0;
    const char *key;
    json_t *value;
    // Walks result in the order jansson yields its members and compares each key with the next
    // expected one; ASSERT_LT stops before reading past keys when the reply has extra members.
    json_object_foreach(result, key, value)
    {
        ASSERT_LT(i, std::size(keys));
        EXPECT_STREQ(key, keys[i++]);
    }
    EXPECT_EQ(i, std::size(keys));
    EXPECT_STREQ(json_string_value(json_object_get(result, "algo")), "hoohashv110");
    // device is the first model name line cut before its " @" frequency part, and freq is that
    // 2.10GHz written in MHz, 2100; the second processor's model name is not used.
    EXPECT_STREQ(json_string_value(json_object_get(result, "device")), "Intel(R) Xeon(R) Gold 6130 CPU");
    EXPECT_STREQ(json_string_value(json_object_get(result, "vendorid")), "6:5504:8");
    EXPECT_STREQ(json_string_value(json_object_get(result, "arch")), "AVX2 NI");
    EXPECT_EQ(json_integer_value(json_object_get(result, "freq")), 2100);
    // khashes is total_hashrate divided by 1000: 12345 gives 12.345.
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(result, "khashes")), 12.345);
    EXPECT_STREQ(json_string_value(json_object_get(result, "client")), "brindle/1.0.4");
    EXPECT_TRUE(json_is_null(json_object_get(root_json, "error")));
    // The raw text must start with the id, then result opening with algo and type, so the order of
    // members in the written line is checked, not only the parsed values.
    EXPECT_EQ(line.rfind(R"({"id": 3, "result": {"algo": "hoohashv110", "type": "cpu", )", 0), 0u) << line;
    json_decref(root_json);
}

TEST_F(MethodsTest, DifficultyToHooHashTarget)
{
    // Each doubling of difficulty halves the 32-byte target: 1 gives 00000000 then all f, 2 gives
    // 000000007f then f; 65536 = 2^16 adds two more zero bytes. 1.52587890625e-05 = 2^-16 shifts
    // the ones 16 bits the other way, leaving two zero bytes at the end; 2^-40 would exceed 256
    // bits and caps at all ones; 1e300 falls to all zero.
    struct {
        const char *params;
        const char *target;
    } cases[] = {
        {"[1]", "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"[1.0]", "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"[65536]", "000000000000ffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"[1.52587890625e-05]", "0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff0000"},
        {"[2]", "000000007fffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"[9.094947017729282e-13]", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}, // 2^-40
        {"[1e300]", "0000000000000000000000000000000000000000000000000000000000000000"},
    };
    for (const auto &c : cases) {
        // Flags are lowered before each line so all_flags_raised shows that this dispatch raised
        // them, not an earlier one.
        env.lower_flags();
        std::string line = std::string(R"({"id": null, "method": "mining.set_difficulty", "params": )") + c.params + "}";
        EXPECT_TRUE(dispatch_stratum_method(session, line)) << c.params;
        EXPECT_EQ(bin2hex(session.hoo_target, 32), c.target) << c.params;
        EXPECT_TRUE(env.all_flags_raised());
    }
    // next_diff keeps the last difficulty given, 1e300, even though its target came out all zero.
    EXPECT_DOUBLE_EQ(session.next_diff, 1e300);
}

TEST_F(MethodsTest, DifficultyAtOrBelowZeroRefused)
{
    // A difficulty of 16 is set first so each refusal can be checked against a known next_diff and
    // target.
    ASSERT_TRUE(dispatch_stratum_method(session, R"({"method": "mining.set_difficulty", "params": [16]})"));
    const std::string kept = bin2hex(session.hoo_target, 32);
    // Zero, a negative, a string, an empty array, null params, an object or a null entry all log
    // the same message and return false; the flags are still raised, while next_diff and the
    // target stay as they were.
    for (const char *params : {"[0]", "[-1]", "[0.0]", "[\"8\"]", "[]", "null", "{}", "[null]"}) {
        log_capture log;
        env.lower_flags();
        std::string line = std::string(R"({"method": "mining.set_difficulty", "params": )") + params + "}";
        EXPECT_FALSE(dispatch_stratum_method(session, line)) << params;
        EXPECT_TRUE(log.has("DIFFICULTY OF ZERO????")) << params;
        EXPECT_TRUE(env.all_flags_raised());
        EXPECT_EQ(session.next_diff, 16);
        EXPECT_EQ(bin2hex(session.hoo_target, 32), kept);
    }
}

namespace {

std::string notify(const std::string &params)
{
    // A null id marks the notify as needing no reply, so nothing is read back from the pool.
    return R"({"id": null, "method": "mining.notify", "params": )" + params + "}";
}

} // namespace

TEST_F(MethodsTest, HooNotifyStoresJobWithFullWords)
{
    log_capture log;
    ASSERT_TRUE(dispatch_stratum_method(
        session, notify(R"(["job-1", [18446744073709551615, 9223372036854775808, 0, 81985529216486895], 1791717730261])")));
    EXPECT_TRUE(env.all_flags_raised());
    EXPECT_TRUE(session.hoo_ready);
    EXPECT_STREQ(session.hoo_job_id, "job-1");
    EXPECT_EQ(session.hoo_header_len, 40u);
    EXPECT_EQ(session.hoo_header[0], UINT64_MAX);
    EXPECT_EQ(session.hoo_header[1], uint64_t(1) << 63);
    EXPECT_EQ(session.hoo_header[2], 0u);
    // 81985529216486895 is 0x0123456789abcdef; word 3 starts at byte 24, where its low byte ef
    // lands.
    EXPECT_EQ(session.hoo_header[3], 0x0123456789abcdefu);
    EXPECT_EQ(session.hoo_header[4], 1791717730261u);
    // Little-endian bytes: the first word's bytes come first.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(session.hoo_header)[24], 0xef);
    EXPECT_FALSE(log.contains("protocol mismatch"));

    // Method name in any case; members in any order; extra members ignored.
    ASSERT_TRUE(dispatch_stratum_method(
        session, R"({"params": ["j2", [1, 2, 3, 4, 5], -1], "extra": {}, "method": "MINING.NOTIFY"})"));
    EXPECT_STREQ(session.hoo_job_id, "j2");
    EXPECT_EQ(session.hoo_header_len, 48u);
    EXPECT_EQ(session.hoo_header[5], UINT64_MAX); // a negative timestamp keeps its 64-bit value
    EXPECT_TRUE(log.has("HOO header length is not 40 (got 48), protocol mismatch?"));

    // The longest id is kept whole.
    const std::string id63(63, 'k');
    // 63 characters is the longest id accepted; 64 is refused below. A timestamp of 0 is stored as
    // word 4.
    ASSERT_TRUE(dispatch_stratum_method(session, notify(R"([")" + id63 + R"(", [1, 2, 3, 4], 0])")));
    EXPECT_EQ(std::string(session.hoo_job_id), id63);
    EXPECT_EQ(session.hoo_header[4], 0u);
}

TEST_F(MethodsTest, HooNotifyRefusals)
{
    // A good job is stored first; each refused notify must leave its id, header length and
    // timestamp word unchanged while still raising the flags.
    ASSERT_TRUE(dispatch_stratum_method(session, notify(R"(["keep", [1, 2, 3, 4], 77])")));
    // words31 becomes "0,1,...,30", 31 words; words32 is then rebuilt from words31 with ",31"
    // appended, 32 words, replacing what the loop appended to it.
    std::string words31, words32;
    for (int i = 0; i < 32; i++)
        (i < 31 ? words31 : words32) += std::to_string(i) + (i < 30 ? "," : "");
    words32 = words31 + ",31";
    // The message names the first bad header field by its index from 0; 4e0 is read as a real, not
    // an integer, so it is refused like 1.5. 32 header words plus the timestamp overflow the
    // header, and a job id with an embedded NUL counts as 3 characters and is refused.
    struct {
        std::string params;
        std::string message;
    } cases[] = {
        {R"(["j", [1, -1, 3, 4], 5])", "Hoo notify: header field 1 is not a JSON uint!"},
        {R"(["j", [1.5, 2, 3, 4], 5])", "Hoo notify: header field 0 is not a JSON uint!"},
        {R"(["j", [1, 2, 3, 4e0], 5])", "Hoo notify: header field 3 is not a JSON uint!"},
        {R"(["j", [1, 2, "3", 4], 5])", "Hoo notify: header field 2 is not a JSON uint!"},
        {R"(["j", [1, 2, null, 4], 5])", "Hoo notify: header field 2 is not a JSON uint!"},
        {R"(["j", [1, 2, 3, [4]], 5])", "Hoo notify: header field 3 is not a JSON uint!"},
        {"[\"j\", [" + words32 + "], 5]", "Hoo notify: header buffer too small for 32 fields!"},
        {R"(["j", [1, 2, 3, 4]])", "Hoo notify: params is not an array or too short!"},
        {R"({"job": "j"})", "Hoo notify: params is not an array or too short!"},
        {R"(null)", "Hoo notify: params is not an array or too short!"},
        {R"([7, [1, 2, 3, 4], 5])", "Hoo notify: job id is not a JSON string!"},
        {R"(["j", "1,2,3,4", 5])", "Hoo notify: header is not a JSON array!"},
        // A timestamp of another type would be hashed as 0: every share invalid.
        {R"(["j", [1, 2, 3, 4], "1791717730261"])", "Hoo notify: timestamp is not a JSON integer!"},
        {R"(["j", [1, 2, 3, 4], 1791717730261.5])", "Hoo notify: timestamp is not a JSON integer!"},
        {R"(["j", [1, 2, 3, 4], 1e3])", "Hoo notify: timestamp is not a JSON integer!"},
        {R"(["j", [1, 2, 3, 4], null])", "Hoo notify: timestamp is not a JSON integer!"},
        {"[\"" + std::string(64, 'k') + "\", [1, 2, 3, 4], 5]", "Hoo notify: job id of 64 characters refused!"},
        {R"(["a\u0000b", [1, 2, 3, 4], 5])", "Hoo notify: job id of 3 characters refused!"},
    };
    for (const auto &c : cases) {
        log_capture log;
        env.lower_flags();
        EXPECT_FALSE(dispatch_stratum_method(session, notify(c.params))) << c.params;
        EXPECT_TRUE(log.has(c.message)) << c.params;
        EXPECT_TRUE(env.all_flags_raised()) << c.params;
        EXPECT_STREQ(session.hoo_job_id, "keep");
        EXPECT_EQ(session.hoo_header_len, 40u);
        EXPECT_EQ(session.hoo_header[4], 77u);
    }
    // No params at all.
    log_capture log;
    // A notify with no params member at all gets the same refusal as a short array.
    EXPECT_FALSE(dispatch_stratum_method(session, R"({"method": "mining.notify"})"));
    EXPECT_TRUE(log.has("Hoo notify: params is not an array or too short!"));

    // 31 words fill the header with the timestamp.
    ASSERT_TRUE(dispatch_stratum_method(session, notify("[\"full\", [" + words31 + "], 9]")));
    // 31 words plus the timestamp make 32 words, 32 × 8 = 256 bytes, with the timestamp in word
    // 31; one more header word is the refused 32-field case.
    EXPECT_EQ(session.hoo_header_len, 256u);
    EXPECT_EQ(session.hoo_header[31], 9u);
}

TEST_F(MethodsTest, HooNotifyWordsBeyondSixtyFourBitsRefused)
{
    ASSERT_TRUE(dispatch_stratum_method(session, notify(R"(["keep", [1, 2, 3, 4], 77])")));
    // 18446744073709551616 is 2^64, one past the largest 64-bit value, so a header word or
    // timestamp that large is refused and the kept job stays.
    for (const char *params : {R"(["j", [18446744073709551616, 2, 3, 4], 5])",
                               R"(["j", [1, 2, 3, 99999999999999999999999999999], 5])",
                               R"(["j", [1, 2, 3, 4], 18446744073709551616])"}) {
        log_capture log;
        EXPECT_FALSE(dispatch_stratum_method(session, notify(params))) << params;
        EXPECT_STREQ(session.hoo_job_id, "keep");
    }
    // A request id beyond 64 bits makes the whole line unreadable.
    EXPECT_FALSE(dispatch_stratum_method(
        session, R"({"id": 18446744073709551616, "method": "mining.notify", "params": ["j", [1, 2, 3, 4], 5]})"));
    EXPECT_STREQ(session.hoo_job_id, "keep");
}

TEST_F(MethodsTest, ExtranonceMethods)
{
    log_capture log;
    // set_extranonce stores the text as given, cut to 31 characters (40 'e's keep 31);
    // mining.set_extranonce follows the hex and 2-to-16 size rules of parse_extranonce, so size 17
    // is refused.
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": null, "method": "set_extranonce", "params": ["00ab"]})"));
    EXPECT_STREQ(session.hoo_extranonce, "00ab");
    EXPECT_TRUE(log.has("Set Hoo extranonce (Test): 00ab"));
    const std::string long_text(40, 'e');
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"method": "set_extranonce", "params": [")" + long_text + "\"]}"));
    EXPECT_EQ(std::string(session.hoo_extranonce), std::string(31, 'e'));

    EXPECT_TRUE(dispatch_stratum_method(session, R"({"method": "mining.set_extranonce", "params": ["a1b2c3", 4]})"));
    EXPECT_EQ(session.xnonce1, (std::vector<uint8_t>{0xa1, 0xb2, 0xc3}));
    EXPECT_EQ(session.xnonce2_size, 4u);
    EXPECT_FALSE(dispatch_stratum_method(session, R"({"method": "mining.set_extranonce", "params": ["a1", 17]})"));

    // Outside the HooHash road the bare name is an unknown method.
    opt_hoo = false;
    // With opt_hoo off, the id of 2 lets the unknown-method reply be sent back.
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"id": 2, "method": "set_extranonce", "params": ["ff"]})"));
    EXPECT_EQ(reply(), R"({"id": 2, "result": false, "error": {"code": 38, "message": "unknown method"}})");
}

TEST_F(MethodsTest, ReconnectTakesHostAndPort)
{
    struct {
        const char *params;
        const char *url;
    } good[] = {
        {R"(["pool.example", "3333"])", "stratum+tcp://pool.example:3333"},
        {R"(["pool.example", 3333])", "stratum+tcp://pool.example:3333"},
        {R"(["10.1.2.3", 65535, 0])", "stratum+tcp://10.1.2.3:65535"},
    };
    for (const auto &c : good) {
        // The connection is reopened each round because a successful reconnect closes it, and
        // pool_url is set back to the loopback server after each case.
        ASSERT_TRUE(open_stratum_connection(session, session.pool_url));
        log_capture log;
        EXPECT_TRUE(dispatch_stratum_method(session, std::string(R"({"method": "client.reconnect", "params": )") +
                                                         c.params + "}"));
        EXPECT_EQ(session.pool_url, c.url);
        EXPECT_EQ(session.http_conn, nullptr);
        EXPECT_TRUE(log.has(std::string("Server requested reconnection to ") + c.url));
        session.pool_url = "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
    }

    // A TLS session stays TLS, whatever the case of its scheme.
    for (const char *tls_url : {"stratum+tcps://pool.example:443", "STRATUM+TCPS://pool.example:443"}) {
        // The scheme is matched in any case and written in lowercase, so a TLS URL in capitals
        // still gives stratum+tcps with the new host and port.
        session.pool_url = tls_url;
        EXPECT_TRUE(
            dispatch_stratum_method(session, R"({"method": "client.reconnect", "params": ["other.example", 4443]})"));
        EXPECT_EQ(session.pool_url, "stratum+tcps://other.example:4443") << tls_url;
    }

    // Refused: nothing changes.
    session.pool_url = "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
    ASSERT_TRUE(open_stratum_connection(session, session.pool_url));
    // Refused: ports 0, 65536 and -1, a non-numeric or empty port string, missing or swapped
    // params, empty params, an empty host, a host holding @, / or :, and a real 3333.0; the
    // connection stays open and pool_url is unchanged.
    for (const char *params : {R"(["h", 0])", R"(["h", 65536])", R"(["h", -1])", R"(["h", "33a"])", R"(["h", ""])",
                               R"(["h"])", R"([3333, "h"])", R"([])", R"(null)", R"(["", 3333])",
                               R"(["user@h", 3333])", R"(["h/path", 3333])", R"(["h:1", 3333])", R"(["h", 3333.0])"}) {
        EXPECT_FALSE(dispatch_stratum_method(session, std::string(R"({"method": "client.reconnect", "params": )") +
                                                          params + "}"))
            << params;
        EXPECT_NE(session.http_conn, nullptr) << params;
    }
    EXPECT_EQ(session.pool_url, "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()));

    // With no-redirect the session stays where it is.
    opt_no_redirect = true;
    log_capture log;
    // With opt_no_redirect on, the request still returns true and logs the URL it would have used,
    // but the connection is left open.
    EXPECT_TRUE(dispatch_stratum_method(session, R"({"method": "client.reconnect", "params": ["far.example", 1]})"));
    EXPECT_TRUE(log.has("Ignoring request to reconnect to stratum+tcp://far.example:1"));
    EXPECT_NE(session.http_conn, nullptr);
}

TEST_F(MethodsTest, NotifyOnTheJanssonPathOnlyOutsideHooHash)
{
    // A notify that the fast reader does not take (a "method" that is not
    // first among equals) ends in the jansson path, which refuses it.
    log_capture log;
    // The line has two "method" members; it reaches the jansson path as mining.notify, which with
    // opt_hoo on logs the BUG line and returns false instead of storing a job.
    EXPECT_FALSE(dispatch_stratum_method(session, R"({"method": 1, "method": "mining.notify", "params": []})"));
    EXPECT_TRUE(log.has("BUG STRATUM NOTIFY CALL with opt_hoo"));
}
