// The API's pure pieces: allow-list text, request parsing, the WebSocket
// accept value and frame lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_server.h"

namespace {

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

TEST(ApiAllowList, ItemsAndMasks)
{
    struct item_case {
        const char *text;
        std::vector<api_allow_entry> entries;
    };
    std::vector<item_case> cases = {
        {"127.0.0.1", {{ip(127, 0, 0, 1), 0xffffffffu}}},
        {"0.0.0.0", {{0, 0}}},
        {"10.0.0.0/8", {{ip(10, 0, 0, 0), 0xff000000u}}},
        {"10.9.9.9/8", {{ip(10, 0, 0, 0), 0xff000000u}}}, // stored masked
        {"192.168.1.0/24", {{ip(192, 168, 1, 0), 0xffffff00u}}},
        {"1.2.3.4/32", {{ip(1, 2, 3, 4), 0xffffffffu}}},
        {"1.2.3.4/1", {{0, 0x80000000u}}},
        {"1.2.3.4/0", {}},
        {"1.2.3.4/33", {}},
        {"1.2.3.4/", {}},
        {"1.2.3.256", {}},
        {"1.2.-3.4", {}},
        {"10", {{ip(10, 0, 0, 0), 0xffffffffu}}},   // missing octets are 0
        {"1.2.3.4.5", {{ip(1, 2, 3, 4), 0xffffffffu}}}, // a fifth is ignored
        {"", {}},
        {",, ,\t", {}},
        {" 127.0.0.1 ,\t10.0.0.0/8,bad,1.2.3.999", {{ip(127, 0, 0, 1), 0xffffffffu}, {ip(10, 0, 0, 0), 0xff000000u}}},
        {"0.0.0.0/8", {{0, 0xff000000u}}}, // only the exact text admits everyone
    };
    for (const item_case &c : cases) {
        std::vector<api_allow_entry> got = api_parse_allow_list(c.text);
        ASSERT_EQ(got.size(), c.entries.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].address, c.entries[i].address) << c.text;
            EXPECT_EQ(got[i].mask, c.entries[i].mask) << c.text;
        }
    }
}

TEST(ApiAllowList, Admission)
{
    struct admit_case {
        const char *list;
        uint32_t client;
        bool admitted;
    };
    std::vector<admit_case> cases = {
        {"10.0.0.0/8", ip(10, 1, 2, 3), true},
        {"10.0.0.0/8", ip(11, 0, 0, 1), false},
        {"192.168.1.0/24", ip(192, 168, 1, 200), true},
        {"192.168.1.0/24", ip(192, 168, 2, 1), false},
        {"0.0.0.0", ip(8, 8, 8, 8), true},
        {"127.0.0.1", ip(127, 0, 0, 2), false},
        {"1.2.3.4/0", ip(1, 2, 3, 4), false}, // dropped item: nobody
        {"", ip(127, 0, 0, 1), false},
    };
    for (const admit_case &c : cases) {
        api_build_allow_list(c.list);
        EXPECT_EQ(api_client_admitted(c.client), c.admitted) << c.list << " " << c.client;
    }
    api_build_allow_list("");
    EXPECT_EQ(api_allow_count, 0);
}

