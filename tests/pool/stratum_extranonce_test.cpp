// Extranonce1 and extranonce2 size taken from a JSON params array.
#include <gtest/gtest.h>

#include <jansson.h>

#include "core/options.h"
#include "pool/stratum_session.h"
#include "support/log_capture.h"

namespace {

// Owns one parsed jansson value and releases it with json_decref at scope end; JSON_DECODE_ANY
// lets the text be any JSON value, so the object case {"a": 1} still loads and reaches
// parse_extranonce instead of failing ASSERT_NE.
struct json_ref {
    json_t *value;
    explicit json_ref(const char *text) : value(json_loads(text, JSON_DECODE_ANY, nullptr)) {}
    ~json_ref() { json_decref(value); }
};

// Builds an expected byte vector from int literals, each cut to uint8_t, so expectations read as
// {0x0a, 0x1b}.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(uint8_t(b));
    return out;
}

} // namespace

TEST(ParseExtranonce, SizesAndMessages)
{
    // Accepted sizes run from 2 to 16; 1, 17 and -4 fail the range test, and 4294967300 is 2^32 +
    // 4, which would read as 4 if cut to 32 bits, yet must fail too. A zero, a string, a real or a
    // missing size fails with the extranonce2_size message, and a non-string extranonce1 or an
    // index outside the array fails first with the extranonce1 message.
    struct { const char *params; int index; bool ok; const char *message; } cases[] = {
        {"[\"0a1B\", 4]", 0, true, nullptr},
        {"[\"0a1B\", 2]", 0, true, nullptr},
        {"[\"0a1B\", 16]", 0, true, nullptr},
        {"[[], \"0a1B\", 8]", 1, true, nullptr},
        {"[\"0a1B\", 1]", 0, false, "Failed to get valid n2size in parse_extranonce"},
        {"[\"0a1B\", 17]", 0, false, "Failed to get valid n2size in parse_extranonce"},
        {"[\"0a1B\", -4]", 0, false, "Failed to get valid n2size in parse_extranonce"},
        {"[\"0a1B\", 4294967300]", 0, false, "Failed to get valid n2size in parse_extranonce"},
        {"[\"0a1B\", 0]", 0, false, "Failed to get extranonce2_size"},
        {"[\"0a1B\", \"4\"]", 0, false, "Failed to get extranonce2_size"},
        {"[\"0a1B\", 4.0]", 0, false, "Failed to get extranonce2_size"},
        {"[\"0a1B\"]", 0, false, "Failed to get extranonce2_size"},
        {"[12, 4]", 0, false, "Failed to get extranonce1"},
        {"[null, 4]", 0, false, "Failed to get extranonce1"},
        {"[]", 0, false, "Failed to get extranonce1"},
        {"{\"a\": 1}", 0, false, "Failed to get extranonce1"},
        {"[\"0a1B\", 4]", -1, false, "Failed to get extranonce1"},
    };
    for (auto &c : cases) {
        // A fresh capture and session for each case, so a message or size left by one case cannot
        // satisfy the next.
        log_capture log;
        stratum_session s;
        json_ref params(c.params);
        ASSERT_NE(params.value, nullptr) << c.params;
        EXPECT_EQ(parse_extranonce(s, params.value, c.index), c.ok) << c.params;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.params;
            EXPECT_EQ(s.xnonce2_size, 0u) << c.params; // nothing stored
        }
    }
    // A null params value must be refused; this call passes the global stratum session rather than
    // s.
    EXPECT_FALSE(parse_extranonce(stratum, nullptr, 0));
}

TEST(ParseExtranonce, StoresWholeHexPairs)
{
    stratum_session s;
    json_ref params("[\"0a1B\", 4]");
    ASSERT_TRUE(parse_extranonce(s, params.value, 0));
    EXPECT_EQ(s.xnonce1, bytes({0x0a, 0x1b}));
    EXPECT_EQ(s.xnonce1_size, 2u);
    EXPECT_EQ(s.xnonce2_size, 4u);

    json_ref odd("[\"abcde\", 3]"); // an odd length keeps the whole pairs only
    ASSERT_TRUE(parse_extranonce(s, odd.value, 0));
    EXPECT_EQ(s.xnonce1, bytes({0xab, 0xcd}));
    EXPECT_EQ(s.xnonce2_size, 3u);

    // An empty hex string is still accepted and leaves xnonce1 empty with size 0.
    json_ref empty("[\"\", 8]");
    ASSERT_TRUE(parse_extranonce(s, empty.value, 0));
    EXPECT_TRUE(s.xnonce1.empty());
    EXPECT_EQ(s.xnonce1_size, 0u);
}

TEST(ParseExtranonce, BadHexIsReportedAndLeftZero)
{
    log_capture log;
    stratum_session s;
    json_ref params("[\"12zz34\", 4]");
    // The parse still returns true: six characters give three bytes, the valid pair 12 is stored,
    // the pair zz is logged, and the bytes from there on stay zero.
    EXPECT_TRUE(parse_extranonce(s, params.value, 0));
    EXPECT_TRUE(log.contains("hex2bin failed on 'zz'"));
    EXPECT_EQ(s.xnonce1, bytes({0x12, 0, 0}));
    // A 0x prefix, a space or a sign is not read as hex: four characters still give two bytes,
    // both left zero.
    for (const char *text : {"[\"0x12\", 4]", "[\" 1+2\", 4]"}) {
        json_ref signs(text);
        EXPECT_TRUE(parse_extranonce(s, signs.value, 0));
        EXPECT_EQ(s.xnonce1, bytes({0, 0})) << text;
    }
}

TEST(ParseExtranonce, DebugLineForSetExtranonce)
{
    log_capture log;
    // opt_debug is process-wide, so it is cleared right after the call and before the log check,
    // leaving later tests unaffected.
    opt_debug = true;
    stratum_session s;
    json_ref params("[\"f00d\", 4]");
    EXPECT_TRUE(parse_extranonce(s, params.value, 0));
    opt_debug = false;
    EXPECT_TRUE(log.contains("Stratum set nonce f00d with extranonce2 size=4"));
}
