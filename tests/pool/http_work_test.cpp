// HTTP work: block templates decoded into header words (checked against the
// first block of the Bitcoin chain), coinbases built from coinbasevalue,
// refused templates, getwork, the fall-back from templates to getwork, the
// mining-information query, the HTTP submit forms, and the miners' intake
// through the work I/O thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <jansson.h>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/sha256.h"
#include "mining/work.h"
#include "pool/http_work.h"
#include "core/json_ref.h"
#include "pool/queue.h"
#include "pool/share_stats.h"
#include "pool/submit.h"
#include "pool/submit_http.h"
#include "pool/workio.h"
#include "support/http_env.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace {

const std::string genesis_coinbase =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d0104455468652054"
    "696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e64206261696c6f7574"
    "20666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea"
    "1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00000000";
const std::string zero_hash(64, '0');
// The payout script of the address 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa.
const std::string payout_script = "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac";

// Sizes the output at half the digit count, so an odd trailing digit is dropped; a failed
// conversion is recorded as a test failure, yet the zero-filled vector is still returned.
std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    EXPECT_TRUE(hex2bin(out.data(), hex.c_str(), out.size())) << hex;
    return out;
}

// Copies the n bytes and reverses them, so a hash held in header order can be compared with the
// reversed display form used for block hashes and merkle roots.
std::string reversed_hex(const uint8_t *bytes, std::size_t n)
{
    std::vector<uint8_t> r(bytes, bytes + n);
    std::reverse(r.begin(), r.end());
    return bin2hex(r.data(), n);
}

// Double SHA-256 of the whole buffer into a 32-byte array; the hash the tests expect for
// transactions, merkle nodes and the 80-byte header.
std::array<uint8_t, 32> sha256d(const std::vector<uint8_t> &data)
{
    std::array<uint8_t, 32> h;
    sha256_double(h.data(), data.data(), data.size());
    return h;
}

// One merkle tree step: the 32 bytes of a followed by the 32 bytes of b, 64 in all, hashed twice.
std::array<uint8_t, 32> sha256d_pair(const std::array<uint8_t, 32> &a, const std::array<uint8_t, 32> &b)
{
    std::vector<uint8_t> joined(a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    return sha256d(joined);
}

// The 80 header bytes as they are submitted: each word most significant first.
std::vector<uint8_t> header_bytes(const mining_work &w)
{
    // Unpacks words 0..19 of w.data with shifts 24, 16, 8, 0, so the word 0x01020304 gives the
    // bytes 01 02 03 04. Words the decoder stored byte-swapped thus come out in the chain's
    // little-endian order, as the "01000000" version check shows.
    std::vector<uint8_t> h;
    for (int i = 0; i < 20; i++)
        for (int s = 24; s >= 0; s -= 8)
            h.push_back(uint8_t(w.data[i] >> s));
    return h;
}

// Header words 9..16 hold the merkle root (header bytes 36..67); byte b of word i is taken from
// bits 24-8b, as in header_bytes, giving the root in header byte order.
std::array<uint8_t, 32> merkle_of(const mining_work &w)
{
    std::array<uint8_t, 32> m;
    for (int i = 0; i < 8; i++)
        for (int b = 0; b < 4; b++)
            m[4 * i + b] = uint8_t(w.data[9 + i] >> (24 - 8 * b));
    return m;
}

// Parses with no flags; on failure the jansson error text and the input are reported as a test
// failure and nullptr is returned. The caller owns the returned reference.
json_t *parse(const std::string &text)
{
    json_error_t err;
    json_t *v = json_loads(text.c_str(), 0, &err);
    EXPECT_NE(v, nullptr) << err.text << " in " << text;
    return v;
}

// A valid template with the genesis coinbase; members replaced by `changes`.
json_t *genesis_template(const std::string &changes = "{}")
{
    // The base template has every member the decoder requires, so a test that changes one member
    // isolates that member's check. The caller owns the returned object.
    json_t *t = parse(R"({"height":0,"version":1,"previousblockhash":")" + zero_hash +
                      R"(","curtime":1231006505,"bits":"1d00ffff","transactions":[],"coinbasetxn":{"data":")" +
                      genesis_coinbase +
                      R"("},"target":"00000000ffff0000000000000000000000000000000000000000000000000000"})");
    json_t *c = parse(changes);
    const char *key;
    json_t *value;
    // A null value deletes the member and any other value replaces or adds it; for example
    // {"coinbasetxn":null} removes the supplied coinbase, so the decoder has to build one from
    // coinbasevalue.
    json_object_foreach(c, key, value) {
        if (json_is_null(value))
            json_object_del(t, key);
        else
            json_object_set(t, key, value);
    }
    // json_object_set takes its own reference to each value, so releasing the parsed changes keeps
    // the copied members alive inside t.
    json_decref(c);
    return t;
}

// Each test starts with a zero coinbase script length and a zeroed signature buffer, and both are
// put back afterwards, because these are process-wide options that other tests read; work is one
// value reused by every decode in a test.
struct HttpWork : ::testing::Test {
    http_env env;
    log_capture log;
    mining_work work{};
    // Initialised when the fixture is constructed, before SetUp clears the option, so TearDown can
    // restore the value in force before the test.
    std::size_t saved_script_len = opt_coinbase_script_len;
    // Same size as opt_coinbase_sig, so one memcpy saves and restores the whole buffer.
    char saved_sig[sizeof opt_coinbase_sig];

    void SetUp() override
    {
        // Save first, then clear; the reverse order would save the zeros.
        std::memcpy(saved_sig, opt_coinbase_sig, sizeof saved_sig);
        std::memset(opt_coinbase_sig, 0, sizeof opt_coinbase_sig);
        opt_coinbase_script_len = 0;
    }
    void TearDown() override
    {
        // Frees what the test decoded into work, then restores the two options from the saved
        // fields.
        work_free(work);
        opt_coinbase_script_len = saved_script_len;
        std::memcpy(opt_coinbase_sig, saved_sig, sizeof saved_sig);
    }
    void use_payout_script()
    {
        // The 50 hex digits become 25 bytes, the length written as 0x19 before the script in built
        // coinbases; without this a template lacking coinbasetxn fails with the missing payout
        // address message.
        std::vector<uint8_t> s = unhex(payout_script);
        std::memcpy(opt_coinbase_script, s.data(), s.size());
        opt_coinbase_script_len = s.size();
    }
    bool decode(const std::string &changes)
    {
        // json_ref releases the template when decode returns; the result lands in the fixture's
        // work, so a second decode in one test overwrites the first (see the dropped work id).
        json_ref t(genesis_template(changes));
        return gbt_work_decode(t.value, work);
    }
    // The coinbase in work.txs (after the transaction count).
    std::string coinbase_hex(std::size_t count_digits = 2)
    {
        // work.txs begins with the transaction count in hex, two digits for a one-byte count; the
        // rest is the coinbase followed by any other transactions. A null list gives "".
        return work.txs ? std::string(work.txs).substr(count_digits) : "";
    }
};

