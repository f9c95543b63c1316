// Hex decoding, JSON hex members and payout-address scripts.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// Every line the log sink is given lands here; it is cleared before each test and before each
// table case, so a case sees only the lines it caused.
std::vector<std::string> lines;
void capture_line(const char *text, std::size_t length) { lines.emplace_back(text, length); }
// The system-log half of the sink is not looked at by these tests.
void capture_syslog(int, const char *) {}
const log_sink capture = {capture_line, capture_syslog};

// The capture sink is installed before each test and taken away after it, so logging from other
// tests never reaches the shared vector.
struct HexTest : ::testing::Test {
    void SetUp() override
    {
        lines.clear();
        log_set_sink(&capture);
    }
    void TearDown() override { log_set_sink(nullptr); }

    // The single captured line's message, or "" when nothing was logged.
    static std::string only_message()
    {
        // Returns "" when nothing was logged; more than one line is reported as a failure, and the
        // first line is still returned so the message check can go on.
        if (lines.empty())
            return "";
        EXPECT_EQ(lines.size(), 1u);
        return lines[0];
    }
};

TEST_F(HexTest, Hex2binTable)
{
    // In each case the output buffer starts as eight 0xee bytes, so a byte that hex2bin never
    // wrote shows up as 0xee; for example "0a1B" with len 1 must give 0x0a and leave out[1] at
    // 0xee.
    struct Case {
        const char *text;
        size_t len;
        bool ok;
        std::vector<uint8_t> bytes; // expected start of the output
        const char *message;        // expected in the log, nullptr: nothing logged
    } cases[] = {
        {"0a1B", 2, true, {0x0a, 0x1b}, nullptr},
        {"0a1B", 1, true, {0x0a, 0xee}, nullptr},          // stops after len bytes
        {"0a1Bzz", 2, true, {0x0a, 0x1b, 0xee}, nullptr},  // text beyond 2 * len ignored
        {"0a1", 1, true, {0x0a, 0xee}, nullptr},
        {"0a1B", 3, false, {0x0a, 0x1b, 0xee}, nullptr},   // text too short, no message
        {"", 1, false, {0xee}, nullptr},
        {"zz", 0, true, {0xee}, nullptr},                  // length 0 is done at once
        {"", 0, true, {0xee}, nullptr},
        {"ffFF00", 3, true, {0xff, 0xff, 0x00}, nullptr},
        {"0a1", 2, false, {0x0a}, "hex2bin str truncated"},
        {"a", 1, false, {0xee}, "hex2bin str truncated"},
        {"zz", 1, false, {0xee}, "hex2bin failed on 'zz'"},
        {" f", 1, false, {0xee}, "hex2bin failed on ' f'"},
        {"-1", 1, false, {0xee}, "hex2bin failed on '-1'"},
        {"+f", 1, false, {0xee}, "hex2bin failed on '+f'"},
        {"f ", 1, false, {0xee}, "hex2bin failed on 'f '"},
        {"0x", 1, false, {0xee}, "hex2bin failed on '0x'"},
        {"00g0", 2, false, {0x00, 0xee}, "hex2bin failed on 'g0'"},
    };
    for (const auto &c : cases) {
        lines.clear();
        std::array<uint8_t, 8> out;
        // Refilled for every case so that bytes from the previous case cannot pass for bytes this
        // case wrote.
        out.fill(0xee);
        EXPECT_EQ(hex2bin(out.data(), c.text, c.len), c.ok) << '"' << c.text << "\" len " << c.len;
        // Only as many bytes as the case lists are checked; the rest of the buffer is not
        // compared.
        for (size_t i = 0; i < c.bytes.size(); i++)
            EXPECT_EQ(out[i], c.bytes[i]) << '"' << c.text << "\" byte " << i;
        // A null message means the case must log nothing at all, even when it fails (for example
        // text too short for len with no partial digit).
        std::string logged = only_message();
        if (c.message) {
            EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged, "") << '"' << c.text << '"';
        }
    }
}

TEST_F(HexTest, Hex2binNullTextIsRefused)
{
    // A null text must fail without touching the output byte.
    uint8_t out[1] = {0xee};
    EXPECT_FALSE(hex2bin(out, nullptr, 1));
    EXPECT_EQ(out[0], 0xee);
}

