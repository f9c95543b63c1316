// The port that API tests hand to the program they start: nothing else of
// the namespace may take it before the program binds it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "support/api_client.h"

namespace {

// A socket bound to `address`:`port`, listening when asked; -1 when the bind
// (or listen) fails.
int bound_socket(const char *address, int port, bool reuse, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (listening && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(FreeLoopbackPort, LiesOutsideWhatTheKernelHandsOut)
{
    int low = 0, high = 0;
    FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%d %d", &low, &high), 2);
    std::fclose(f);
    std::set<int> seen;
    for (int i = 0; i < 5; i++) {
        int port = free_loopback_port();
        ASSERT_GT(port, 0);
        EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
        EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
    }
}

// Until the test's server binds it, and after it has gone, the port stays
// the test program's: another socket binding it on any loopback address is
// refused, and nothing answers there but the test's server.
TEST(FreeLoopbackPort, StaysTheTestsOwnAroundItsServer)
{
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    for (const char *address : {"127.0.0.1", "127.0.0.2", "0.0.0.0"}) {
        int other = bound_socket(address, port, false, false);
        EXPECT_LT(other, 0) << address;
        if (other >= 0)
            close(other);
    }
    EXPECT_FALSE(api_exchange(port, "").connected);

    // The test's server: the program's API binds with SO_REUSEADDR, on one
    // address or on all of them.
    for (const char *address : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        int server = bound_socket(address, port, true, true);
        ASSERT_GE(server, 0);
        int client = api_connect(port);
        EXPECT_GE(client, 0);
        if (client >= 0)
            close(client);
        close(server);
        EXPECT_FALSE(api_exchange(port, "").connected);
        int other = bound_socket("127.0.0.1", port, false, false);
        EXPECT_LT(other, 0);
        if (other >= 0)
            close(other);
    }
}

} // namespace