TEST_F(HttpWork, GenesisBlockTemplateGivesTheChainsMerkleRootAndHeaderHash)
{
    ASSERT_TRUE(decode("{}"));
    const std::array<uint8_t, 32> merkle = merkle_of(work);
    // The decoded root is in header order; reversing it gives the display form it is compared
    // with.
    EXPECT_EQ(reversed_hex(merkle.data(), 32), "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    // "01" is the count of one transaction, the coinbase alone.
    EXPECT_EQ(std::string(work.txs), "01" + genesis_coinbase);
    EXPECT_EQ(work.workid, nullptr);
    EXPECT_EQ(work.height, 0);
    // Word 19 is the nonce, left at zero for the miner.
    EXPECT_EQ(work.data[19], 0u);
    // Words 20..31 are the SHA-256 padding of the 80-byte header: 0x80 right after the message,
    // and in word 31 the message length, 80 × 8 = 640 bits = 0x280.
    EXPECT_EQ(work.data[20], 0x80000000u);
    EXPECT_EQ(work.data[31], 0x00000280u);
    // target: word 7 most significant
    EXPECT_EQ(work.target[7], 0x00000000u);
    EXPECT_EQ(work.target[6], 0xffff0000u);
    EXPECT_EQ(work.target[0], 0u);

    // With the block's nonce the header hashes to the genesis block hash.
    work.data[19] = __builtin_bswap32(2083236893u);
    std::vector<uint8_t> header = header_bytes(work);
    // Version 1 serialises little-endian as 01 00 00 00.
    EXPECT_EQ(bin2hex(header.data(), 4), "01000000");
    // Bytes 68..79 are time, bits and nonce, each little-endian: curtime 1231006505 = 0x495fab29
    // gives 29ab5f49, bits 1d00ffff gives ffff001d, nonce 2083236893 = 0x7c2bac1d gives 1dac2b7c.
    EXPECT_EQ(bin2hex(header.data() + 68, 12), "29ab5f49ffff001d1dac2b7c");
    std::array<uint8_t, 32> hash = sha256d(header);
    EXPECT_EQ(reversed_hex(hash.data(), 32), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");

    // The submitted block is that header and the transaction list.
    const std::string request = submitblock_request(work);
    // The block is the 80 header bytes in hex, then the transaction count and transactions, with
    // id 4 and a CRLF ending the request.
    EXPECT_EQ(request, "{\"method\": \"submitblock\", \"params\": [\"" + bin2hex(header.data(), 80) + "01" +
                           genesis_coinbase + "\"], \"id\":4}\r\n");
}

TEST_F(HttpWork, PreviousBlockHashLandsReversedInTheHeader)
{
    // Builds "000102…1f", bytes 0..31 in order, so a reversal shows up position by position.
    std::string prev;
    for (int i = 0; i < 32; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", i);
        prev += b;
    }
    ASSERT_TRUE(decode(R"({"previousblockhash":")" + prev + R"("})"));
    std::vector<uint8_t> header = header_bytes(work);
    // The display order is reversed in the header, as the chain serialises it.
    EXPECT_EQ(reversed_hex(header.data() + 4, 32), prev);
}

TEST(CoinbaseHeight, PushTable)
{
    // Each push is a length byte and the height in little-endian, minimal form, plus a 00 byte
    // when the top bit of the last byte is set: 127 fits one byte (017f), 128 = 0x80 needs 028000,
    // 0x7fffff fits three bytes but 0x800000 needs four (0400008000), and 0x80000000 needs five.
    // Height 0 is the single byte 00.
    struct row {
        uint32_t height;
        const char *push;
    } rows[] = {
        {0, "00"},         {1, "0101"},         {127, "017f"},         {128, "028000"},
        {255, "02ff00"},   {256, "020001"},     {65536, "03000001"},   {0x7fffff, "03ffff7f"},
        {0x800000, "0400008000"}, {0x7fffffff, "04ffffff7f"}, {0x80000000u, "050000008000"},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> push = coinbase_height_push(r.height);
        EXPECT_EQ(bin2hex(push.data(), push.size()), r.push) << r.height;
    }
}

TEST(MerkleRoot, OneTwoAndThreeLeaves)
{
    std::array<uint8_t, 32> a{}, b{}, c{};
    a[0] = 1;
    b[0] = 2;
    c[0] = 3;
    // A single leaf is its own root; with an odd count the last leaf is paired with itself, so
    // {a,b,c} and {a,b,c,c} share a root.
    EXPECT_EQ(merkle_root_of({a}), a);
    EXPECT_EQ(merkle_root_of({a, b}), sha256d_pair(a, b));
    // Three leaves: the last is paired with itself.
    EXPECT_EQ(merkle_root_of({a, b, c}), sha256d_pair(sha256d_pair(a, b), sha256d_pair(c, c)));
    EXPECT_EQ(merkle_root_of({a, b, c, c}), merkle_root_of({a, b, c}));
}

TEST_F(HttpWork, TransactionsEnterTheListAndTheMerkleTree)
{
    const std::string t1 = "0100000001aa", t2 = "0200000002bbcc";
    // The raw JSON "w\"1" decodes to the four characters w"1, which must be escaped again in the
    // submit request.
    ASSERT_TRUE(decode(R"({"transactions":[{"data":")" + t1 + R"("},{"data":")" + t2 + R"("}],"workid":"w\"1"})"));
    // Count 03: the coinbase plus the two transactions, their data appended in template order.
    EXPECT_EQ(std::string(work.txs), "03" + genesis_coinbase + t1 + t2);
    const auto cb = sha256d(unhex(genesis_coinbase)), h1 = sha256d(unhex(t1)), h2 = sha256d(unhex(t2));
    // Three leaves, so h2 is paired with itself, as in MerkleRoot.
    EXPECT_EQ(merkle_of(work), sha256d_pair(sha256d_pair(cb, h1), sha256d_pair(h2, h2)));
    ASSERT_NE(work.workid, nullptr);
    EXPECT_STREQ(work.workid, "w\"1");
    // The work id is written by the JSON library, escaped.
    const std::string request = submitblock_request(work);
    // The work id goes in a second parameter object after the block text.
    EXPECT_NE(request.find("\", {\"workid\": \"w\\\"1\"}], \"id\":4}\r\n"), std::string::npos) << request;

    // With submit/coinbase only the coinbase is sent; the tree keeps all.
    ASSERT_TRUE(decode(R"({"mutable":["submit/coinbase"],"transactions":[{"data":")" + t1 + R"("}]})"));
    EXPECT_EQ(std::string(work.txs), "02" + genesis_coinbase);
    EXPECT_EQ(merkle_of(work), sha256d_pair(cb, h1));
    EXPECT_EQ(work.workid, nullptr); // a later template without one drops the old id
}

TEST_F(HttpWork, ThousandsOfTransactionsUseALongCount)
{
    std::string list = "[";
    // Each transaction is 8 bytes, "01000000" and the 4 bytes of i, so no two are alike.
    for (int i = 0; i < 3000; i++)
        list += std::string(i ? "," : "") + R"({"data":"01000000)" + bin2hex(&i, 4) + "\"}";
    list += "]";
    ASSERT_TRUE(decode(R"({"transactions":)" + list + "}"));
    // 3000 transactions plus the coinbase make 3001 = 0x0bb9, above the one-byte limit, so the
    // count is 0xfd followed by the value little-endian: fd b9 0b.
    EXPECT_EQ(std::string(work.txs).substr(0, 6), "fdb90b"); // 3001
}

TEST_F(HttpWork, CoinbaseBuiltFromCoinbaseValue)
{
    use_payout_script();
    ASSERT_TRUE(decode(R"({"coinbasetxn":null,"height":1,"coinbasevalue":5000000000})"));
    // Version 1, one input spending the zero hash at index ffffffff, a 2-byte script holding the
    // height push 0101, sequence ffffffff, one output of 5000000000 = 0x12a05f200 written as
    // 00f2052a01000000, the 25-byte payout script, lock time 0.
    EXPECT_EQ(coinbase_hex(), "01000000" "01" + zero_hash + "ffffffff" "02" "0101" "ffffffff" "01" "00f2052a01000000"
                                  "19" + payout_script + "00000000");
    // With no other transactions the merkle root is the coinbase's own hash.
    EXPECT_EQ(merkle_of(work), sha256d(unhex(coinbase_hex())));

    // A real value is truncated; the height push follows the height.
    ASSERT_TRUE(decode(R"({"coinbasetxn":null,"height":128,"coinbasevalue":2.9})"));
    // Hex offset 82 is byte 41 (4 version, 1 input count, 32 hash, 4 index): script length 03,
    // then the height 128 push 028000.
    EXPECT_EQ(coinbase_hex().substr(82, 8), "03028000");
    // Offset 100 = 82 + 2 length + 6 script + 8 sequence + 2 output count: the value 2.9 became 2,
    // written as 8 little-endian bytes.
    EXPECT_EQ(coinbase_hex().substr(100, 16), "0200000000000000");
}

TEST_F(HttpWork, SignatureAndAuxiliaryPushesStayWithinTheScriptLimit)
{
    use_payout_script();
    const std::string base = R"({"coinbasetxn":null,"height":1,"coinbasevalue":1)";
    // scriptSig of the built coinbase: length byte at 41 (hex offset 82), script after it.
    auto script_sig = [&] {
        std::string cb = coinbase_hex();
        // Reads the script length byte in hex and returns exactly that many bytes of script, so a
        // length byte that disagrees with the script shows up as a mismatch.
        std::size_t len = std::stoul(cb.substr(82, 2), nullptr, 16);
        return cb.substr(84, 2 * len);
    };
    // The height push 0101 takes 2 bytes; signature and aux data then share one push, and the
    // script never passes 100 bytes. So 0x3e = 62 is a (60) plus c (2) with b skipped; 80 bytes
    // need 0x4c and 0x50; 97 bytes with 0x4c and a length would make 2+2+97 = 101, so they go in
    // bare; 98 fills 2+98 = 100; 99 would make 101 and are left out.
    struct row {
        const char *name;
        std::string sig;
        std::string aux; // JSON object text, or ""
        std::string script;
        const char *line; // logged message, or nullptr
    } rows[] = {
        {"signature", "brindle", "", "0101" "07" + bin2hex("brindle", 7), nullptr},
        {"signature too long", std::string(99, 's'), "", "0101", "Signature does not fit in coinbase, skipping"},
        {"aux after signature", "ab", R"({"flags":"062f503253482f"})", "0101" "09" "6162" "062f503253482f", nullptr},
        {"aux not hex ends the scan", "", R"({"a":"0102","b":"zz","c":"03"})", "0101" "02" "0102",
         "JSON invalid coinbaseaux"},
        {"aux odd length", "", R"({"a":"012"})", "0101", "JSON invalid coinbaseaux"},
        {"aux not a string", "", R"({"a":5})", "0101", "JSON invalid coinbaseaux"},
        {"aux too long", "", R"({"a":")" + std::string(202, 'a') + R"("})", "0101", "JSON invalid coinbaseaux"},
        {"aux that does not fit is skipped", "",
         R"({"a":")" + std::string(120, '1') + R"(","b":")" + std::string(120, '2') + R"(","c":"0303"})",
         "0101" "3e" + std::string(120, '1') + "0303", nullptr},
        {"push of 70 bytes: one length byte", "", R"({"a":")" + std::string(140, 'a') + R"("})",
         "0101" "46" + std::string(140, 'a'), nullptr},
        {"push of 80 bytes: 0x4c and a length", "", R"({"a":")" + std::string(160, 'b') + R"("})",
         "0101" "4c" "50" + std::string(160, 'b'), nullptr},
        {"push of 97 bytes: no prefix", "", R"({"a":")" + std::string(194, 'c') + R"("})",
         "0101" + std::string(194, 'c'), nullptr},
        {"push of 98 bytes fills the script", "", R"({"a":")" + std::string(196, 'd') + R"("})",
         "0101" + std::string(196, 'd'), nullptr},
        {"push of 99 bytes does not fit", "", R"({"a":")" + std::string(198, 'e') + R"("})", "0101", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        // Zeroing the whole buffer first keeps a shorter signature from inheriting the tail of a
        // longer one from an earlier row; the copy itself adds no terminator.
        std::memset(opt_coinbase_sig, 0, sizeof opt_coinbase_sig);
        std::memcpy(opt_coinbase_sig, r.sig.data(), r.sig.size());
        ASSERT_TRUE(decode(base + (r.aux.empty() ? "" : ",\"coinbaseaux\":" + r.aux) + "}"));
        EXPECT_EQ(script_sig(), r.script);
        // 200 hex digits are the 100-byte script limit.
        EXPECT_LE(script_sig().size(), 200u);
        if (r.line) {
            EXPECT_TRUE(log.has(r.line)) << ::testing::PrintToString(log.messages());
        }
        // Output and lock time follow the script unchanged.
        EXPECT_EQ(coinbase_hex().substr(coinbase_hex().size() - 2 * 25 - 8), payout_script + "00000000");
        EXPECT_EQ(merkle_of(work), sha256d(unhex(coinbase_hex())));
    }
}

TEST_F(HttpWork, PoolCoinbaseGetsExtrasOnlyWhenItMayBeAppended)
{
    std::memcpy(opt_coinbase_sig, "zz", 2);
    ASSERT_TRUE(decode("{}"));
    // Without coinbase/append the pool's coinbase is taken as it is, although a signature is set.
    EXPECT_EQ(coinbase_hex(), genesis_coinbase);
    ASSERT_TRUE(decode(R"({"mutable":["coinbase/append"]})"));
    // 77 bytes of script: 79 is too long for a one-byte prefix, 0x4c and a length fit.
    std::string cb = coinbase_hex();
    EXPECT_EQ(cb.substr(82, 2), "51"); // 77 + 0x4c + length + 2
    // Right after the pool's 77 script bytes (hex offset 84 + 154) come 0x4c, the length 2, and
    // the two bytes of "zz".
    EXPECT_EQ(cb.substr(84 + 2 * 77, 8), "4c027a7a");
    // Four bytes were added, 8 hex digits; the script length byte was rewritten in place, not
    // grown.
    EXPECT_EQ(cb.size(), genesis_coinbase.size() + 8);
}

TEST_F(HttpWork, RefusedTemplates)
{
    // With a payout script set, the coinbasevalue rows fail on the value itself, not on the
    // missing address.
    use_payout_script();
    struct row {
        const char *name;
        std::string changes;
        const char *line;
    } rows[] = {
        {"no height", R"({"height":null})", "JSON invalid height"},
        {"height as text", R"({"height":"5"})", "JSON invalid height"},
        {"negative height", R"({"height":-1})", "JSON invalid height"},
        {"height beyond 32 bits", R"({"height":4294967296})", "JSON invalid height"},
        {"no version", R"({"version":null})", "JSON invalid version"},
        {"version as real", R"({"version":1.0})", "JSON invalid version"},
        {"previous hash short", R"({"previousblockhash":"00"})", "JSON invalid previousblockhash"},
        {"previous hash odd", R"({"previousblockhash":")" + std::string(63, '0') + "\"}",
         "JSON invalid previousblockhash"},
        {"previous hash not hex", R"({"previousblockhash":")" + std::string(62, '0') + "zz\"}",
         "JSON invalid previousblockhash"},
        {"previous hash a number", R"({"previousblockhash":5})", "JSON invalid previousblockhash"},
        {"curtime as text", R"({"curtime":"now"})", "JSON invalid curtime"},
        {"no bits", R"({"bits":null})", "JSON invalid bits"},
        {"transactions an object", R"({"transactions":{}})", "JSON invalid transactions"},
        {"transaction without data", R"({"transactions":[{"hash":"00"}]})", "JSON invalid transactions"},
        {"transaction data a number", R"({"transactions":[{"data":1}]})", "JSON invalid transactions"},
        {"transaction not hex", R"({"transactions":[{"data":"0g"}]})", "JSON invalid transactions"},
        {"transaction odd length", R"({"transactions":[{"data":"010"}]})", "JSON invalid transactions"},
        {"coinbasetxn short", R"({"coinbasetxn":{"data":")" + std::string(118, '0') + "\"}}",
         "JSON invalid coinbasetxn"},
        {"coinbasetxn without data", R"({"coinbasetxn":{}})", "JSON invalid coinbasetxn"},
        {"coinbasetxn odd", R"({"coinbasetxn":{"data":")" + genesis_coinbase + "0\"}}", "JSON invalid coinbasetxn"},
        {"coinbasetxn script beyond the end",
         R"({"coinbasetxn":{"data":")" + genesis_coinbase.substr(0, 82) + "ff" + std::string(40, '0') + "\"}}",
         "JSON invalid coinbasetxn"},
        {"coinbasevalue missing", R"({"coinbasetxn":null})", "JSON invalid coinbasevalue"},
        {"coinbasevalue text", R"({"coinbasetxn":null,"coinbasevalue":"5"})", "JSON invalid coinbasevalue"},
        {"coinbasevalue negative", R"({"coinbasetxn":null,"coinbasevalue":-1})", "JSON invalid coinbasevalue"},
        {"coinbasevalue negative real", R"({"coinbasetxn":null,"coinbasevalue":-0.5})",
         "JSON invalid coinbasevalue"},
        {"coinbasevalue 2^63", R"({"coinbasetxn":null,"coinbasevalue":9.223372036854775808e18})",
         "JSON invalid coinbasevalue"},
        {"no target", R"({"target":null})", "JSON invalid target"},
        {"target short", R"({"target":"00ff"})", "JSON invalid target"},
        {"workid a number", R"({"workid":7})", "JSON invalid workid"},
    };
    // Every row must fail with its own message and leave opt_no_gbt false: a malformed template is
    // refused without switching to getwork. Examples: 4294967296 is 2^32, one past 32 bits; 118
    // digits are a 59-byte coinbasetxn; "beyond the end" keeps the first 41 bytes, then claims a
    // 0xff-byte script with 20 bytes after it; 2^63 is past the signed 64-bit range.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        EXPECT_FALSE(decode(r.changes));
        EXPECT_TRUE(log.has(r.line)) << ::testing::PrintToString(log.messages());
        EXPECT_FALSE(opt_no_gbt);
    }
}

