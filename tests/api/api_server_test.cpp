// The API server in this process: requests over loopback TCP, the control
// rules, quit, and clients that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "api/api_server.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "support/api_client.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

const std::string ws_key = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string ws_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::atomic<int> quit_status{-1};
void record_quit(int status) { quit_status.store(status); }

void set_test_hooks(unsigned io_timeout_ms = 3000)
{
    api_hooks hooks = {record_quit, 0, 0, 0, io_timeout_ms};
    api_set_hooks(&hooks);
}

// api_server_thread on its own thread, listening on a kernel-picked port.
struct running_api {
    thread_slot slot{};
    std::thread thread;
    int port = 0;

    explicit running_api(const char *bind = "127.0.0.1", unsigned io_timeout_ms = 3000)
    {
        set_test_hooks(io_timeout_ms);
        quit_status.store(-1);
        opt_api_bind.store(bind);
        opt_api_port = 0;
        slot.q = queue_new();
        thread = std::thread(api_server_thread, &slot);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((port = api_listening_port()) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    ~running_api()
    {
        api_stop();
        thread.join();
        delete slot.q;
        api_set_hooks(nullptr);
    }
};

std::string with_nul(const std::string &text) { return text + std::string(1, '\0'); }

std::string websocket_request(const std::string &path, const std::string &extra = "")
{
    return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
           "Sec-WebSocket-Key: " + ws_key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

const std::string help_reply = "summary\nthreads\nseturl\nquit\n|";

struct setup_globals {
    setup_globals()
    {
        opt_threads = 2;
        if (!thread_stats_array)
            alloc_thread_stats(8);
        thread_stats_array[0].rate.store(1500.0);
        thread_stats_array[1].rate.store(0.0);
        selected_algo = ALGO_HOOHASHV110;
        opt_api_remote = false;
    }
};

class ApiServer : public ::testing::Test {
protected:
    setup_globals globals;
};

TEST_F(ApiServer, RequestTable)
{
    running_api api;
    ASSERT_GT(api.port, 0);
    const std::string threads_reply = "CPU=0;KHS=1.50|CPU=1;KHS=0.00|";
    std::string garbage;
    for (int i = 0; i < 2000; i++)
        garbage.push_back(char(1 + (i * 131 + 7) % 255));

    struct request_case {
        std::string request;
        std::string reply; // exact bytes; for summary only the start
        bool prefix;
    };
    std::vector<request_case> cases = {
        {"summary", "NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=2;KHS=", true},
        {"summary\n", "NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=2;KHS=", true},
        {"summary\r\n", "NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=2;KHS=", true},
        {"summary ", "", false},
        {"Summary", "", false},
        {"HELP\n", "", false},
        {"nosuchcommand", "", false},
        {"help", with_nul(help_reply), false},
        {"help|ignored|", with_nul(help_reply), false},
        {"threads\n", with_nul(threads_reply), false},
        {"GET /threads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", with_nul(threads_reply), false},
        {"GET /Threads HTTP/1.1\r\n\r\n", "", false},
        {"seturl|stratum+tcp://pool.test:3333", with_nul(""), false},
        {"quit", with_nul(""), false},
        {websocket_request("help"),
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\n\r\n\x81" + char(help_reply.size()) + help_reply,
         false},
        {websocket_request("help", "Sec-WebSocket-Protocol: text\r\n"),
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\nSec-WebSocket-Protocol: text\r\n\r\n\x81" + char(help_reply.size()) + help_reply,
         false},
        {"GET /help HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: upgrade\r\nupgrade: websocket\r\nsec-websocket-key: " +
             ws_key + "\r\nsec-websocket-version: 13\r\n\r\n",
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\n\r\n\x81" + char(help_reply.size()) + help_reply,
         false},
        {websocket_request("quit"),
         "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws_accept + "\r\n\r\n\x81" + std::string(1, '\0'),
         false},
        {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(200, 'k') + "\r\n\r\n", "", false},
        {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key\r\n\r\n", "", false},
        {"GET /" + std::string(300, 's') + " HTTP/1.1\r\n\r\n", "", false},
        {std::string(5000, 'a'), "", false},
        {"summary" + std::string(3000, ' '), "", false},
        {garbage, "", false},
        {std::string("\0\xff\xfe\x81\x7f", 5), "", false},
    };
    for (const request_case &c : cases) {
        api_exchange_result r = api_exchange(api.port, c.request);
        std::string shown = c.request.substr(0, 80);
        ASSERT_TRUE(r.connected) << shown;
        EXPECT_TRUE(r.closed) << shown;
        if (c.prefix) {
            EXPECT_EQ(r.bytes.rfind(c.reply, 0), 0u) << shown << "\n" << r.bytes;
            EXPECT_EQ(r.bytes.substr(r.bytes.size() - 2), std::string("|\0", 2)) << shown;
        } else {
            EXPECT_EQ(r.bytes, c.reply) << shown;
        }
    }
    // Nothing above stopped the server.
    EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
    EXPECT_EQ(quit_status.load(), -1);
}

TEST_F(ApiServer, SummaryOverWebSocketHasOneFrame)
{
    running_api api;
    ASSERT_GT(api.port, 0);
    api_exchange_result r = api_exchange(api.port, websocket_request("summary"));
    std::size_t body = r.bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << r.bytes;
    body += 4;
    ASSERT_GE(r.bytes.size(), body + 2);
    EXPECT_EQ(static_cast<unsigned char>(r.bytes[body]), 0x81);
    // The summary runs past 125 bytes: the two-byte length form.
    ASSERT_EQ(static_cast<unsigned char>(r.bytes[body + 1]), 126);
    ASSERT_GE(r.bytes.size(), body + 4);
    std::size_t length = std::size_t(static_cast<unsigned char>(r.bytes[body + 2])) << 8 |
                         static_cast<unsigned char>(r.bytes[body + 3]);
    EXPECT_EQ(r.bytes.size(), body + 4 + length);
    EXPECT_EQ(r.bytes.substr(body + 4, 13), "NAME=brindle;");
    EXPECT_EQ(r.bytes.back(), '|');
}

TEST_F(ApiServer, QuitAnswersThenEndsTheServer)
{
    opt_api_remote = true;
    running_api api;
    ASSERT_GT(api.port, 0);
    log_capture log;
    EXPECT_EQ(api_exchange(api.port, "quit\n").bytes, with_nul("bye|"));
    api.thread.join();
    api.thread = std::thread([] {}); // the destructor joins again
    EXPECT_EQ(quit_status.load(), 1);
    EXPECT_EQ(api_listening_port(), 0);
    EXPECT_TRUE(log.has("API: quit from 127.0.0.1"));
    int item = 0;
    EXPECT_FALSE(queue_push(api.slot.q, &item)); // the thread froze its queue
    EXPECT_FALSE(api_exchange(api.port, "summary", "127.0.0.1", 1s).connected);
}

TEST_F(ApiServer, RestrictedListIgnoresOtherLoopbackAddresses)
{
    opt_api_remote = true;
    running_api api("127.0.0.1");
    ASSERT_GT(api.port, 0);
    api_exchange_result refused = api_exchange(api.port, "quit", "127.0.0.2");
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_EQ(quit_status.load(), -1);
    EXPECT_FALSE(api_quit_requested.load());
    EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
}

TEST_F(ApiServer, SilentAndVanishingClientsDoNotStopIt)
{
    opt_threads = 8;
    running_api api("127.0.0.1", 300);
    ASSERT_GT(api.port, 0);

    // Half-open: connects and never speaks; the server drops it after its time-out.
    int silent = api_connect(api.port);
    ASSERT_GE(silent, 0);
    api_exchange_result next = api_exchange(api.port, "help", "127.0.0.1", 5s);
    EXPECT_EQ(next.bytes, with_nul(help_reply));
    api_exchange_result dropped = api_exchange_on(silent, "", 5s);
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.bytes, "");
    close(silent);

    // Sends and leaves at once, before the reply.
    for (int i = 0; i < 5; i++) {
        int fd = api_connect(api.port);
        ASSERT_GE(fd, 0);
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        send(fd, "threads", 7, MSG_NOSIGNAL);
        close(fd);
    }
    // Closes its sending side without a request.
    int half = api_connect(api.port);
    ASSERT_GE(half, 0);
    shutdown(half, SHUT_WR);
    EXPECT_TRUE(api_exchange_on(half, "", 5s).closed);
    close(half);

    EXPECT_EQ(api_exchange(api.port, "help").bytes, with_nul(help_reply));
}

TEST_F(ApiServer, SetUpFailuresEndOnlyTheThread)
{
    // A port in use on the address the server wants.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int busy_port = ntohs(address.sin_port);
    const std::string busy = "API bind to port " + std::to_string(busy_port);

    struct failure_case {
        const char *bind;
        int port;
        std::vector<std::string> messages;
    };
    std::vector<failure_case> cases = {
        {"1.2.3.256", 0,
         {"API not running (no valid IPs specified) - API will not be available",
          "API initialisation 2 failed (Invalid argument) - API will not be available"}},
        {"1.2.3.4/0", 0,
         {"API not running (no valid IPs specified) - API will not be available",
          "API initialisation 2 failed (Invalid argument) - API will not be available"}},
        {"127.0.0.1", busy_port,
         {busy + " failed - trying again in 20sec", busy + " failed (Address already in use) - API will not be available"}},
    };
    for (const failure_case &c : cases) {
        log_capture log;
        api_hooks hooks = {record_quit, 0, 100, 250, 3000};
        api_set_hooks(&hooks);
        opt_api_bind.store(c.bind);
        opt_api_port = c.port;
        thread_slot slot{};
        slot.q = queue_new();
        std::thread thread(api_server_thread, &slot);
        thread.join(); // ends by itself, within the give-up time
        for (const std::string &message : c.messages)
            EXPECT_TRUE(log.has(message)) << c.bind << ": " << message;
        int item = 0;
        EXPECT_FALSE(queue_push(slot.q, &item)) << c.bind;
        delete slot.q;
    }
    api_set_hooks(nullptr);
    close(taken);
}

// --- the control rules, one accepted connection at a time -------------------

// Serves one connection made from `source` to a listener of the test's own.
api_exchange_result serve_once(const std::string &request, const char *source)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0)
            close(listener);
        return {};
    }
    api_exchange_result result;
    std::thread client([&] { result = api_exchange(ntohs(address.sin_port), request, source); });
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int fd = accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_length);
    if (fd >= 0)
        api_serve_connection(fd, ntohl(peer.sin_addr.s_addr));
    client.join();
    close(listener);
    return result;
}

