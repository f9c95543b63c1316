// Line framing and whole-line sends over a socketpair standing in for the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/options.h"
#include "pool/stratum_session.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// A session "connected" to one end of a socketpair; the test plays the pool on
// the other end. The placeholder easy handle only marks the session connected.
struct PairedSession : ::testing::Test {
    stratum_session session{"Test"};
    int local = -1;
    int peer = -1;
    stratum_transport_settings saved = stratum_get_transport_settings();
    std::vector<std::thread> helpers;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        local = sv[0];
        peer = sv[1];
        std::lock_guard<std::mutex> guard(session.sock_lock);
        session.http_conn = curl_easy_init();
        session.sock = local;
        session.recv_size = 2048;
    }
    void TearDown() override
    {
        close_stratum_connection(session);
        shutdown(local, SHUT_RDWR);
        shutdown(peer, SHUT_RDWR);
        for (std::thread &t : helpers)
            t.join();
        close(local);
        close(peer);
        stratum_set_transport_settings(saved);
        opt_protocol_dump = false;
    }
    void set_recv_timeout(int ms)
    {
        stratum_transport_settings s = saved;
        s.recv_timeout_ms = ms;
        stratum_set_transport_settings(s);
    }
    void peer_write(const std::string &text)
    {
        ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // Everything the peer receives until `n` bytes or one second of silence.
    // Reads until `n` bytes came, the stream ended or nothing came for
    // `quiet`. The default is far longer than a loaded machine needs to pass
    // on what was sent, so that a slow sender never cuts a line short; only a
    // test that shows nothing more arrives waits on a short quiet time.
    std::string peer_read(std::size_t n, std::chrono::milliseconds quiet = 30s)
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, int(quiet.count())) <= 0)
                break;
            ssize_t got = recv(peer, buf, sizeof buf, 0);
            if (got <= 0)
                break;
            out.append(buf, std::size_t(got));
        }
        return out;
    }
};

} // namespace