TEST_F(HttpWork, VersionTable)
{
    // Version 4 without a mutable entry switches to getwork, unless getwork is off, in which case
    // it is refused; version/force keeps it, and version/reduce takes 1284 (0x504) to 0x503.
    // Versions 3 and 0x20000000 are accepted as they are.
    struct row {
        std::string changes;
        bool no_getwork;
        bool ok;
        uint32_t version;   // when ok
        bool switches;      // opt_no_gbt set
        const char *line;
    } rows[] = {
        {R"({"version":536870912})", false, true, 0x20000000, false, nullptr},
        {R"({"version":3})", false, true, 3, false, nullptr},
        {R"({"version":4})", false, false, 0, true, "Switching to getwork, gbt version 4"},
        {R"({"version":4,"mutable":["version/force"]})", false, true, 4, false, nullptr},
        {R"({"version":1284,"mutable":["version/reduce"]})", false, true, 0x503, false, nullptr},
        {R"({"version":4})", true, false, 0, false, "Unrecognized block version: 4"},
        {R"({"version":4,"mutable":["version/force"]})", true, true, 4, false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.changes);
        log.clear();
        // Reset per row, since a switching row leaves the option set.
        opt_no_gbt = false;
        opt_no_getwork = r.no_getwork;
        EXPECT_EQ(decode(r.changes), r.ok);
        if (r.ok) {
            // Word 0 is stored byte-swapped, so it is swapped back before comparing.
            EXPECT_EQ(__builtin_bswap32(work.data[0]), r.version);
        }
        EXPECT_EQ(opt_no_gbt, r.switches);
        if (r.line) {
            EXPECT_TRUE(log.has(r.line)) << ::testing::PrintToString(log.messages());
        }
    }
}