TEST_F(HexTest, JsonHexField)
{
    json_error_t error;
    // One object with a member of each kind: valid hex, a number, an empty string, an odd-length
    // string, bad digits and a JSON null.
    json_t *obj = json_loads(R"({"good":"0a1B","num":12,"empty":"","odd":"abc","bad":"zz","null":null})", 0, &error);
    ASSERT_NE(obj, nullptr);

    uint8_t out[2] = {};
    EXPECT_TRUE(json_hex_field(obj, "good", out, 2));
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0x1b);
    EXPECT_EQ(only_message(), "");

    // A missing or non-string member fails with its own message; "empty" fails silently, while
    // "odd" and "bad" reach hex2bin and carry its messages.
    struct Case {
        const char *name;
        const char *message;
    } failures[] = {
        {"missing", "JSON key 'missing' not found"},
        {"num", "JSON key 'num' is not a string"},
        {"null", "JSON key 'null' is not a string"},
        {"empty", nullptr},
        {"odd", "hex2bin str truncated"},
        {"bad", "hex2bin failed on 'zz'"},
    };
    for (const auto &c : failures) {
        lines.clear();
        EXPECT_FALSE(json_hex_field(obj, c.name, out, 2)) << c.name;
        std::string logged = only_message();
        if (c.message)
            EXPECT_NE(logged.find(c.message), std::string::npos) << c.name << ": " << logged;
        else
            EXPECT_EQ(logged, "") << c.name;
    }
    // The object is released before the null-object call, which must fail without needing any
    // object.
    json_decref(obj);

    lines.clear();
    EXPECT_FALSE(json_hex_field(nullptr, "good", out, 2));
}

// --- payout addresses --------------------------------------------------------

std::array<uint8_t, 4> checksum_of(const uint8_t *data, size_t len)
{
    // Checksum is the first four bytes of SHA-256 applied twice to the data.
    uint8_t first[SHA256_DIGEST_LENGTH], second[SHA256_DIGEST_LENGTH];
    SHA256(data, len, first);
    SHA256(first, sizeof first, second);
    return {second[0], second[1], second[2], second[3]};
}

// Works on a by-value copy: it repeatedly divides the big-endian number in bytes by 58 in place,
// collects remainders least significant first, then adds one '1' per leading zero byte and
// reverses. Worked example: {0x00, 0x3a} gives zeros 1; 58 divides to 1 rem 0 ('1'), then 1 to 0
// rem 1 ('2'), so digits "12", plus '1' gives "121", reversed "121".
std::string base58_encode(std::vector<uint8_t> bytes)
{
    static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string digits;
    size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0)
        zeros++;
    size_t start = zeros;
    while (start < bytes.size()) {
        unsigned remainder = 0;
        for (size_t i = start; i < bytes.size(); i++) {
            unsigned value = remainder * 256 + bytes[i];
            bytes[i] = uint8_t(value / 58);
            remainder = value % 58;
        }
        digits.push_back(alphabet[remainder]);
        // Skips the quotient's new leading zeros so each pass divides only the part still
        // non-zero; the loop ends when all bytes are zero.
        while (start < bytes.size() && bytes[start] == 0)
            start++;
    }
    digits.append(zeros, '1');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Bytes first, first+7, first+14, … wrapping modulo 256, so different seeds give different hashes.
std::array<uint8_t, 20> sample_hash(uint8_t first)
{
    std::array<uint8_t, 20> h;
    for (int i = 0; i < 20; i++)
        h[i] = uint8_t(first + 7 * i);
    return h;
}

// version + hash + checksum, optionally with one checksum bit flipped.
std::string make_address(uint8_t version, const std::array<uint8_t, 20> &hash, bool break_checksum = false)
{
    // 1 version byte plus 20 hash bytes, with the 4-byte checksum of those 21 bytes appended: 25
    // bytes before encoding.
    std::vector<uint8_t> raw{version};
    raw.insert(raw.end(), hash.begin(), hash.end());
    auto sum = checksum_of(raw.data(), raw.size());
    // Flipping one bit leaves the length and characters valid while making the checksum mismatch.
    if (break_checksum)
        sum[3] ^= 0x01;
    raw.insert(raw.end(), sum.begin(), sum.end());
    return base58_encode(raw);
}

// The first n bytes of the global script buffer, for comparison with the expected script.
std::vector<uint8_t> script_bytes(size_t n) { return {opt_coinbase_script, opt_coinbase_script + n}; }

std::vector<uint8_t> expected_script(uint8_t version, const std::array<uint8_t, 20> &hash)
{
    std::vector<uint8_t> s;
    // Versions 5 and 196 expect a 23-byte script (2 prefix bytes, the hash, 1 suffix byte); every
    // other version expects 25 bytes (3 prefix, hash, 2 suffix).
    if (version == 5 || version == 196) {
        s = {0xa9, 0x14};
        s.insert(s.end(), hash.begin(), hash.end());
        s.push_back(0x87);
    } else {
        s = {0x76, 0xa9, 0x14};
        s.insert(s.end(), hash.begin(), hash.end());
        s.push_back(0x88);
        s.push_back(0xac);
    }
    return s;
}