TEST_F(PairedSession, LineSplitAcrossWritesIsAssembled)
{
    helpers.emplace_back([this] {
        const char *parts[] = {"{\"id\":1,", "\"result\"", ":true}\n"};
        for (const char *p : parts) {
            send(peer, p, strlen(p), MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
        // The rest of a line may come well over a second later.
        std::this_thread::sleep_for(1300ms);
        send(peer, "\n", 1, MSG_NOSIGNAL);
        send(peer, "late", 4, MSG_NOSIGNAL);
        std::this_thread::sleep_for(1300ms);
        send(peer, " line\n", 6, MSG_NOSIGNAL);
    });
    EXPECT_EQ(stratum_recv_line(session), "{\"id\":1,\"result\":true}");
    EXPECT_EQ(stratum_recv_line(session), "late line");
}

TEST_F(PairedSession, SeveralLinesInOneReadAndLeadingNewlines)
{
    log_capture log;
    peer_write("\n\nfirst\nsecond\n\n\n\nthird\n\n");
    shutdown(peer, SHUT_WR); // the later lines must come from the buffer alone
    EXPECT_EQ(stratum_recv_line(session), "first");
    EXPECT_EQ(stratum_recv_line(session), "second");
    EXPECT_EQ(stratum_recv_line(session), "third");
    EXPECT_FALSE(log.contains("stratum_recv_line"));
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line failed"));
}

// A zero byte spoils only its own line: the lines read with it, before and
// after, come whole and in order, and the spoilt one is named in the log.
TEST_F(PairedSession, LineWithZeroByteIsDroppedAlone)
{
    using namespace std::string_literals;
    struct row {
        std::string first_read, later_read;
        std::vector<std::string> lines;
    } rows[] = {
        {"{\"id\":9}\0junk\n{\"method\":\"mining.notify\"}\n{\"id\":4}\n"s, "", {"{\"method\":\"mining.notify\"}", "{\"id\":4}"}},
        {"before\n\0\nafter\n"s, "", {"before", "after"}},
        // The spoilt line ends the read: the next line comes from a later one.
        {"x\0y\n"s, "next\n", {"next"}},
        // The spoilt line is cut across reads.
        {"a\0b"s, "c\nd\n", {"d"}},
    };
    for (const row &r : rows) {
        log_capture log;
        peer_write(r.first_read);
        if (!r.later_read.empty()) {
            std::string later = r.later_read;
            helpers.emplace_back([this, later] {
                std::this_thread::sleep_for(100ms);
                send(peer, later.data(), later.size(), MSG_NOSIGNAL);
            });
        }
        for (const std::string &line : r.lines)
            EXPECT_EQ(stratum_recv_line(session), line);
        EXPECT_TRUE(log.contains("stratum_recv_line dropped a line holding a zero byte: ")) << r.lines[0];
        EXPECT_TRUE(session.recv_buf.empty()) << r.lines[0];
        for (std::thread &t : helpers)
            t.join();
        helpers.clear();
    }

    // Text without a newline that holds a zero byte is no line either.
    log_capture log;
    set_recv_timeout(300);
    peer_write("part\0ial"s);
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line dropped a line holding a zero byte: part"));
}

TEST_F(PairedSession, BufferGrowsInWholeSteps)
{
    peer_write(std::string(2045, 'a') + "\n"); // 2,046 characters: fits
    EXPECT_EQ(stratum_recv_line(session), std::string(2045, 'a'));
    EXPECT_EQ(session.recv_size, 2048u);
    peer_write(std::string(2046, 'b') + "\n"); // 2,047 characters: the next step
    EXPECT_EQ(stratum_recv_line(session), std::string(2046, 'b'));
    EXPECT_EQ(session.recv_size, 4096u);
    peer_write(std::string(10000, 'c') + "\n");
    EXPECT_EQ(stratum_recv_line(session), std::string(10000, 'c'));
    EXPECT_EQ(session.recv_size % 2048, 0u);
    EXPECT_GT(session.recv_size, 10001u);
}

TEST_F(PairedSession, StreamWithoutNewlineIsCutOffAtTheCap)
{
    log_capture log;
    const std::size_t cap = stratum_get_transport_settings().recv_cap;
    EXPECT_EQ(cap, 1u << 20);
    std::string long_line(cap - 100, 'x');
    helpers.emplace_back([this, long_line] {
        std::string flood = long_line + "\n" + std::string(4096, 'y');
        send(peer, flood.data(), flood.size(), MSG_NOSIGNAL);
        std::string chunk(65536, 'z');
        for (int i = 0; i < 64; i++)
            if (send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                break;
    });
    EXPECT_EQ(stratum_recv_line(session), long_line); // a long line under the cap is whole
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line failed"));
    EXPECT_TRUE(session.recv_buf.empty());
}

TEST_F(PairedSession, TimeOutsAndPeerClose)
{
    log_capture log;
    set_recv_timeout(300);
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line timed out"));

    // Text without a newline is taken as the line once the window is over.
    peer_write("partial");
    EXPECT_EQ(stratum_recv_line(session), "partial");

    log.clear();
    peer_write("\n\n\n");
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line failed to parse a newline-terminated string"));

    log.clear();
    close(peer);
    peer = -1;
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line failed"));
}

TEST_F(PairedSession, WaitDataSeesBufferedLines)
{
    EXPECT_FALSE(stratum_wait_data(session, 50));
    peer_write("a\nb\n");
    EXPECT_TRUE(stratum_wait_data(session, 1000));
    EXPECT_EQ(stratum_recv_line(session), "a");
    EXPECT_TRUE(stratum_wait_data(session, 0)); // "b" is already here, the socket is drained
}

TEST_F(PairedSession, SendsWholeLines)
{
    log_capture log;
    opt_protocol_dump = true;
    EXPECT_TRUE(stratum_send_line(session, "{\"id\":4}"));
    EXPECT_EQ(peer_read(9), "{\"id\":4}\n");
    peer_write("{\"id\":4,\"result\":true}\n");
    EXPECT_TRUE(stratum_recv_line(session).has_value());
    EXPECT_TRUE(log.contains("[Test] > {\"id\":4}"));
    EXPECT_TRUE(log.contains("[Test] < {\"id\":4,\"result\":true}"));

    EXPECT_TRUE(stratum_send_line(session, "{\"params\": [\"u\", \"secret\"]}", "{\"params\": [\"u\", \"x\"]}"));
    EXPECT_EQ(peer_read(28), "{\"params\": [\"u\", \"secret\"]}\n");
    EXPECT_TRUE(log.contains("[Test] > {\"params\": [\"u\", \"x\"]}"));
    EXPECT_FALSE(log.contains("secret"));

    // Far beyond any socket buffer: the rest is sent as the peer reads.
    std::string big(4 << 20, 'q');
    std::string got;
    helpers.emplace_back([&] { got = peer_read(big.size() + 1); });
    EXPECT_TRUE(stratum_send_line(session, big));
    helpers.back().join();
    helpers.pop_back();
    EXPECT_EQ(got.size(), big.size() + 1);
    EXPECT_EQ(got, big + "\n");
}

TEST_F(PairedSession, LinesFromTwoThreadsNeverInterleave)
{
    // A send that finds the socket full fails at once and writes nothing, so
    // the senders retry; what arrives must be whole lines only.
    const int per_thread = 200;
    std::atomic<int> sent{0};
    std::string got;
    helpers.emplace_back([&] { got = peer_read(std::size_t(2 * per_thread) * 3001); });
    auto sender = [&](char c) {
        for (int i = 0; i < per_thread; i++) {
            auto give_up = std::chrono::steady_clock::now() + 5s;
            while (!stratum_send_line(session, std::string(3000, c)) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
            sent++;
        }
    };
    std::thread a(sender, 'a'), b(sender, 'b');
    a.join();
    b.join();
    helpers.back().join();
    helpers.pop_back();
    ASSERT_EQ(got.size(), std::size_t(2 * per_thread) * 3001);
    for (std::size_t at = 0; at < got.size(); at += 3001) {
        std::string line = got.substr(at, 3000);
        EXPECT_TRUE(line == std::string(3000, 'a') || line == std::string(3000, 'b')) << at;
        EXPECT_EQ(got[at + 3000], '\n');
    }
}

TEST_F(PairedSession, NoConnectionOrFullSocketSendsNothing)
{
    // Fill the socket so that it is not writable at all.
    std::string chunk(65536, 'f');
    std::size_t filled = 0;
    for (;;) {
        ssize_t n = send(local, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        filled += std::size_t(n);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stratum_send_line(session, "share"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(peer_read(filled).size(), filled);
    EXPECT_EQ(peer_read(100, 500ms), ""); // nothing of "share" went out

    close_stratum_connection(session);
    EXPECT_FALSE(stratum_send_line(session, "share"));
    EXPECT_EQ(peer_read(1, 500ms), "");
}

// A pool that reads nothing: sends fail at once while the socket is full,
// and once they have kept failing for the stall bound the connection is
// lost, so that the session's thread reconnects.
TEST_F(PairedSession, SendsThatKeepFindingTheSocketFullLoseTheConnection)
{
    log_capture log;
    stratum_transport_settings s = saved;
    s.send_stall_ms = 300;
    stratum_set_transport_settings(s);
    std::string chunk(65536, 'f');
    while (send(local, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    auto reader_sees_end = [this] {
        pollfd p{local, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };

    EXPECT_FALSE(stratum_send_line(session, "share"));
    EXPECT_FALSE(reader_sees_end()); // one failed send is no lost connection
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(stratum_send_line(session, "share"));
    EXPECT_TRUE(reader_sees_end());
    EXPECT_TRUE(log.has("[Test] Stratum pool takes nothing sent, dropping the connection"));
    EXPECT_EQ(stratum_recv_line(session), std::nullopt);
    EXPECT_TRUE(log.contains("stratum_recv_line failed"));
}

TEST_F(PairedSession, LineThatCannotBeFinishedStopsTheStream)
{
    stratum_transport_settings s = saved;
    s.send_finish_ms = 200;
    stratum_set_transport_settings(s);
    std::string big(8 << 20, 'p');
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stratum_send_line(session, big)); // the peer reads nothing
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // What went out is followed by the end of the stream, never by another line.
    EXPECT_FALSE(stratum_send_line(session, "next"));
    std::string got = peer_read(big.size() + 1);
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(got.find('n'), std::string::npos);
}