TEST_F(HttpWork, NoPayoutAddressSwitchesToGetworkOrFails)
{
    // SetUp left the script length at zero, so a template without coinbasetxn cannot be built;
    // with getwork allowed the decoder switches to it.
    EXPECT_FALSE(decode(R"({"coinbasetxn":null,"coinbasevalue":1})"));
    EXPECT_TRUE(log.has("No payout address provided, switching to getwork"));
    EXPECT_TRUE(opt_no_gbt);
    opt_no_gbt = false;
    // With getwork off the same template fails without switching.
    opt_no_getwork = true;
    log.clear();
    EXPECT_FALSE(decode(R"({"coinbasetxn":null,"coinbasevalue":1})"));
    EXPECT_TRUE(log.has("No payout address provided"));
    EXPECT_FALSE(opt_no_gbt);
}

TEST_F(HttpWork, GetworkAnswerDecodes)
{
    std::string data;
    // The data is the bytes 00..7f, 128 in all, so any reordering in the copy would show.
    for (int i = 0; i < 128; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", i);
        data += b;
    }
    // Word 18 bytes reversed is 0x1d00ffff: difficulty 1.
    data.replace(72 * 2, 8, "1d00ffff");
    // Bytes 22..29 of the target, byte 22 lowest: 0x0000ffff00000000, difficulty 1.
    std::string target = std::string(44, '0') + "00000000ffff0000" + std::string(4, '0');
    opt_show_diff = true;
    // With mininginfo_disabled set, network_diff ends up at 1.0, taken from the bits word of this
    // getwork data.
    mininginfo_disabled = true;
    json_ref res(parse(R"({"data":")" + data + R"(","target":")" + target + "\"}"));
    ASSERT_TRUE(getwork_decode(res.value, work));
    // Data and target are copied byte for byte, unlike the template path.
    EXPECT_EQ(bin2hex(work.data, 128), data);
    EXPECT_EQ(bin2hex(work.target, 32), target);
    EXPECT_EQ(work.targetdiff, 1.0);
    EXPECT_EQ(current_job_diff.load(), 1.0);
    EXPECT_EQ(network_diff.load(), 1.0);
    EXPECT_EQ(work.txs, nullptr);

    struct row {
        std::string result;
        const char *line;
    } rows[] = {
        {R"({"target":")" + target + "\"}", "JSON invalid data"},
        {R"({"data":")" + data.substr(2) + R"(","target":")" + target + "\"}", "JSON invalid data"},
        {R"({"data":")" + data + "\"}", "JSON invalid target"},
        {R"({"data":")" + data + R"(","target":7})", "JSON invalid target"},
    };
    for (const row &r : rows) {
        log.clear();
        json_ref bad(parse(r.result));
        EXPECT_FALSE(getwork_decode(bad.value, work));
        EXPECT_TRUE(log.has(r.line)) << r.result;
    }
    // A zero mantissa or a zero target word gives no division by zero.
    data.replace(72 * 2, 8, "1d000000");
    json_ref zero(parse(R"({"data":")" + data + R"(","target":")" + std::string(64, '0') + "\"}"));
    // Seeded with 5 to show that the zero case leaves network_diff unchanged rather than writing a
    // quotient into it.
    network_diff = 5;
    ASSERT_TRUE(getwork_decode(zero.value, work));
    EXPECT_EQ(work.targetdiff, 0.0);
    EXPECT_EQ(network_diff.load(), 5.0);
}