TEST(PayoutAddress, VersionsGiveTheirScripts)
{
    struct Case {
        uint8_t version;
        size_t length;
        char first; // first character of the address
    } cases[] = {{0, 25, '1'}, {5, 23, '3'}, {196, 23, '2'}, {111, 25, 'm'}};
    for (const auto &c : cases) {
        auto hash = sample_hash(uint8_t(0x10 + c.version));
        std::string address = make_address(c.version, hash);
        // Checking the first character confirms the helper produced an address of the form the
        // case means before the parser is tried.
        ASSERT_EQ(address[0], c.first) << address;
        // Cleared so that bytes left by the previous case cannot match.
        std::memset(opt_coinbase_script, 0, sizeof opt_coinbase_script);
        ASSERT_EQ(payout_address_script(address.c_str()), c.length) << address;
        EXPECT_EQ(script_bytes(c.length), expected_script(c.version, hash)) << address;
    }
}

TEST(PayoutAddress, KnownMainnetAddress)
{
    const std::array<uint8_t, 20> hash = {0x62, 0xe9, 0x07, 0xb1, 0x5c, 0xbf, 0x27, 0xd5, 0x42, 0x53,
                                          0x99, 0xeb, 0xf6, 0xf0, 0xfb, 0x50, 0xeb, 0xb8, 0x8f, 0x18};
    // A fixed address that must decode to the hash above, checking the parser against an encoding
    // not produced by this file's helper.
    ASSERT_EQ(payout_address_script("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"), 25u);
    EXPECT_EQ(script_bytes(25), expected_script(0, hash));
}

TEST(PayoutAddress, LeadingOnesMustMatchLeadingZeroBytes)
{
    // Version 0 and a hash starting with a zero byte: two leading zero bytes.
    auto hash = sample_hash(0x00);
    // Version 0 plus a hash whose first byte is 0 gives two leading zero bytes, hence exactly two
    // leading '1's.
    std::string address = make_address(0, hash);
    ASSERT_EQ(address.substr(0, 3), std::string("11") + address[2]);
    ASSERT_NE(address[2], '1');
    EXPECT_EQ(payout_address_script(address.c_str()), 25u);
    EXPECT_EQ(script_bytes(25), expected_script(0, hash));

    std::string one_zero = make_address(0, sample_hash(0x42));
    EXPECT_EQ(payout_address_script(one_zero.c_str()), 25u);
    // An extra leading '1' adds a zero byte, so the number no longer fits 25 bytes and must be
    // refused.
    EXPECT_EQ(payout_address_script(("1" + one_zero).c_str()), 0u);
    EXPECT_EQ(payout_address_script(("1" + address).c_str()), 0u);
}

TEST(PayoutAddress, InvalidAddressesLeaveTheScriptAlone)
{
    std::vector<std::string> invalid = {
        "",
        make_address(0, sample_hash(0x21), true),
        make_address(5, sample_hash(0x22), true),
        make_address(196, sample_hash(0x23), true),
    };
    std::string good = make_address(0, sample_hash(0x24));
    std::string last_changed = good;
    // Changes the last character between '2' and '3', which changes the checksum's value.
    last_changed.back() = last_changed.back() == '2' ? '3' : '2';
    invalid.push_back(last_changed);
    // Characters outside the alphabet used by base58_encode, put in the middle of an otherwise
    // good address.
    for (char foreign : {'0', 'O', 'I', 'l', ' ', '-'}) {
        std::string s = good;
        s[5] = foreign;
        invalid.push_back(s);
    }
    invalid.push_back(make_address(196, sample_hash(0x25)) + "2"); // a number that no longer fits 25 bytes
    invalid.push_back(std::string(60, 'z')); // far too long
    invalid.push_back(good.substr(0, good.size() - 1)); // too short: checksum no longer matches

    for (const auto &address : invalid) {
        // Filled with 0x5a so any write by a failing call is seen.
        std::memset(opt_coinbase_script, 0x5a, sizeof opt_coinbase_script);
        EXPECT_EQ(payout_address_script(address.c_str()), 0u) << '"' << address << '"';
        for (unsigned char b : opt_coinbase_script)
            ASSERT_EQ(b, 0x5a) << '"' << address << '"';
    }
    // A null address is refused like the others.
    EXPECT_EQ(payout_address_script(nullptr), 0u);
}

} // namespace
