// Text a pool sends reaches the log only with its control characters made
// visible: messages, extranonces, method names, parse errors, reject reasons
// and the protocol dump, over a plain session to a loopback line server.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "core/exit.h"
#include "core/options.h"
#include "core/thread_queue.h"
#include "pool/share_result.h"
#include "pool/stratum.h"
#include "pool/stratum_thread.h"
#include "support/line_server.h"
#include "support/log_capture.h"
#include "support/stratum_env.h"

namespace {

struct PeerTextLog : ::testing::Test {
    stratum_env env;
    line_server pool;
    stratum_session session{"Test"};

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(pool.start({}));
        session.pool_url = "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
        ASSERT_TRUE(open_stratum_connection(session, session.pool_url));
        ASSERT_TRUE(pool.wait_client(5000));
    }
    void TearDown() override { close_stratum_connection(session); }
};

// Colours are off while the log is captured, so a control character left in
// a line came from the peer. (The share line keeps colour codes of its own
// format even then: it is left out.)
void expect_no_control_characters(const log_capture &log)
{
    for (const std::string &line : log.lines()) {
        if (line.find(" DevFee") != std::string::npos)
            continue;
        for (std::size_t i = 0; i + 1 < line.size(); i++) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << i << " of: " << line;
        }
    }
}

struct dispatched_case {
    const char *what;
    std::string line; // sent to the dispatcher
    bool hoo;
    bool debug;
    std::string message; // logged exactly so
};

} // namespace

TEST_F(PeerTextLog, ServerMethodsLogPeerTextEscaped)
{
    const std::vector<dispatched_case> cases = {
        {"show_message", R"({"id":1,"method":"client.show_message","params":["\u001b]0;pwned\u0007\u001b[2J\nforged"]})",
         false, false, "MESSAGE FROM SERVER: \\x1b]0;pwned\\x07\\x1b[2J\\x0aforged"},
        {"show_message UTF-8", R"({"id":1,"method":"client.show_message","params":["café \u009b2J"]})", false, false,
         "MESSAGE FROM SERVER: café \\xc2\\x9b2J"},
        {"HooHash extranonce", R"({"method":"set_extranonce","params":["ab\u001b[31mcd"]})", true, false,
         "Set Hoo extranonce (Test): ab\\x1b[31mcd"},
        {"unknown method", R"({"id":1,"method":"x\u001b[2J\r"})", false, true, "unknown stratum method x\\x1b[2J\\x0d!"},
        {"extranonce1", R"({"id":1,"method":"mining.set_extranonce","params":["ab\u001b\u0007",4]})", false, true,
         "Stratum set nonce ab\\x1b\\x07 with extranonce2 size=4"},
    };
    for (const dispatched_case &c : cases) {
        opt_hoo = c.hoo;
        opt_debug = c.debug;
        log_capture log;
        dispatch_stratum_method(session, c.line);
        EXPECT_TRUE(log.has(c.message)) << c.what;
        expect_no_control_characters(log);
    }
}

TEST_F(PeerTextLog, ParseErrorsAndRejectReasonsEscaped)
{
    log_capture log;
    // A raw ESC and BEL where a token should be: the parser quotes them.
    EXPECT_FALSE(dispatch_stratum_method(session, "{\"id\":\x1b]0;x\x07}"));
    process_stratum_answer(session, "[\x1b[2J");
    share_result(0, nullptr, "low\x1b[2Jdifficulty\n[2026-01-01 00:00:00] forged");
    EXPECT_TRUE(log.has("reject reason: low\\x1b[2Jdifficulty\\x0a[2026-01-01 00:00:00] forged"));
    int decode_lines = 0;
    for (const std::string &message : log.messages())
        decode_lines += message.rfind("JSON decode failed(1): ", 0) == 0;
    EXPECT_EQ(decode_lines, 2);
    expect_no_control_characters(log);
}

TEST_F(PeerTextLog, ProtocolDumpShowsReceivedLinesEscaped)
{
    opt_protocol_dump = true;
    log_capture log;
    ASSERT_TRUE(pool.send_raw("{\"id\":9,\"result\":\"\x1b[2J\x07\"}\r\n"));
    std::optional<std::string> line = stratum_recv_line(session);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "{\"id\":9,\"result\":\"\x1b[2J\x07\"}\r"); // the line itself is untouched
    EXPECT_TRUE(log.has("[Test] < {\"id\":9,\"result\":\"\\x1b[2J\\x07\"}\\x0d"));
    expect_no_control_characters(log);
}

// Bidirectional overrides would turn the shown text around; C1 controls,
// raw or in UTF-8, drive some terminals as ESC sequences do.
TEST_F(PeerTextLog, ServerMessageWithBidiOverridesAndC1Controls)
{
    log_capture log;
    dispatch_stratum_method(session, "{\"id\":1,\"method\":\"client.show_message\",\"params\":"
                                     "[\"pay \\u202e0001\\u202c \\u2066x\\u2069 \\u009d0;t\\u009c\"]}");
    EXPECT_TRUE(log.has("MESSAGE FROM SERVER: pay \\xe2\\x80\\xae0001\\xe2\\x80\\xac \\xe2\\x81\\xa6x\\xe2\\x81\\xa9 "
                        "\\xc2\\x9d0;t\\xc2\\x9c"));
}

// A URL named by a pool (the HTTP road's X-Stratum answer) may carry raw
// C1 bytes past the host: the thread's first line shows them escaped.
TEST(PeerTextLogUrl, StratumThreadShowsAPoolNamedUrlEscaped)
{
    log_capture log;
    thread_slot slot{};
    slot.q = queue_new();
    ASSERT_NE(slot.q, nullptr);
    const std::string url = "stratum+tcp://127.0.0.1:1/\x9b" "2J\x9d" "0;t\x9c\xe2\x80\xae";
    ASSERT_TRUE(queue_push(slot.q, strdup(url.c_str())));
    exiting = 1; // the thread logs its start and returns before connecting
    user_stratum_thread(&slot);
    exiting = 0;
    delete slot.q;
    EXPECT_TRUE(log.has("Starting Stratum on stratum+tcp://127.0.0.1:1/\\x9b2J\\x9d0;t\\x9c\\xe2\\x80\\xae"))
        << (log.messages().empty() ? "" : log.messages().back());
}