// ---------------------------------------------------------------------------
// Against a fake pool.

std::string method_of(const http_request &r)
{
    // A body that does not parse or has no string method gives "", since jansson returns NULL
    // there and the GNU ?: then supplies the empty text.
    json_t *v = json_loads(r.body.c_str(), 0, nullptr);
    std::string m = json_string_value(json_object_get(v, "method")) ?: "";
    json_decref(v);
    return m;
}

std::string getwork_result()
{
    // 256 digits of '1' are 128 bytes of data; the target is all ones, so every hash meets it.
    return R"({"result":{"data":")" + std::string(256, '1') + R"(","target":")" + std::string(64, 'f') +
           R"("},"error":null})";
}

std::string template_result()
{
    // The default genesis template with height 5, wrapped as a successful JSON-RPC result;
    // json_dumps allocates with malloc, hence free.
    json_ref t(genesis_template(R"({"height":5})"));
    char *text = json_dumps(t.value, 0);
    std::string out = std::string(R"({"result":)") + text + R"(,"error":null})";
    free(text);
    return out;
}

// Routes each request by its JSON-RPC method to a handler the test installs with on(); the server
// calls the route from its own thread while tests may still install handlers, hence the lock.
struct HttpPool : HttpWork {
    http_server server;
    CURL *curl = nullptr;
    using handler = std::function<http_answer(const http_request &)>;
    // Answers by method; other methods answer "method not found".
    std::mutex handlers_lock;
    std::map<std::string, handler> handlers;
    void on(const std::string &method, handler h)
    {
        std::lock_guard<std::mutex> guard(handlers_lock);
        handlers[method] = std::move(h);
    }

    void SetUp() override
    {
        HttpWork::SetUp();
        curl = curl_easy_init();
        ASSERT_TRUE(server.start());
        // opt_url is a process-wide option and must point at text that outlives this call, which
        // the temporary from server.url() does not.
        opt_url = keep_text(server.url().c_str());
        opt_userpass = "user:pass";
        server.on_request([this](const http_request &r) {
            // The handler is copied under the lock and run outside it, so a slow handler, such as
            // the 500 ms submit in the intake test, does not hold the lock against on() or other
            // requests.
            handler h;
            {
                std::lock_guard<std::mutex> guard(handlers_lock);
                auto it = handlers.find(method_of(r));
                if (it != handlers.end())
                    h = it->second;
            }
            if (h)
                return h(r);
            // -32601 is the JSON-RPC code for a method that does not exist.
            return http_answer::json(R"({"result":null,"error":{"code":-32601,"message":"Method not found"}})");
        });
    }
    void TearDown() override
    {
        // The server stops before the handle and the base state are torn down, so no request
        // callback still runs against them.
        server.stop();
        curl_easy_cleanup(curl);
        HttpWork::TearDown();
    }
    std::vector<std::string> methods()
    {
        std::vector<std::string> out;
        // Method names of every request the server recorded, in arrival order, across the whole
        // test.
        for (const http_request &r : server.requests())
            out.push_back(method_of(r));
        return out;
    }
    static std::function<http_answer(const http_request &)> answer(const std::string &body, int status = 200)
    {
        // Body and status are captured by value, so the handler outlives the caller's strings.
        return [body, status](const http_request &) { return http_answer::json(body, status); };
    }
};

