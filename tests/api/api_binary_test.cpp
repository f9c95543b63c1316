// The API of the real program in benchmark mode: summary, threads and quit.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "api/api_server.h"
#include "support/api_client.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(ApiBinary, SummaryThreadsAndQuit)
{
    temp_dir home;
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    spawned_process p({"-u", "hoosat:x", "--benchmark", "-t", "1", "--api-remote", "--api-bind",
                       "127.0.0.1:" + std::to_string(port)},
                      {"HOME=" + home.path});
    ASSERT_TRUE(p.started());

    api_exchange_result summary = api_first_answer(port, "summary");
    ASSERT_TRUE(summary.connected) << p.out() << p.err();
    EXPECT_EQ(summary.bytes.rfind("NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=1;KHS=", 0), 0u)
        << summary.bytes;
    EXPECT_EQ(summary.bytes.substr(summary.bytes.size() - 2), std::string("|\0", 2));

    api_exchange_result threads =
        api_exchange(port, "GET /threads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(threads.bytes.rfind("CPU=0;KHS=", 0), 0u) << threads.bytes;
    EXPECT_EQ(threads.bytes.substr(threads.bytes.size() - 2), std::string("|\0", 2));

    // A page's image aimed at 0.0.0.0, and a navigation redirected here, are
    // answered as for reading only: the miner runs on.
    for (const std::string &page : {chromium_image("0.0.0.0:" + std::to_string(port)),
                                    chromium_navigation("quit", std::to_string(port))})
        EXPECT_EQ(api_exchange(port, page).bytes, std::string(1, '\0')) << page;

    // A page of another local server opening a WebSocket here is closed
    // unanswered; one of the API's own origin is refused control.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string port_text = std::to_string(port), own = "127.0.0.1:" + port_text;
    for (const std::string &page : {"http://127.0.0.2:" + port_text, "http://localhost:" + port_text})
        EXPECT_EQ(api_exchange(port, chromium_websocket("quit", own, page, key)).bytes, "") << page;
    EXPECT_EQ(api_exchange(port, chromium_websocket("quit", own, "http://" + own, key)).bytes,
              api_websocket_response(key, "", false));

    api_exchange_result quit = api_exchange(port, "quit\r\n");
    EXPECT_EQ(quit.bytes, std::string("bye|\0", 5));
    EXPECT_EQ(p.wait_exit(20s), 1) << p.out() << p.err();
    EXPECT_NE(p.plain_out().find("API: quit from 127.0.0.1"), std::string::npos) << p.plain_out();
    EXPECT_NE(p.plain_out().find("API: quit from 127.0.0.1 refused"), std::string::npos) << p.plain_out();
}

TEST(ApiBinary, QuitNeedsApiRemote)
{
    temp_dir home;
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    spawned_process p({"-u", "hoosat:x", "--benchmark", "-t", "1", "--api-bind", "127.0.0.1:" + std::to_string(port)},
                      {"HOME=" + home.path});
    ASSERT_TRUE(p.started());
    api_exchange_result quit = api_first_answer(port, "quit");
    ASSERT_TRUE(quit.connected) << p.out() << p.err();
    EXPECT_EQ(quit.bytes, std::string(1, '\0'));
    EXPECT_EQ(api_exchange(port, "help").bytes, std::string("summary\nthreads\nseturl\nquit\n|\0", 30));
    p.send(SIGINT);
    EXPECT_EQ(p.wait_exit(20s), 0) << p.out() << p.err();
}

} // namespace

namespace {

TEST(ApiBinary, AllowListServesItsClientsOnly)
{
    temp_dir home;
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    spawned_process p({"-u", "hoosat:x", "--benchmark", "-t", "1", "--api-remote", "-b",
                       "127.0.0.1,127.0.0.2:" + std::to_string(port)},
                      {"HOME=" + home.path});
    ASSERT_TRUE(p.started());

    api_exchange_result help = api_first_answer(port, "help");
    ASSERT_TRUE(help.connected) << p.out() << p.err();
    EXPECT_EQ(help.bytes, std::string("summary\nthreads\nseturl\nquit\n|\0", 30)) << p.out() << p.err();
    api_exchange_result outsider = api_exchange(port, "summary", "127.0.0.3");
    EXPECT_TRUE(outsider.closed);
    EXPECT_EQ(outsider.bytes, "");
    EXPECT_EQ(api_exchange(port, "quit", "127.0.0.2").bytes, std::string("bye|\0", 5));
    EXPECT_EQ(p.wait_exit(20s), 1) << p.out() << p.err();
    EXPECT_NE(p.plain_out().find("API: quit from 127.0.0.2"), std::string::npos) << p.plain_out();
}

} // namespace