TEST(ApiAllowList, BindAddress)
{
    // One address is bound as it stands; a list (or a network) is served on
    // every interface and filtered by the allow list; nothing valid, nothing bound.
    struct bind_case {
        const char *text;
        std::optional<uint32_t> address;
    };
    const bind_case cases[] = {
        {"127.0.0.1", ip(127, 0, 0, 1)},
        {"192.168.1.20", ip(192, 168, 1, 20)},
        {"0.0.0.0", 0u},
        {"127.0.0.1,127.0.0.2", 0u},
        {"127.0.0.1, 10.0.0.0/8", 0u},
        {"10.0.0.0/8", 0u},
        {"bad,1.2.3.4", 0u},
        {"1.2.3.4/0", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {",,", std::nullopt},
        {"", std::nullopt},
    };
    for (const bind_case &c : cases) {
        int count = int(api_parse_allow_list(c.text).size());
        EXPECT_EQ(api_bind_address(c.text, count), c.address) << c.text;
    }
}

struct parse_case {
    std::string data;
    bool closed; // no reply at all
    std::string command;
    const char *param; // null: absent
    bool websocket;
    std::string key;
};

TEST(ApiRequest, Forms)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string long_path(256, 'a');
    std::vector<parse_case> cases = {
        {"summary", false, "summary", nullptr, false, ""},
        {"summary\n", false, "summary", nullptr, false, ""},
        {"summary\r\n", false, "summary", nullptr, false, ""},
        {"summary\r", false, "summary\r", nullptr, false, ""},
        {"summary ", false, "summary ", nullptr, false, ""},
        {"summary\n\n", false, "summary\n", nullptr, false, ""},
        {std::string("summary\0junk", 12), false, "summary", nullptr, false, ""},
        {"seturl|stratum+tcp://h:1|", false, "seturl", "stratum+tcp://h:1", false, ""},
        {"seturl|", false, "seturl", "", false, ""},
        {"seturl||", false, "seturl", "", false, ""},
        {"a|b|c", false, "a", "b|c", false, ""},
        {"GET /threads HTTP/1.1\r\nHost: x\r\n\r\n", false, "threads", nullptr, false, ""},
        {"GET /seturl/abc HTTP/1.1\r\n\r\n", false, "seturl", "abc", false, ""},
        {"GET /seturl/abc/def HTTP/1.1\r\n\r\n", false, "seturl", "abc", false, ""},
        {"GET /summary", false, "summary", nullptr, false, ""},
        {"GET /", false, "GET /", nullptr, false, ""},
        {"GET / HTTP/1.1\r\n\r\n", false, "", nullptr, false, ""},
        {"GET /" + long_path.substr(1) + " HTTP/1.1", false, long_path.substr(1), nullptr, false, ""},
        {"GET /" + long_path + " HTTP/1.1", true, "", nullptr, false, ""},
        {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key: " + key + "\r\n\r\n", false, "summary", nullptr, true, key},
        {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key:" + key, false, "summary", nullptr, true, key},
        {"GET /summary HTTP/1.1\nSec-WebSocket-Key: " + key + "\n\n", false, "summary", nullptr, true, key},
        {"GET /summary HTTP/1.1\r\nsec-websocket-key: " + key + "\r\n\r\n", false, "summary", nullptr, true, key},
        {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key " + key + "\r\n\r\n", true, "", nullptr, false, ""},
        {"GET /summary\r\nSec-WebSocket-Key: " + std::string(91, 'k') + "\r\n\r\n", false, "summary", nullptr, true,
         std::string(91, 'k')},
        {"GET /summary\r\nSec-WebSocket-Key: " + std::string(92, 'k') + "\r\n\r\n", true, "", nullptr, false, ""},
        {"GET /summary\r\nSec-WebSocket-Key: \r\n\r\n", false, "summary", nullptr, true, ""},
        // Only a header line of that name makes a WebSocket: a page may set
        // Accept to any such word, and the colon would come from the next line.
        {"GET /summary HTTP/1.1\r\nAccept: Sec-WebSocket-Key\r\nAccept-Language: en\r\n\r\n", false, "summary",
         nullptr, false, ""},
        {"GET /summary HTTP/1.1\r\nX-Sec-WebSocket-Key: " + key + "\r\n\r\n", false, "summary", nullptr, false, ""},
        // The command is the request line's, never one named further on.
        {"HEAD /x HTTP/1.1\r\nAccept: GET /quit\r\n\r\n", false, "HEAD /x HTTP/1.1\r\nAccept: GET /quit\r\n",
         nullptr, false, ""},
        {"X: GET /quit", false, "X: GET /quit", nullptr, false, ""},
    };
    for (const parse_case &c : cases) {
        std::optional<api_request> r = api_parse_request(c.data);
        ASSERT_EQ(!r, c.closed) << c.data;
        if (!r)
            continue;
        EXPECT_EQ(r->command, c.command) << c.data;
        EXPECT_EQ(r->param.has_value(), c.param != nullptr) << c.data;
        if (c.param && r->param) {
            EXPECT_EQ(*r->param, c.param) << c.data;
        }
        EXPECT_EQ(r->websocket, c.websocket) << c.data;
        EXPECT_EQ(r->key, c.key) << c.data;
    }
}

TEST(ApiRequest, ProgressOfTheBytesRead)
{
    using st = api_read_state;
    const std::string block = "GET /summary HTTP/1.1\r\nHost: a\r\nOrigin: http://b\r\n\r\n";
    // A header block that ends exactly at the limit, and one a byte longer.
    std::string at_limit = "GET /summary HTTP/1.1\r\nX: ";
    at_limit.append(API_HEADER_LIMIT - at_limit.size() - 4, 'x');
    at_limit += "\r\n\r\n";
    struct progress_case {
        std::string data;
        bool ended;
        st state;
        std::size_t length; // when complete
    };
    const std::vector<progress_case> cases = {
        {"summary", false, st::complete, 7},
        {"summary\r\n", false, st::complete, 9},
        {"summary", true, st::complete, 7},
        {"Summary", false, st::complete, 7},
        {"seturl|stratum+tcp://h:1|", false, st::complete, 25},
        {std::string(5000, 'a'), false, st::complete, API_REQUEST_LIMIT},
        {std::string(17, 'A'), false, st::complete, 17},
        // What may still become a request line waits.
        {"G", false, st::more, 0},
        {"HELP", false, st::more, 0},
        {"HELP", true, st::complete, 4},
        {"HELP\n", false, st::complete, 5},
        {"GET /summary", false, st::more, 0},
        {"GET /summary", true, st::complete, 12},
        {"GET /summary\r\n", false, st::complete, 14},
        {"GET /summary HTTP/1.1", false, st::more, 0},
        {"GET /summary HTTP/1.1", true, st::refused, 0},
        // A request line with a version: complete with its header block.
        {"GET /summary HTTP/1.1\r\n", false, st::more, 0},
        {"GET /summary HTTP/1.1\r\n", true, st::refused, 0},
        {block.substr(0, block.size() - 1), false, st::more, 0},
        {block.substr(0, block.size() - 1), true, st::refused, 0},
        {block, false, st::complete, block.size()},
        {block, true, st::complete, block.size()},
        {block + "GET /quit x", false, st::complete, block.size()},
        {"GET /summary HTTP/1.1\r\n\r\n", false, st::complete, 25},
        {"GET /summary HTTP/1.1\nHost: a\n\n", false, st::complete, 31},
        {"POST / HTTP/1.1\r\nOrigin: null\r\n\r\nGET /quit x", false, st::complete, 33},
        {std::string("GET /summary HTTP/1.1\r\nHost: ") + '\0' + "a\r\n\r\n", false, st::refused, 0},
        {at_limit, false, st::complete, API_HEADER_LIMIT},
        {"GET /summary HTTP/1.1\r\nX: x" + at_limit.substr(26), false, st::refused, 0},
        {"GET /summary HTTP/1.1\r\n" + std::string(API_HEADER_LIMIT, 'x'), false, st::refused, 0},
        {"GET /" + std::string(API_HEADER_LIMIT, 'x'), false, st::refused, 0},
    };
    for (const progress_case &c : cases) {
        api_read_progress p = api_request_progress(c.data, c.ended);
        std::string shown = c.data.substr(0, 60) + (c.ended ? " (ended)" : "");
        EXPECT_EQ(int(p.state), int(c.state)) << shown;
        if (c.state == st::complete) {
            EXPECT_EQ(p.length, c.length) << shown;
        }
    }
}

TEST(ApiRequest, TextSubprotocolIsSeenOnlyWhenOffered)
{
    struct proto_case {
        const char *header;
        bool offered;
    };
    std::vector<proto_case> cases = {
        {"", false},
        {"Sec-WebSocket-Protocol: text\r\n", true},
        {"Sec-WebSocket-Protocol: chat, text\r\n", true},
        {"Sec-WebSocket-Protocol: chat,superchat\r\n", false},
        {"Sec-WebSocket-Protocol: texts\r\n", false},
        {"sec-websocket-protocol: text\r\n", true},
    };
    for (const proto_case &c : cases) {
        std::string data = std::string("GET /summary HTTP/1.1\r\n") + c.header + "Sec-WebSocket-Key: abc\r\n\r\n";
        std::optional<api_request> r = api_parse_request(data);
        ASSERT_TRUE(r) << c.header;
        EXPECT_EQ(r->text_protocol, c.offered) << c.header;
    }
}

TEST(ApiRequest, OriginAndHostComeFromTheHeaderBlockOnly)
{
    struct header_case {
        std::string data;
        std::vector<std::string> hosts;
        std::vector<std::string> origins;
    };
    const std::vector<header_case> cases = {
        {"summary", {}, {}},
        {"GET /summary HTTP/1.1\r\nhost: a:1\r\nORIGIN: \t http://b:1 \r\n\r\nOrigin: http://c\r\n", {"a:1"},
         {"http://b:1"}},
        {"GET /summary HTTP/1.1\nHost: a\nHost: b\n\n", {"a", "b"}, {}},
        {"GET /summary HTTP/1.1\r\nX-Origin: x\r\nHostname: y\r\nReferer: http://z/\r\n\r\n", {}, {}},
        {"Origin: http://evil.example\r\nHost: a\r\n\r\n", {"a"}, {}}, // the first line is no header
        {"POST / HTTP/1.1\r\nOrigin: null\r\n\r\nGET /quit x", {}, {"null"}},
    };
    for (const header_case &c : cases) {
        std::optional<api_request> r = api_parse_request(c.data);
        ASSERT_TRUE(r) << c.data;
        EXPECT_EQ(r->hosts, c.hosts) << c.data;
        EXPECT_EQ(r->origins, c.origins) << c.data;
    }
}

TEST(ApiRequest, ForeignPages)
{
    struct page_case {
        std::vector<std::string> hosts;
        std::vector<std::string> origins;
        std::string refused; // the header named, empty when answered
        std::vector<std::string> fetch_sites = {};
    };
    const std::vector<page_case> cases = {
        {{}, {}, ""},
        {{"127.0.0.1:4048"}, {}, ""},
        {{"10.1.2.3:4048"}, {}, ""},
        {{"[::1]"}, {}, ""},
        {{"[2001:db8::1]:4048"}, {}, ""},
        {{"Miner-7:4048"}, {}, ""},
        {{"LOCALHOST"}, {}, ""},
        {{"miner-7.evil.example"}, {}, "Host: miner-7.evil.example"},
        {{"localhost."}, {}, "Host: localhost."},
        {{"127.0.0.1.evil.example"}, {}, "Host: 127.0.0.1.evil.example"},
        {{"[::1"}, {}, "Host: [::1"},
        {{"::1"}, {}, "Host: ::1"},
        {{"[localhost]"}, {}, "Host: [localhost]"},
        {{"127.0.0.1:"}, {}, "Host: 127.0.0.1:"},
        {{"127.0.0.1:65536"}, {}, "Host: 127.0.0.1:65536"},
        {{"127.0.0.1:40x8"}, {}, "Host: 127.0.0.1:40x8"},
        {{""}, {}, "Host: "},
        {{"127.0.0.1", "127.0.0.1"}, {}, "Host: 127.0.0.1"},
        // An Origin is the API's own only when it is exactly the one that
        // Host names: another loopback name is another local server's page.
        {{"localhost:4048"}, {"http://127.0.0.2:4048"}, "Origin: http://127.0.0.2:4048"},
        {{"localhost:4048"}, {"http://[::1]:4048"}, "Origin: http://[::1]:4048"},
        {{"127.0.0.1:4048"}, {"http://127.0.0.2:4048"}, "Origin: http://127.0.0.2:4048"},
        {{"127.0.0.1:4048"}, {"http://localhost:4048"}, "Origin: http://localhost:4048"},
        {{"127.0.0.1:4048"}, {"http://[::1]:4048"}, "Origin: http://[::1]:4048"},
        {{"[::1]:4048"}, {"http://[::1]:4048"}, ""},
        {{"10.1.2.3:4048"}, {"http://10.1.2.3:4048"}, ""},
        {{"miner-7:4048"}, {"http://MINER-7:4048"}, ""},
        {{"10.1.2.3:4048"}, {"http://10.1.2.4:4048"}, "Origin: http://10.1.2.4:4048"},
        {{"10.1.2.3:4048"}, {"http://localhost:4049"}, "Origin: http://localhost:4049"},
        {{"127.0.0.1"}, {"http://127.0.0.1"}, ""},
        {{"127.0.0.1:80"}, {"http://127.0.0.1"}, "Origin: http://127.0.0.1"},
        {{"127.0.0.1"}, {"http://127.0.0.1:80"}, "Origin: http://127.0.0.1:80"},
        {{"127.0.0.1:4048"}, {"http://localhost"}, "Origin: http://localhost"},
        {{"localhost:4048"}, {"HTTP://LOCALHOST:4048"}, ""},
        {{}, {"HTTP://LOCALHOST:4048"}, "Origin: HTTP://LOCALHOST:4048"},
        {{}, {"http://127.0.0.1:4048"}, "Origin: http://127.0.0.1:4048"},
        {{}, {"http://10.1.2.3:4048"}, "Origin: http://10.1.2.3:4048"},
        {{}, {"http://localhost:4048/"}, "Origin: http://localhost:4048/"},
        {{}, {"http://user@localhost:4048"}, "Origin: http://user@localhost:4048"},
        {{}, {"http://localhost@evil.example"}, "Origin: http://localhost@evil.example"},
        {{}, {"http://localhost:4048@evil.example"}, "Origin: http://localhost:4048@evil.example"},
        {{}, {"ws://localhost:4048"}, "Origin: ws://localhost:4048"},
        {{}, {"http://"}, "Origin: http://"},
        {{}, {""}, "Origin: "},
        {{"127.0.0.1:4048"}, {"http://127.0.0.1:4048", "https://evil.example"}, "Origin: https://evil.example"},
        // What a browser says of a request that carries no Origin.
        {{"127.0.0.1:4048"}, {}, "", {"none"}},
        {{"127.0.0.1:4048"}, {"http://127.0.0.1:4048"}, "", {"Same-Origin"}},
        {{"127.0.0.1:4048"}, {}, "Sec-Fetch-Site: cross-site", {"cross-site"}},
        {{"127.0.0.1:4048"}, {}, "Sec-Fetch-Site: same-site", {"same-site"}},
        {{"127.0.0.1:4048"}, {}, "Sec-Fetch-Site: cross-site", {"none", "cross-site"}},
    };
    for (const page_case &c : cases) {
        api_request r;
        r.hosts = c.hosts;
        r.origins = c.origins;
        r.fetch_sites = c.fetch_sites;
        std::string shown = ::testing::PrintToString(c.hosts) + " " + ::testing::PrintToString(c.origins);
        EXPECT_EQ(api_foreign_header(r, "miner-7"), c.refused) << shown;
    }
    // Without a machine name, only addresses and localhost pass.
    api_request r;
    r.hosts = {""};
    EXPECT_EQ(api_foreign_header(r, ""), "Host: ");
    r.hosts = {"localhost"};
    EXPECT_EQ(api_foreign_header(r, ""), "");
}

TEST(ApiCommandTable, ExactNamesOnly)
{
    for (const char *name : {"summary", "threads", "seturl", "quit", "help"}) {
        const api_command *command = api_find_command(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_STREQ(command->name, name);
    }
    for (const char *name : {"Summary", "SUMMARY", "summary ", "sum", "", "help\r", "helps"})
        EXPECT_EQ(api_find_command(name), nullptr) << name;
}

TEST(ApiWebSocket, AcceptValueOfTheProtocolExample)
{
    EXPECT_EQ(api_websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(api_websocket_accept(std::string(91, 'k')).size(), 28u);
}

TEST(ApiWebSocket, FrameLengthForms)
{
    struct frame_case {
        std::size_t length;
        std::vector<unsigned char> header;
    };
    std::vector<frame_case> cases = {
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0x00, 0x7e}},
        {65535, {0x81, 126, 0xff, 0xff}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const frame_case &c : cases) {
        std::string payload(c.length, 'p');
        std::string frame = api_websocket_frame(payload);
        ASSERT_EQ(frame.size(), c.header.size() + c.length) << c.length;
        for (std::size_t i = 0; i < c.header.size(); i++)
            EXPECT_EQ(static_cast<unsigned char>(frame[i]), c.header[i]) << c.length << " byte " << i;
        EXPECT_EQ(frame.substr(c.header.size()), payload) << c.length;
    }
}

TEST(ApiWebSocket, HandshakeText)
{
    std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(api_websocket_response(key, "bye|", true),
              "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: text\r\n\r\n"
              "\x81\x04"
              "bye|");
    EXPECT_EQ(api_websocket_response(key, "", false),
              std::string("HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n") +
                  std::string("\x81\x00", 2));
}

} // namespace