TEST_F(HttpPool, TemplateFetchedThenMiningInfo)
{
    on("getblocktemplate", answer(template_result()));
    on("getmininginfo", answer(R"({"result":{"blocks":4,"difficulty":2.5,"networkhashps":0},"error":null})"));
    ASSERT_TRUE(fetch_http_work(curl, work));
    EXPECT_EQ(methods(), (std::vector<std::string>{"getblocktemplate", "getmininginfo"}));
    // The template request lists the client's capabilities and has id 0; the mining query below
    // has id 8.
    EXPECT_EQ(server.requests()[0].body,
              "{\"method\": \"getblocktemplate\", \"params\": [{\"capabilities\": [\"coinbasetxn\", "
              "\"coinbasevalue\", \"longpoll\", \"workid\"]}], \"id\":0}\r\n");
    EXPECT_EQ(server.requests()[1].body, "{\"method\": \"getmininginfo\", \"params\": [], \"id\":8}\r\n");
    EXPECT_EQ(work.height, 5);
    EXPECT_NE(work.txs, nullptr);
    EXPECT_TRUE(log.has("Current block is 5"));
    // The difficulty 2.5 is logged with two decimals against the template's height 5.
    EXPECT_TRUE(log.has("sha256d block 5, diff 2.50"));
    EXPECT_FALSE(opt_no_gbt);
}

