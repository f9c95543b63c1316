// The DNS client: query format, answer parsing, server checks, resolv.conf.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <chrono>
#include <set>

#include "core/host_root.h"
#include "pool/dns.h"
#include "pool/hosts_file.h"
#include "support/fake_dns_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Builds the query record as the fake server stores it: the encoded name followed by type 1 (A)
// and class 1 (IN), each a big-endian 16-bit value.
fake_dns_query query_for(const std::string &name, uint16_t id = 0x4242)
{
    fake_dns_query q;
    q.id = id;
    q.name = name;
    q.question = dns_encode_name(name);
    q.question.insert(q.question.end(), {0, 1, 0, 1});
    return q;
}

std::vector<uint8_t> cname_then_a(const fake_dns_query &q, const char *address)
{
    // The CNAME's target "edge.<qname>" is written as one label plus a pointer to
    // the question; the A record's owner name points at that target.
    std::vector<uint8_t> target = {4, 'e', 'd', 'g', 'e'};
    std::vector<uint8_t> p = dns_pointer(dns_question_offset);
    target.insert(target.end(), p.begin(), p.end());
    // Offset of the CNAME's data, where the "edge" label starts: 12 header bytes, the question,
    // the record's 2-byte pointer owner and its 10 fixed bytes; for "pool.test" that is 12 + 15 +
    // 2 + 10 = 39.
    uint16_t target_offset = uint16_t(12 + q.question.size() + 2 + 10);
    // The CNAME record (type 5) comes first, then the A record (type 1), both with a TTL of 60.
    return dns_make_answer(q, {{dns_pointer(dns_question_offset), 5, 1, 60, target},
                               {dns_pointer(target_offset), 1, 1, 60, dns_ipv4(address)}});
}

// Writes the four bytes of a.address as a dotted IPv4 text.
std::string address_text(const dns_answer &a)
{
    return std::to_string(a.address[0]) + "." + std::to_string(a.address[1]) + "." + std::to_string(a.address[2]) +
           "." + std::to_string(a.address[3]);
}

// Points the resolver at fixtures for one test and restores it afterwards.
struct settings_scope {
    // A member initializer runs before the constructor body, so saved holds the settings from
    // before this scope changed them.
    dns_settings saved = dns_get_settings();
    explicit settings_scope(dns_settings s) { dns_set_settings(s); }
    ~settings_scope() { dns_set_settings(saved); }
};

// A 500 ms timeout keeps the cases where a server stays silent short; the fallback server defaults
// to 127.0.0.1.
dns_settings fixture_settings(uint16_t port, const std::string &resolv_conf, const char *fallback = "127.0.0.1")
{
    dns_settings s;
    s.port = port;
    s.resolv_conf_path = resolv_conf;
    s.fallback_server = fallback;
    s.timeout_ms = 500;
    return s;
}

} // namespace

TEST(DnsQuery, LabelFormWithIdAndRecursion)
{
    std::vector<uint8_t> q = dns_build_query("pool.ab", 0x1234);
    // The id 0x1234 big-endian, flags 0x0100 (recursion desired), one question and zero other
    // counts, then length-prefixed labels, the zero end byte, type 1 and class 1.
    std::vector<uint8_t> expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                     4, 'p', 'o', 'o', 'l', 2, 'a', 'b', 0, 0, 1, 0, 1};
    EXPECT_EQ(q, expected);
    EXPECT_EQ(dns_build_query("pool.ab.", 0x1234), expected); // one final dot is the same name
}