// The same over a socket pair, for a client address that loopback cannot give.
api_exchange_result serve_pair(const std::string &request, uint32_t client_address)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return {};
    api_exchange_result result;
    std::thread client([&] { result = api_exchange_on(pair[0], request, 5s); });
    api_serve_connection(pair[1], client_address);
    client.join();
    close(pair[0]);
    return result;
}

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct control_case {
    bool remote;
    const char *allow;
    const char *source;     // loopback address to connect from, or null for `pair_client`
    uint32_t pair_client;   // client address over a socket pair
    std::string request;
    std::string reply;      // bytes expected
    bool url_set;           // pool URL replaced and url_changed raised
    bool quit;              // api_quit_requested
};

TEST_F(ApiServer, ControlCommandsFollowTheRules)
{
    const std::string url = "stratum+tcp://pool.test:3333";
    const std::string ok = with_nul("ok|"), bye = with_nul("bye|"), empty = with_nul("");
    std::vector<control_case> cases = {
        {false, "127.0.0.1", "127.0.0.1", 0, "seturl|" + url, empty, false, false},
        {false, "127.0.0.1", "127.0.0.1", 0, "quit", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|" + url, ok, true, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|" + url + "|\r\n", ok, true, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "GET /seturl/pool.test:3333 HTTP/1.1\r\n\r\n", ok, true, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "seturl|ftp://pool.test:21", empty, false, false},
        {true, "127.0.0.1", "127.0.0.1", 0, "quit", bye, false, true},
        {true, "127.0.0.1", "127.0.0.2", 0, "quit", "", false, false},
        {true, "127.0.0.1", "127.0.0.2", 0, "seturl|" + url, "", false, false},
        {false, "127.0.0.2", "127.0.0.2", 0, "quit", empty, false, false},
        {true, "127.0.0.2", "127.0.0.2", 0, "quit", bye, false, true},
        {true, "127.0.0.2", "127.0.0.2", 0, "seturl|" + url, ok, true, false},
        {true, "127.0.0.0/8", "127.0.0.2", 0, "quit", bye, false, true},
        {true, "0.0.0.0", "127.0.0.2", 0, "quit", bye, false, true},
        {true, "0.0.0.0", nullptr, ip(192, 0, 2, 7), "quit", empty, false, false},
        {true, "0.0.0.0", nullptr, ip(192, 0, 2, 7), "seturl|" + url, empty, false, false},
        {true, "0.0.0.0", nullptr, ip(192, 0, 2, 7), "help", with_nul(help_reply), false, false},
        {true, "192.0.2.0/24", nullptr, ip(192, 0, 2, 7), "quit", bye, false, true},
        {true, "192.0.2.0/24", nullptr, ip(192, 0, 2, 7), "seturl|" + url, ok, true, false},
        {true, "192.0.2.0/24", nullptr, ip(198, 51, 100, 1), "quit", "", false, false},
    };
    std::string before = "stratum+tcp://before.test:1";
    for (const control_case &c : cases) {
        std::string text = before;
        ASSERT_EQ(validate_and_set_url(text.data()), url_error::none);
        url_changed.store(false);
        api_quit_requested.store(false);
        opt_api_remote = c.remote;
        api_build_allow_list(c.allow);
        log_capture log;

        api_exchange_result r = c.source ? serve_once(c.request, c.source) : serve_pair(c.request, c.pair_client);
        std::string name = std::string(c.remote ? "remote " : "") + c.allow + " " +
                           (c.source ? c.source : "pair") + " " + c.request;
        EXPECT_TRUE(r.closed) << name;
        EXPECT_EQ(r.bytes, c.reply) << name;
        EXPECT_EQ(url_changed.load(), c.url_set) << name;
        EXPECT_EQ(std::string(opt_url.load()) != before, c.url_set) << name;
        EXPECT_EQ(api_quit_requested.load(), c.quit) << name;
        if (c.quit) {
            EXPECT_TRUE(log.contains("API: quit from ")) << name;
        }
        if (c.url_set) {
            EXPECT_TRUE(log.contains("API: seturl from ")) << name;
        }
    }
    api_quit_requested.store(false);
    opt_api_remote = false;
}

TEST_F(ApiServer, SeturlLogNeverShowsThePassword)
{
    opt_api_remote = true;
    api_build_allow_list("127.0.0.1");
    log_capture log;
    EXPECT_EQ(api_seturl("stratum+tcp://worker:secret@pool.test:3333", ip(127, 0, 0, 1)), "ok|");
    EXPECT_EQ(api_seturl("ftp://worker:secret@pool.test:3333", ip(127, 0, 0, 1)), "");
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    opt_api_remote = false;
}

} // namespace