TEST_F(HttpPool, FallBackToGetworkOnceAndForGood)
{
    struct row {
        const char *name;
        http_answer gbt_answer;
    } rows[] = {
        {"404", http_answer::json("", 404)},
        {"not JSON", http_answer::json("<html>")},
        {"empty", http_answer::json("")},
        {"error without code", http_answer::json(R"({"result":null,"error":{"message":"no"}})")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        opt_no_gbt = false;
        log.clear();
        // The server's request list grows across rows, so only requests after this count belong to
        // the row.
        const std::size_t before = server.requests().size();
        http_answer a = r.gbt_answer;
        // The answer is copied into the handler, as the row object does not outlive the loop
        // iteration.
        on("getblocktemplate", [a](const http_request &) { return a; });
        on("getwork", answer(getwork_result()));
        on("getmininginfo", answer(R"({"result":null,"error":{"code":-1,"message":"no"}})"));
        ASSERT_TRUE(fetch_http_work(curl, work));
        // The second fetch must go straight to getwork, with no new template request.
        ASSERT_TRUE(fetch_http_work(curl, work));
        std::vector<std::string> m = methods();
        m.erase(m.begin(), m.begin() + std::ptrdiff_t(before));
        // The template once, then getwork only; getmininginfo once (-1: not supported).
        EXPECT_EQ(m, (std::vector<std::string>{"getblocktemplate", "getwork", "getmininginfo", "getwork"}));
        int fallbacks = 0;
        for (const std::string &msg : log.messages())
            fallbacks += msg == "getblocktemplate failed, falling back to getwork";
        EXPECT_EQ(fallbacks, 1);
        EXPECT_TRUE(opt_no_gbt);
        EXPECT_EQ(bin2hex(work.data, 128), std::string(256, '1'));
        // Resets the module's state so the next row starts as this one did, asking for a template
        // and for mining information again.
        http_work_reset();
    }
}

TEST_F(HttpPool, NoFallBackWithNoGetworkOrAJsonRpcErrorCode)
{
    opt_no_getwork = true;
    // A 404 with getwork off fails the fetch after one request, with no getwork attempt.
    on("getblocktemplate", answer("", 404));
    EXPECT_FALSE(fetch_http_work(curl, work));
    EXPECT_EQ(methods(), (std::vector<std::string>{"getblocktemplate"}));

    opt_no_getwork = false;
    // A JSON-RPC error with a code (-10) is a real answer, not a missing method, so the fetch
    // fails and opt_no_gbt stays false.
    on("getblocktemplate", answer(R"({"result":null,"error":{"code":-10,"message":"still syncing"}})"));
    EXPECT_FALSE(fetch_http_work(curl, work));
    EXPECT_FALSE(opt_no_gbt);

    // With both off nothing is usable.
    opt_no_gbt = true;
    opt_no_getwork = true;
    log.clear();
    EXPECT_FALSE(fetch_http_work(curl, work));
    EXPECT_TRUE(log.has("No usable protocol"));
}

TEST_F(HttpPool, TemplateAskingForGetworkRetriesAtOnceWithGetwork)
{
    // The answer has only height and version; version 4 is enough for the same fetch to go on to
    // getwork.
    on("getblocktemplate", answer(R"({"result":{"height":1,"version":4},"error":null})"));
    on("getwork", answer(getwork_result()));
    on("getmininginfo", answer(R"({"result":null,"error":{"code":-1,"message":"no"}})"));
    ASSERT_TRUE(fetch_http_work(curl, work));
    EXPECT_EQ(methods(), (std::vector<std::string>{"getblocktemplate", "getwork", "getmininginfo"}));
    EXPECT_TRUE(log.has("Switching to getwork, gbt version 4"));
}

TEST_F(HttpPool, StratumHeaderEndsTheFetchAtOnce)
{
    on("getblocktemplate", [](const http_request &) {
        http_answer a = http_answer::json(template_result());
        // The X-Stratum header names a Stratum pool; the fetch still returns true but uses none of
        // the template.
        a.headers.push_back({"X-Stratum", "stratum+tcp://127.0.0.1:1"});
        return a;
    });
    ASSERT_TRUE(fetch_http_work(curl, work));
    EXPECT_EQ(methods(), (std::vector<std::string>{"getblocktemplate"}));
    EXPECT_TRUE(pool_uses_stratum.load());
    EXPECT_EQ(work.txs, nullptr);
    // The announced URL is queued for the Stratum side.
    EXPECT_EQ(env.queued_stratum_url(), "stratum+tcp://127.0.0.1:1");
}

TEST_F(HttpPool, MiningInfoAnnouncesEachHeightOnce)
{
    // blocks 99 means the next block is 100; a difficulty object is read through its proof-of-work
    // member.
    on("getmininginfo", answer(R"({"result":{"blocks":99,"difficulty":{"proof-of-work":3.25},)"
                               R"("networkhashps":2000000},"error":null})"));
    char rate[32];
    // format_rate gives the same rate text the query logs, so the expected line does not depend on
    // its formatting.
    format_rate(rate, 2000000);
    const std::string line = std::string("sha256d block 100, diff 3.25, net ") + rate;
    // Two identical answers: the first new height raises both restart flags and logs the line; the
    // second, same height, does neither.
    for (int i = 0; i < 2; i++) {
        mining_work scratch{};
        for (int t = 0; t < 2; t++)
            restart_flags[t].flag.store(0);
        query_mining_info(curl, scratch);
        EXPECT_EQ(scratch.height, 100);
        EXPECT_EQ(restart_flags[0].flag.load(), i == 0 ? 1 : 0);
        EXPECT_EQ(restart_flags[1].flag.load(), i == 0 ? 1 : 0);
    }
    int lines = 0;
    for (const std::string &m : log.messages())
        lines += m == line;
    EXPECT_EQ(lines, 1) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(network_diff.load(), 3.25);
    EXPECT_EQ(network_blocks.load(), 99);
    EXPECT_EQ(network_hashrate.load(), 2000000.0);

    // An integer difficulty is not taken; quiet shows no line.
    opt_quiet = true;
    // blocks 100 moves the height to 101 and raises the restart flag again, while the integer
    // difficulty 7 leaves network_diff at 3.25.
    on("getmininginfo", answer(R"({"result":{"blocks":100,"difficulty":7},"error":null})"));
    mining_work next{};
    query_mining_info(curl, next);
    EXPECT_EQ(network_diff.load(), 3.25);
    EXPECT_EQ(mininginfo_last_height.load(), 101);
    EXPECT_EQ(restart_flags[0].flag.load(), 1);
}

TEST_F(HttpPool, MiningInfoUnsupportedIsAskedOnce)
{
    opt_debug = true;
    // Code -1 marks the method unsupported: asked once, then never again, and scratch.height stays
    // 0.
    on("getmininginfo", answer(R"({"result":null,"error":{"code":-1,"message":"Method not found"}})"));
    mining_work scratch{};
    query_mining_info(curl, scratch);
    query_mining_info(curl, scratch);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(mininginfo_disabled.load());
    EXPECT_TRUE(log.has("getmininginfo not supported"));
    EXPECT_EQ(scratch.height, 0);

    // Other failures leave it enabled; Stratum asks nothing.
    http_work_reset();
    // Code -5 is another failure and keeps the query on; with the pool on Stratum no request is
    // sent, so the count stays at 2.
    on("getmininginfo", answer(R"({"result":null,"error":{"code":-5,"message":"x"}})"));
    query_mining_info(curl, scratch);
    EXPECT_FALSE(mininginfo_disabled.load());
    pool_uses_stratum = true;
    query_mining_info(curl, scratch);
    EXPECT_EQ(server.requests().size(), 2u);
}

struct HttpSubmit : HttpPool {
    // The share counters are process-wide and cumulative, so SetUp takes baselines and accepted()
    // and rejected() count from them.
    uint64_t accepted0 = 0, rejected0 = 0;
    void SetUp() override
    {
        HttpPool::SetUp();
        // Thread statistics are allocated once for the process; later fixtures reuse them.
        if (!thread_stats_array)
            alloc_thread_stats(8);
        accepted0 = shares_accepted.load();
        rejected0 = shares_rejected.load();
        // Code -1 turns the mining query off after its first ask, so it adds no further requests
        // while shares are submitted.
        on("getmininginfo", answer(R"({"result":null,"error":{"code":-1,"message":"no"}})"));
    }
    uint64_t accepted() { return shares_accepted.load() - accepted0; }
    uint64_t rejected() { return shares_rejected.load() - rejected0; }
};

TEST_F(HttpSubmit, SubmitblockAnswersTable)
{
    ASSERT_TRUE(decode(R"({"height":7,"workid":"abc"})"));
    struct row {
        const char *answer;
        bool accepted;
        const char *reason; // a logged message holding this, or nullptr
    } rows[] = {
        {R"({"result":null,"error":null})", true, nullptr},
        {R"({"result":"high-hash","error":null})", false, "high-hash"},
        {R"({"result":{"a":"bad","b":null},"error":null})", true, R"({"a": "bad", "b": null})"},
        {R"({"result":{"a":"bad"},"error":null})", false, R"({"a": "bad"})"},
        {R"({"result":5,"error":null})", false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        log.clear();
        const uint64_t a0 = accepted(), r0 = rejected();
        on("submitblock", answer(r.answer));
        // The call returns true even for a rejected share; only the counters tell the verdict.
        EXPECT_TRUE(submit_http_work(curl, work));
        EXPECT_EQ(accepted() - a0, r.accepted ? 1u : 0u);
        EXPECT_EQ(rejected() - r0, r.accepted ? 0u : 1u);
        if (r.reason) {
            EXPECT_TRUE(log.contains(r.reason)) << ::testing::PrintToString(log.messages());
        }
        EXPECT_TRUE(log.has("SHARE RESULTS 2"));
    }
    const http_request last = server.requests().back();
    EXPECT_EQ(method_of(last), "submitblock");
    // The template's work id goes with the block as a second parameter.
    EXPECT_NE(last.body.find(R"(, {"workid": "abc"}], "id":4})"), std::string::npos) << last.body;
}

TEST_F(HttpSubmit, GetworkSubmitAndItsRejectReason)
{
    std::memset(work.data, 0xab, 128);
    http_answer rejected_answer = http_answer::json(R"({"result":false,"error":null})");
    // The reason comes padded with spaces; the log check only needs it contained.
    rejected_answer.headers.push_back({"X-Reject-Reason", " duplicate "});
    // Captured by reference: rejected_answer and the fixture outlive every request. Only the first
    // submit of this data is rejected; once rejected() is 1 the same data is accepted.
    on("getwork", [&](const http_request &r) {
        return r.body.find("\"params\": [\"abab") != std::string::npos && rejected() == 0
                   ? rejected_answer
                   : http_answer::json(R"({"result":true,"error":null})");
    });
    EXPECT_TRUE(submit_http_work(curl, work));
    EXPECT_EQ(rejected(), 1u);
    EXPECT_TRUE(log.contains("duplicate"));
    EXPECT_TRUE(submit_http_work(curl, work));
    EXPECT_EQ(accepted(), 1u);
    std::string data;
    for (int i = 0; i < 128; i++)
        data += "ab";
    // Getwork submits the 128 data bytes as the only parameter, with id 4.
    EXPECT_EQ(server.requests().back().body, "{\"method\": \"getwork\", \"params\": [\"" + data + "\"], \"id\":4}\r\n");
}

TEST_F(HttpSubmit, FailedCallIsRetriedAndASolvedBlockDropped)
{
    ASSERT_TRUE(decode(R"({"height":7})"));
    on("submitblock", answer("not json"));
    // A non-JSON answer makes the call fail, and submit_http_work reports false.
    EXPECT_FALSE(submit_http_work(curl, work));
    EXPECT_TRUE(log.has("submit_upstream_work json_rpc_call failed"));

    // The network is already at height 7: the share is dropped unsent.
    http_work_reset();
    opt_debug = true;
    // blocks 7 equals the work's height, so the share is judged already solved.
    on("getmininginfo", answer(R"({"result":{"blocks":7},"error":null})"));
    const std::size_t before = server.requests().size();
    EXPECT_TRUE(submit_http_work(curl, work));
    EXPECT_TRUE(log.has("block 7 was already solved"));
    std::vector<std::string> m = methods();
    // Only the getmininginfo request was added; no submitblock went out.
    EXPECT_EQ(m.size(), before + 1);
    EXPECT_EQ(m.back(), "getmininginfo");
}

TEST_F(HttpSubmit, OversizedBlockIsDroppedNotCut)
{
    ASSERT_TRUE(decode(R"({"height":7})"));
    free(work.txs);
    // A transaction list of exactly rpc_transport_limit characters makes the request too large to
    // send.
    work.txs = static_cast<char *>(malloc(rpc_transport_limit + 1));
    std::memset(work.txs, 'a', rpc_transport_limit);
    work.txs[rpc_transport_limit] = '\0';
    // The request comes back empty rather than cut short, and submitting then sends nothing while
    // still returning true.
    EXPECT_EQ(submitblock_request(work), "");
    EXPECT_TRUE(submit_http_work(curl, work));
    for (const http_request &r : server.requests())
        EXPECT_NE(method_of(r), "submitblock");
}

// The miners' intake through a running work I/O thread.
struct HttpIntake : HttpPool {
    std::thread workio;
    void SetUp() override
    {
        HttpPool::SetUp();
        // Retries set to -1 with a 1-second pause, values the destructor puts back.
        opt_retries = -1;
        opt_retry_pause = 1;
        // The work I/O thread serves slot 0's queue for the whole test.
        workio = std::thread([] { workio_thread(&thread_slots[0]); });
        // current_work is cleared under its lock, as the I/O thread may read it.
        std::lock_guard<std::mutex> guard(current_work_lock);
        work_free(current_work);
        std::memset(&current_work, 0, sizeof current_work);
        current_work_time = 0;
    }
    void TearDown() override
    {
        // A null request is pushed to stop the thread, which is then joined before the shared work
        // is freed.
        queue_push(thread_slots[0].q, nullptr);
        workio.join();
        {
            std::lock_guard<std::mutex> guard(current_work_lock);
            work_free(current_work);
            std::memset(&current_work, 0, sizeof current_work);
        }
        HttpPool::TearDown();
    }
    // Initialised at construction, before SetUp changes the options, and restored in the
    // destructor, after TearDown.
    int saved_retries = opt_retries, saved_pause = opt_retry_pause;
    ~HttpIntake() override
    {
        opt_retries = saved_retries;
        opt_retry_pause = saved_pause;
    }
};

TEST_F(HttpIntake, RenewDoesNotHoldTheWorkLockWhileASubmitIsAhead)
{
    on("getblocktemplate", answer(template_result()));
    on("getmininginfo", answer(R"({"result":null,"error":{"code":-1,"message":"no"}})"));
    // The first share is answered slowly, so that the miner asks for work
    // while it is under way; the second then needs current_work_lock for its
    // stale test, with the miner's request queued behind it.
    std::atomic<int> submits{0};
    on("submitblock", [&](const http_request &) {
        if (submits++ == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return http_answer::json(R"({"result":null,"error":null})");
    });
    opt_hoo = false;
    ASSERT_TRUE(decode(R"({"height":5})"));
    {
        std::lock_guard<std::mutex> guard(current_work_lock);
        // The submits' stale test compares each share against current_work, so it must hold this
        // work first.
        work_copy(current_work, work);
    }
    for (int i = 0; i < 2; i++) {
        // Each request gets its own copy of the work; the queue and the I/O thread take both.
        auto *request = static_cast<workio_request *>(calloc(1, sizeof(workio_request)));
        request->command = WC_SUBMIT_WORK;
        request->work = work_dup(work);
        ASSERT_TRUE(queue_push(thread_slots[0].q, request));
    }
    // Two requests, getmininginfo and the first submitblock, mean the slow share is in progress.
    ASSERT_TRUE(server.wait_requests(2, 10000)); // the first share is under way
    // The renew runs on slot 1 from another thread; the 20-second wait turns a hang into a failure
    // instead of a stuck test.
    auto renewed = std::async(std::launch::async, [] { return http_work_renew(&thread_slots[1]); });
    ASSERT_EQ(renewed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlock";
    EXPECT_TRUE(renewed.get());
    // The template fetch comes after both submits, so the renew waited for the queue rather than
    // racing ahead of it.
    EXPECT_EQ(methods(), (std::vector<std::string>{"getmininginfo", "submitblock", "submitblock", "getblocktemplate"}));
    std::lock_guard<std::mutex> guard(current_work_lock);
    EXPECT_EQ(current_work.height, 5);
    EXPECT_NE(current_work.txs, nullptr);
    EXPECT_GT(current_work_time.load(), 0);
}

TEST_F(HttpIntake, WorkFetchedAsThePoolMovesToStratumIsNotUsed)
{
    on("getblocktemplate", [](const http_request &) {
        http_answer a = http_answer::json(template_result());
        a.headers.push_back({"X-Stratum", "stratum+tcp://127.0.0.1:2"});
        return a;
    });
    // The renew still reports success, but the fetched template is not installed: current_work
    // keeps no transactions and its time stays 0.
    EXPECT_TRUE(http_work_renew(&thread_slots[1]));
    EXPECT_TRUE(pool_uses_stratum.load());
    std::lock_guard<std::mutex> guard(current_work_lock);
    EXPECT_EQ(current_work.txs, nullptr);
    EXPECT_EQ(current_work_time.load(), 0);
}

} // namespace