TEST(DnsQuery, NamesRefusedLocally)
{
    std::string label63(63, 'a'), label64(64, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name accepted; one more
    // character is refused, but a final dot is not counted.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct { std::string name; bool valid; } cases[] = {
        {"pool.example.com", true}, {"a", true}, {"my_pool-1.example", true}, {label63 + ".x", true},
        {name253, true}, {name253 + ".", true},
        {"", false}, {".", false}, {"a..b", false}, {".a", false}, {"a.b..", false},
        {label64 + ".x", false}, {name253 + "c", false}, {"a b.com", false}, {"a/b", false},
        {std::string("a\0b", 3), false}, {"pool.example.com:3333", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(dns_name_is_valid(c.name), c.valid) << c.name;
        // dns_build_query refuses exactly the names dns_name_is_valid refuses, by returning an
        // empty query.
        EXPECT_EQ(dns_build_query(c.name, 1).empty(), !c.valid) << c.name;
    }
}

TEST(DnsAnswer, ParsedWithinBounds)
{
    fake_dns_query q = query_for("pool.test");
    std::vector<uint8_t> plain = dns_a_answer(q, "10.1.2.3");
    std::vector<uint8_t> cname = cname_then_a(q, "10.9.8.7");
    std::vector<uint8_t> none = dns_make_answer(q, {});
    std::vector<uint8_t> nxdomain = dns_make_answer(q, {}, 3);
    std::vector<uint8_t> aaaa = dns_make_answer(q, {{dns_pointer(12), 28, 1, 60, std::vector<uint8_t>(16, 1)}});
    std::vector<uint8_t> a_wrong_len = dns_make_answer(q, {{dns_pointer(12), 1, 1, 60, {1, 2, 3, 4, 5}}});
    std::vector<uint8_t> full_name = dns_make_answer(q, {{dns_encode_name("pool.test"), 1, 1, 60, dns_ipv4("1.2.3.4")}});
    // A 12-byte header counting one question and one answer, with nothing after it.
    std::vector<uint8_t> twelve = {0x42, 0x42, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    std::vector<uint8_t> cut_data(plain.begin(), plain.end() - 1);
    // Removes the A record's 4 data bytes and 2 of its fixed fields, so the record header itself
    // is incomplete.
    std::vector<uint8_t> cut_header(plain.begin(), plain.end() - 6);
    // The 12-byte header and only 4 bytes of the question.
    std::vector<uint8_t> cut_question(plain.begin(), plain.begin() + 16);
    std::vector<uint8_t> many = none;
    many[6] = 0xFF, many[7] = 0xFF; // ANCOUNT 65535 with no records at all
    // A CNAME whose owner and data both point at offset 0; the parse must still end, with no A
    // record found.
    std::vector<uint8_t> self_pointer = dns_make_answer(q, {{dns_pointer(0), 5, 1, 60, dns_pointer(0)}});
    std::vector<uint8_t> runaway_label = none;
    // Raises the answer count to 1, so the parser reads the extra byte as the start of a record's
    // owner name.
    runaway_label[7] = 1;
    runaway_label.push_back(0x3F); // a label that claims 63 bytes past the end

    struct { const char *what; std::vector<uint8_t> msg; dns_answer_status status; const char *address; } cases[] = {
        {"plain A", plain, dns_answer_status::found, "10.1.2.3"},
        {"CNAME then A, compressed", cname, dns_answer_status::found, "10.9.8.7"},
        {"owner name in full", full_name, dns_answer_status::found, "1.2.3.4"},
        {"no records", none, dns_answer_status::no_a_record, nullptr},
        {"NXDOMAIN", nxdomain, dns_answer_status::no_a_record, nullptr},
        {"AAAA only", aaaa, dns_answer_status::no_a_record, nullptr},
        {"A of 5 bytes", a_wrong_len, dns_answer_status::no_a_record, nullptr},
        {"11 bytes", std::vector<uint8_t>(11, 0), dns_answer_status::too_short_header, nullptr},
        {"12 bytes, ANCOUNT 1", twelve, dns_answer_status::too_short_question, nullptr},
        {"question cut", cut_question, dns_answer_status::too_short_question, nullptr},
        {"record data cut", cut_data, dns_answer_status::truncated, nullptr},
        {"record header cut", cut_header, dns_answer_status::too_short_rr_header, nullptr},
        {"ANCOUNT 65535, no records", many, dns_answer_status::too_short_rr_header, nullptr},
        {"pointer to itself", self_pointer, dns_answer_status::no_a_record, nullptr},
        {"label past the end", runaway_label, dns_answer_status::too_short_rr_header, nullptr},
    };
    for (auto &c : cases) {
        dns_answer a = dns_parse_answer(c.msg);
        EXPECT_EQ(a.status, c.status) << c.what;
        // An address is compared only for the cases that expect one.
        if (c.address) {
            EXPECT_EQ(address_text(a), c.address) << c.what;
        }
    }
    dns_answer a = dns_parse_answer(cname);
    // The CNAME stays in records next to the A record, and answer_count reports both.
    ASSERT_EQ(a.records.size(), 2u);
    EXPECT_EQ(a.records[0].type, 5);
    EXPECT_EQ(a.answer_count, 2);
}

TEST(DnsAnswer, EveryPrefixOfAnAnswerIsSafe)
{
    std::vector<uint8_t> cname = cname_then_a(query_for("a.pool.test"), "10.0.0.1");
    // Each cut, down to zero bytes, removes at least the last byte of the A record's data, so no
    // prefix may report found.
    for (std::size_t n = 0; n < cname.size(); n++) {
        dns_answer a = dns_parse_answer(std::span<const uint8_t>(cname.data(), n));
        EXPECT_NE(a.status, dns_answer_status::found) << n;
    }
}

TEST(ResolvConf, NameserverLines)
{
    // Only the first two nameserver lines count; the keyword must be lowercase, start the line and
    // be followed by whitespace; the server must be an IPv4 literal; a trailing comment and a CR
    // are dropped, and the last line needs no line end.
    struct { const char *text; std::vector<std::string> servers; } cases[] = {
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n", {"10.0.0.1", "10.0.0.2"}},
        {"# comment\noptions ndots:1\n  nameserver 10.0.0.9\nsearch x\nnameserver\t10.0.0.4", {"10.0.0.4"}},
        {"nameserver10.0.0.1\nnameservers 10.0.0.2\nNAMESERVER 10.0.0.3\n", {}},
        {"nameserver localhost\nnameserver ::1\nnameserver 10.0.0.256\nnameserver \n", {}},
        {"nameserver  \t 10.0.0.5   # trailing\r\nnameserver 10.0.0.6\r\n", {"10.0.0.5", "10.0.0.6"}},
        {"", {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(dns_parse_resolv_conf(c.text), c.servers) << c.text;

    // A very long line is one line, not a "nameserver" line hiding in its tail.
    std::string long_line = "# " + std::string(253, 'x') + "nameserver 10.0.0.7\nnameserver 10.0.0.8\n";
    // The tail of a line longer than 255 characters must not be read as the start of a new line.
    EXPECT_EQ(dns_parse_resolv_conf(long_line), std::vector<std::string>{"10.0.0.8"});
}

struct DnsServerTest : ::testing::Test {
    fake_dns_server server;
    temp_dir dir;
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        ASSERT_FALSE(dir.path.empty());
    }
    std::optional<std::string> lookup(const char *host, int timeout_ms = 500)
    {
        // The resolv.conf path names a file this test never writes, and dns_lookup_with_server
        // asks only the one server given.
        dns_settings s = fixture_settings(server.port(), dir.file("none"));
        s.timeout_ms = timeout_ms;
        settings_scope scope(s);
        return dns_lookup_with_server(host, "127.0.0.1");
    }
};

TEST_F(DnsServerTest, AnswersAreTakenOnlyFromTheServerWithTheRightId)
{
    using src = fake_dns_source;
    // A reply whose id is one above the query's, so it must not be taken as its answer.
    auto wrong_id = [](const fake_dns_query &q) {
        fake_dns_query other = q;
        other.id = uint16_t(q.id + 1);
        return dns_a_answer(other, "10.6.6.6");
    };
    // A script's replies are sent in order; a reply with a wrong id, from another address or from
    // another port must be dropped while the lookup keeps waiting for the right one.
    struct { const char *what; fake_dns_script script; std::optional<std::string> expected; } cases[] = {
        {"plain", [](auto &q) { return std::vector<fake_dns_reply>{{dns_a_answer(q, "10.1.2.3")}}; }, "10.1.2.3"},
        {"cname", [](auto &q) { return std::vector<fake_dns_reply>{{cname_then_a(q, "10.4.5.6")}}; }, "10.4.5.6"},
        {"wrong id then right",
         [&](auto &q) { return std::vector<fake_dns_reply>{{wrong_id(q)}, {dns_a_answer(q, "10.1.1.1")}}; },
         "10.1.1.1"},
        {"other address then right",
         [](auto &q) {
             return std::vector<fake_dns_reply>{{dns_a_answer(q, "10.6.6.6"), src::other_address},
                                                {dns_a_answer(q, "10.2.2.2")}};
         },
         "10.2.2.2"},
        {"other port then right",
         [](auto &q) {
             return std::vector<fake_dns_reply>{{dns_a_answer(q, "10.6.6.6"), src::other_port},
                                                {dns_a_answer(q, "10.3.3.3")}};
         },
         "10.3.3.3"},
        {"only wrong id", [&](auto &q) { return std::vector<fake_dns_reply>{{wrong_id(q)}}; }, std::nullopt},
        {"only other address",
         [](auto &q) { return std::vector<fake_dns_reply>{{dns_a_answer(q, "10.6.6.6"), src::other_address}}; },
         std::nullopt},
        {"truncated",
         [](auto &q) {
             auto m = dns_a_answer(q, "10.6.6.6");
             // Drops the last two bytes of the A record's data, so the reply cannot be used.
             m.resize(m.size() - 2);
             return std::vector<fake_dns_reply>{{m}};
         },
         std::nullopt},
        {"no A record", [](auto &q) { return std::vector<fake_dns_reply>{{dns_make_answer(q, {}, 3)}}; },
         std::nullopt},
        {"silent", [](auto &) { return std::vector<fake_dns_reply>{}; }, std::nullopt},
    };
    for (auto &c : cases) {
        server.set_script(c.script);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lookup("pool.test"), c.expected) << c.what;
        // Dropped replies and silence must still end within the 500 ms timeout, well under 2 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
    }
}

TEST_F(DnsServerTest, QueryIdsAreRandomAndSuccessIsLogged)
{
    log_capture log;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(lookup("pool.test"), "127.0.0.1");
    std::set<uint16_t> ids;
    for (const fake_dns_query &q : server.queries()) {
        ids.insert(q.id);
        EXPECT_EQ(q.name, "pool.test");
    }
    // Four lookups of one name must not all carry the same query id.
    EXPECT_GT(ids.size(), 1u);
    EXPECT_TRUE(log.contains("ZuvuDIV Success: resolved to 127.0.0.1"));
}

TEST_F(DnsServerTest, InvalidNamesAreNeverSent)
{
    std::string long_label(64, 'a');
    EXPECT_EQ(lookup((long_label + ".test").c_str()), std::nullopt);
    EXPECT_EQ(lookup("a..test"), std::nullopt);
    // Names refused locally reach no server at all.
    EXPECT_TRUE(server.queries().empty());
}

// Name servers on distinct loopback addresses sharing one port, as the servers
// of resolv.conf all listen on the one DNS port.
TEST(HostsFile, NamesAndAddressesAsTheSystemReadsThem)
{
    // The text mixes comment lines, an IPv6 line, a line with no valid address, a trailing
    // comment, indentation, a CRLF line end, a name on several lines and a last line with no line
    // end.
    const std::string text = "# 10.0.0.1 commented.test\n"
                             "127.0.0.1\tlocalhost\n"
                             "::1 localhost ip6-localhost v6only.test\n"
                             "not-an-address bad.test\n"
                             "10.0.0.2 Pool.Test alias.test # 10.0.0.9 trailing.test\n"
                             "  10.0.0.3   indented.test\r\n"
                             "::2 both.test\n"
                             "10.0.0.4 both.test\n"
                             "10.0.0.5 both.test pool.test\n"
                             "10.0.0.6 last.test";
    struct { const char *host; bool known; std::optional<std::string> ipv4; } cases[] = {
        {"pool.test", true, "10.0.0.2"},     // first line that names it, any case
        {"POOL.TEST", true, "10.0.0.2"},
        {"alias.test", true, "10.0.0.2"},
        {"indented.test", true, "10.0.0.3"},
        {"both.test", true, "10.0.0.4"},     // an IPv6 line first: the first IPv4 one
        {"v6only.test", true, std::nullopt}, // the system knows it, with no IPv4 address
        {"localhost", true, "127.0.0.1"},
        {"last.test", true, "10.0.0.6"},     // no line end after the last line
        {"commented.test", false, std::nullopt},
        {"trailing.test", false, std::nullopt},
        {"bad.test", false, std::nullopt},
        {"pool", false, std::nullopt},
        {"test", false, std::nullopt},
        {"", false, std::nullopt},
    };
    // known is true when the name is on any line with a valid address; ipv4 is the address of the
    // first IPv4 line that names it.
    for (const auto &c : cases) {
        hosts_answer a = hosts_text_lookup(text, c.host);
        EXPECT_EQ(a.known, c.known) << c.host;
        EXPECT_EQ(a.ipv4, c.ipv4) << c.host;
    }
}

// Points the host root at a scratch directory for one test.
struct host_root_scope {
    // As in settings_scope, saved holds the root from before this scope set its own.
    std::string saved = host_root();
    explicit host_root_scope(const std::string &root) { set_host_root(root.c_str()); }
    ~host_root_scope() { set_host_root(saved.c_str()); }
};

struct ResolveTest : ::testing::Test {
    fake_dns_server first, second, third, fallback;
    temp_dir dir;
    // No hosts file unless a test writes one.
    host_root_scope root{dir.path};
    uint16_t port = 0;
    void SetUp() override
    {
        // The port is free on 127.0.0.3 but may be taken on the other addresses
        // by a test running beside this one: try again with another.
        bool bound = false;
        // Up to 20 tries: each stops all four servers, binds the first to a new port, then binds
        // the other three to that same port.
        for (int attempt = 0; attempt < 20 && !bound; attempt++) {
            for (fake_dns_server *s : {&first, &second, &third, &fallback})
                s->stop();
            bound = first.start("127.0.0.3") && second.start("127.0.0.4", first.port()) &&
                    third.start("127.0.0.5", first.port()) && fallback.start("127.0.0.6", first.port());
        }
        ASSERT_TRUE(bound);
        port = first.port();
        // Each server answers with its own address, so the result shows which server answered.
        first.set_script(answer("10.0.0.3"));
        second.set_script(answer("10.0.0.4"));
        third.set_script(answer("10.0.0.5"));
        fallback.set_script(answer("10.0.0.6"));
        // A first and second server, then a third that the resolver never asks, since only the
        // first two count.
        ASSERT_FALSE(dir.write("resolv.conf", "# three servers\noptions edns0\nnameserver 127.0.0.3\n"
                                              "nameserver 127.0.0.4\nnameserver 127.0.0.5\n")
                         .empty());
    }
    static fake_dns_script answer(const char *address)
    {
        return [address](const fake_dns_query &q) { return std::vector<fake_dns_reply>{{dns_a_answer(q, address)}}; };
    }
    static fake_dns_script no_record()
    {
        return [](const fake_dns_query &q) { return std::vector<fake_dns_reply>{{dns_make_answer(q, {}, 3)}}; };
    }
    std::optional<std::string> resolve(const char *host, const std::string &conf)
    {
        // The port is shared by all four servers; the fallback is 127.0.0.6.
        settings_scope scope(fixture_settings(port, conf, "127.0.0.6"));
        return resolve_pool_host(host);
    }
};

TEST_F(ResolveTest, Ipv4LiteralNeedsNoServer)
{
    EXPECT_EQ(resolve("127.0.0.9", dir.file("resolv.conf")), "127.0.0.9");
    EXPECT_EQ(resolve("10.1.2.3", dir.file("resolv.conf")), "10.1.2.3");
    for (fake_dns_server *s : {&first, &second, &third, &fallback})
        EXPECT_TRUE(s->queries().empty());
    // Not literals: asked as names (and refused locally when they are not names).
    EXPECT_EQ(resolve("10.1.2", dir.file("resolv.conf")), "10.0.0.3");
}

// An IPv6 literal (as the URL parser hands it over, without brackets) is
// an address too: no name server is asked about it.
TEST_F(ResolveTest, Ipv6LiteralNeedsNoServer)
{
    EXPECT_EQ(resolve("::1", dir.file("resolv.conf")), "::1");
    // The literal comes back in compressed lowercase form: 2001:DB8:0::7 becomes 2001:db8::7.
    EXPECT_EQ(resolve("2001:DB8:0::7", dir.file("resolv.conf")), "2001:db8::7");
    for (fake_dns_server *s : {&first, &second, &third, &fallback})
        EXPECT_TRUE(s->queries().empty());
}

TEST_F(ResolveTest, FirstServerThatAnswersWins)
{
    EXPECT_EQ(resolve("pool.test", dir.file("resolv.conf")), "10.0.0.3");
    EXPECT_TRUE(second.queries().empty());

    // An answer with no A record moves on to the next server, just as silence does.
    first.set_script(no_record());
    EXPECT_EQ(resolve("pool.test", dir.file("resolv.conf")), "10.0.0.4");
    EXPECT_TRUE(fallback.queries().empty());
}

TEST_F(ResolveTest, OnlyTheFirstTwoNameserversThenTheFallback)
{
    first.set_script(no_record());
    // Silence makes the second server time out twice before the fallback is asked.
    second.set_script([](const fake_dns_query &) { return std::vector<fake_dns_reply>{}; }); // silent: times out
    EXPECT_EQ(resolve("pool.test", dir.file("resolv.conf")), "10.0.0.6");
    EXPECT_EQ(first.queries().size(), 1u);  // it answered: no second question
    EXPECT_EQ(second.queries().size(), 2u); // asked again before it is given up
    EXPECT_TRUE(third.queries().empty());
    EXPECT_EQ(fallback.queries().size(), 1u);

    fallback.set_script(no_record());
    // When the fallback also has no record the lookup fails.
    EXPECT_EQ(resolve("pool.test", dir.file("resolv.conf")), std::nullopt);
}

// Over UDP one lost datagram is no reason to give a server up: a query left
// unanswered is sent once more to the same server, every server in turn.
TEST_F(ResolveTest, AServerWhoseAnswerIsLostIsAskedAgain)
{
    struct { fake_dns_server *server; const char *expected; } cases[] = {
        {&first, "10.0.0.3"}, {&second, "10.0.0.4"}, {&fallback, "10.0.0.6"}};
    auto silent = [](const fake_dns_query &) { return std::vector<fake_dns_reply>{}; };
    for (auto &c : cases) {
        first.set_script(answer("10.0.0.3"));
        second.set_script(answer("10.0.0.4"));
        fallback.set_script(answer("10.0.0.6"));
        // Every server before this one stays silent.
        std::vector<fake_dns_server *> before;
        // Builds the servers asked before c.server: none for the first, the first for the second,
        // and both for the fallback.
        for (fake_dns_server *s : {&first, &second})
            if (s != c.server && (c.server == &fallback || s == &first))
                before.push_back(s);
        for (fake_dns_server *s : before)
            s->set_script(silent);
        // Shared so each copy of the script sees the same flag; exchange returns false only on the
        // first query, the one whose answer is lost.
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        const char *address = c.expected;
        c.server->set_script([dropped, address](const fake_dns_query &q) {
            if (!dropped->exchange(true))
                return std::vector<fake_dns_reply>{}; // the first answer is lost
            return std::vector<fake_dns_reply>{{dns_a_answer(q, address)}};
        });

        // The counts carry over from earlier cases, so each case checks only the queries it adds.
        std::size_t asked[4];
        fake_dns_server *all[4] = {&first, &second, &third, &fallback};
        for (int i = 0; i < 4; i++)
            asked[i] = all[i]->queries().size();
        EXPECT_EQ(resolve("pool.test", dir.file("resolv.conf")), c.expected);
        for (int i = 0; i < 4; i++) {
            bool in_before = std::find(before.begin(), before.end(), all[i]) != before.end();
            // The target and every silenced server ahead of it are each asked twice; any other
            // server, the third included, is not asked at all.
            std::size_t expected = all[i] == c.server || in_before ? 2 : 0;
            EXPECT_EQ(all[i]->queries().size() - asked[i], expected) << c.expected << " server " << i;
        }
    }
}

TEST_F(ResolveTest, MissingOrEmptyResolvConfAsksOnlyTheFallback)
{
    EXPECT_EQ(resolve("pool.test", dir.file("missing")), "10.0.0.6");
    // An indented line, a keyword run into its address and a commented line all fail the
    // nameserver rules, so this file lists no server either.
    ASSERT_FALSE(dir.write("odd.conf", "  nameserver 127.0.0.3\nnameserver127.0.0.4\n# nameserver 127.0.0.5\n").empty());
    EXPECT_EQ(resolve("pool.test", dir.file("odd.conf")), "10.0.0.6");
    for (fake_dns_server *s : {&first, &second, &third})
        EXPECT_TRUE(s->queries().empty());
    // One query to the fallback for each of the two lookups.
    EXPECT_EQ(fallback.queries().size(), 2u);
}

// A name in the hosts file, and localhost, never reach a name server: its
// answer (none, or another address) would send the connection elsewhere than
// the system does.
TEST_F(ResolveTest, HostsFileNamesAndLocalhostAreNotAskedOfNameServers)
{
    for (fake_dns_server *s : {&first, &second, &third, &fallback})
        s->set_script(no_record());
    const std::string conf = dir.file("resolv.conf");
    // No hosts file at all: localhost is still the local host.
    EXPECT_EQ(resolve("localhost", conf), "127.0.0.1");
    EXPECT_EQ(resolve("LocalHost", conf), "127.0.0.1");
    EXPECT_EQ(resolve("pool.test", conf), std::nullopt);
    fake_dns_server *all[4] = {&first, &second, &third, &fallback};
    std::size_t asked[4];
    for (int i = 0; i < 4; i++)
        asked[i] = all[i]->queries().size();
    // Only the pool.test lookup reached the first server.
    EXPECT_EQ(asked[0], 1u); // pool.test only

    // The hosts file goes under the host root that this fixture set to dir.
    ASSERT_FALSE(dir.write("etc/hosts", "127.0.0.7 localhost\n10.0.0.8 pool.test\n::1 v6.test\n").empty());
    first.set_script(answer("10.0.0.3"));
    struct { const char *host; std::optional<std::string> address; } cases[] = {
        {"pool.test", "10.0.0.8"}, // the name server says 10.0.0.3: the hosts file wins
        {"localhost", "127.0.0.7"},
        {"v6.test", std::nullopt}, // left to the system, which knows it
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.host, conf), c.address) << c.host;
    // None of the names in the hosts file adds a query to any server.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(all[i]->queries().size(), asked[i]) << "server " << i;
    // Other names still go to the name servers.
    EXPECT_EQ(resolve("other.test", conf), "10.0.0.3");
}

TEST(DnsAnswer, RandomDamageNeverEscapesTheMessage)
{
    // Answers hit with random byte changes, cuts and pointers; each parse must
    // stay inside its own copy (the address sanitizer build checks the reads).
    std::vector<std::vector<uint8_t>> seeds = {
        dns_a_answer(query_for("pool.test"), "10.1.2.3"),
        cname_then_a(query_for("a.b.pool.test"), "10.9.8.7"),
        dns_make_answer(query_for("x.test"), {}, 3),
    };
    // A fixed seed for the xorshift generator, so every run makes the same damage.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 200000; i++) {
        std::vector<uint8_t> m = seeds[next() % seeds.size()];
        int edits = 1 + int(next() % 4);
        for (int e = 0; e < edits; e++) {
            // m never becomes empty, since a cut keeps at least one byte, so the modulo is always
            // defined.
            std::size_t at = next() % m.size();
            switch (next() % 4) {
            case 0: m[at] = uint8_t(next()); break;
            // A byte with its two top bits set, the mark of a DNS compression pointer.
            case 1: m[at] = uint8_t(0xC0 | (next() & 0x3F)); break;
            case 2: m.resize(at + 1); break;
            // Bytes 6 and 7 hold the answer count.
            case 3: m[6] = uint8_t(next()), m[7] = uint8_t(next()); break;
            }
        }
        std::vector<uint8_t> exact(m); // no slack after the last byte
        dns_answer a = dns_parse_answer(exact);
        // Each record needs at least its 10 fixed bytes, so a parse reporting more than size / 10
        // + 1 records would have read past the message.
        ASSERT_LE(a.records.size(), exact.size() / 10 + 1);
    }
}
