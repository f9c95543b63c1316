// Log line shape, colours, syslog priorities, and rate formatting.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/options.h"

namespace {

std::vector<std::string> lines;
std::vector<std::pair<int, std::string>> syslog_entries;

void capture_line(const char *text, std::size_t length) { lines.emplace_back(text, length); }
void capture_syslog(int priority, const char *text) { syslog_entries.emplace_back(priority, text); }
const log_sink capture = {capture_line, capture_syslog};

struct LogTest : ::testing::Test {
    void SetUp() override
    {
        lines.clear();
        syslog_entries.clear();
        log_set_sink(&capture);
        opt_no_color = false;
        opt_syslog = false;
    }
    void TearDown() override
    {
        log_set_sink(nullptr);
        opt_no_color = false;
        opt_syslog = false;
    }
};

TEST_F(LogTest, TerminalLinesCarryStampColourAndReset)
{
    struct { int level; const char *colour; } cases[] = {
        {3, "\x1b[31m"}, {4, "\x1b[33m"}, {5, "\x1b[01;37m"}, {6, ""}, {7, "\x1b[90m"}, {16, "\x1b[36m"}, {42, ""},
    };
    for (auto &c : cases) {
        lines.clear();
        log_message(c.level, "value %d", 7);
        ASSERT_EQ(lines.size(), 1u);
        std::regex shape(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
        EXPECT_TRUE(std::regex_search(lines[0], shape)) << lines[0];
        std::string expected_tail = std::string(c.colour) + " value 7\x1b[0m\n";
        EXPECT_EQ(lines[0].substr(21), expected_tail) << "level " << c.level;
    }
}

TEST_F(LogTest, NoColourAndEmbeddedNewline)
{
    opt_no_color = true;
    log_message(4, "SIGHUP received");
    log_message(6, "ends with newline\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(21), " SIGHUP received\n");
    EXPECT_EQ(lines[1].substr(21), " ends with newline\n\n");
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST_F(LogTest, SyslogModeMapsHighlightToNotice)
{
    opt_syslog = true;
    log_message(16, "hi %s", "there");
    log_message(3, "err");
    log_message(9, "odd");
    ASSERT_EQ(syslog_entries.size(), 3u);
    EXPECT_EQ(syslog_entries[0], (std::pair<int, std::string>{5, "hi there"}));
    EXPECT_EQ(syslog_entries[1].first, 3);
    EXPECT_EQ(syslog_entries[2].first, 9);
    EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave)
{
    opt_no_color = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                log_message(6, "thread %d line %d %s", t, i, std::string(100, char('a' + t)).c_str());
        });
    for (auto &th : threads)
        th.join();
    ASSERT_EQ(lines.size(), 1600u);
    std::regex whole(R"(^\[[^\]]+\] thread (\d) line \d+ ([a-h])\2{99}\n$)");
    for (auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
        EXPECT_EQ(m[2].str()[0], char('a' + std::stoi(m[1].str())));
    }
}

TEST(FormatRate, Tiers)
{
    struct { double rate; const char *text; } cases[] = {
        {0, "0.00 H/s"},          {9999.999, "10000.00 H/s"}, {10000, "10.00 kH/s"},
        {9999999, "10000.00 kH/s"}, {1e7, "10.00 MH/s"},     {2.5e9, "2500.00 MH/s"},
        {1e10, "10.00 GH/s"},     {1e13, "10.00 TH/s"},       {1.5e15, "1500.00 TH/s"},
    };
    for (auto &c : cases) {
        char buf[32];
        format_rate(buf, c.rate);
        EXPECT_STREQ(buf, c.text) << c.rate;
    }
    char buf[32];
    format_rate(buf, std::nan(""));
    EXPECT_NE(std::string(buf).find("TH/s"), std::string::npos);
}

} // namespace

TEST(LogEscape, ControlsAndBrokenUtf8MadeVisible)
{
    struct { std::string in, out; } cases[] = {
        {"plain text: [x] 100% ~", "plain text: [x] 100% ~"},
        {"", ""},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"one\ntwo\r\tthree\x7f", "one\\x0atwo\\x0d\\x09three\\x7f"},
        {std::string("nul\0inside", 10), "nul\\x00inside"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}, // é € and an emoji stay
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},       // C1 CSI in its UTF-8 form
        {"\xc2\xa0", "\xc2\xa0"},                // the first character after the C1 range stays
        {"\x9b" "2J", "\\x9b2J"},                // a lone C1 byte
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},              // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
        {"end\xe2\x82", "end\\xe2\\x82"},        // cut short
        {"\\x1b stays as typed", "\\x1b stays as typed"},
        {"\x9d" "0;t\x9c \x80\x9f", "\\x9d0;t\\x9c \\x80\\x9f"}, // raw C1 bytes: OSC, ST and the ends
        {"\xc2\x80 \xc2\x9f", "\\xc2\\x80 \\xc2\\x9f"},       // the ends of the C1 range in UTF-8
        {"\xe6\xbc\xa2\xe5\xad\x97 \xc3\xb1", "\xe6\xbc\xa2\xe5\xad\x97 \xc3\xb1"}, // CJK and accents stay
        // Bidirectional overrides: embeddings, overrides and isolates.
        {"a\xe2\x80\xae" "b", "a\\xe2\\x80\\xaeb"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        // Their neighbours are ordinary text: U+2029, U+202F, U+2065, U+206A.
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_escape(c.in), c.out) << c.out;
}

TEST_F(LogTest, EscapedPeerTextBesideTheProgramsOwnColours)
{
    log_message(LOG_INFO, "\x1b[35mGot new DEVFEE work job: %s", log_escape("j1\x1b[2J").c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(21), " \x1b[35mGot new DEVFEE work job: j1\\x1b[2J\x1b[0m\n");
}

namespace {

// The program's own texts carry colour codes in their formats and in their
// arguments; with colours off none of them may reach the output.
struct coloured_text {
    const char *format;
    const char *argument; // for the one %s
    const char *plain;
};
const coloured_text coloured_texts[] = {
    {"\x1b[35mGot new work job: %s", "j1", "Got new work job: j1"},
    {"Allocating memory in a \x1b[32mNUMA aware way%s", "", "Allocating memory in a NUMA aware way"},
    {"share found%s\x1b[0m", "", "share found"},
    {"\x1b[01;33m%s \x1b[01;32mCPU miner threads started, using \x1b[01;33mhoohashv110\x1b[01;32m algorithm.", "2",
     "2 CPU miner threads started, using hoohashv110 algorithm."},
    {"\x1b[01;37m%s", "notice", "notice"},
    {"\x1b[22;36mStarting Stratum on %s", "stratum+tcp://pool:1", "Starting Stratum on stratum+tcp://pool:1"},
    {"  SSE: %s SSE2: x", "\x1b[32mYES\x1b[0m", "  SSE: YES SSE2: x"},
    {"\x1b[m%s\x1b[1;2;3m", "bare", "bare"},
    // Peer text arrives escaped and stays as it is; brackets of plain text too.
    {"job: %s [x] 100%%", "j1\\x1b[2J", "job: j1\\x1b[2J [x] 100%"},
};

TEST_F(LogTest, NoColourLeavesNoEscapeInAnyLine)
{
    opt_no_color = true;
    for (int level : {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_HIGHLIGHT}) {
        for (const coloured_text &c : coloured_texts) {
            lines.clear();
            log_message(level, c.format, c.argument);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].substr(21), std::string(" ") + c.plain + "\n") << "level " << level;
        }
    }
}

TEST_F(LogTest, SyslogEntriesHoldNoEscape)
{
    // `syslog` sets no-color too; the system log never shows colours.
    for (bool no_color : {true, false}) {
        opt_syslog = true;
        opt_no_color = no_color;
        for (const coloured_text &c : coloured_texts) {
            syslog_entries.clear();
            log_message(LOG_HIGHLIGHT, c.format, c.argument);
            ASSERT_EQ(syslog_entries.size(), 1u);
            EXPECT_EQ(syslog_entries[0], (std::pair<int, std::string>{LOG_NOTICE, c.plain}));
        }
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, ColoursOnKeepEveryCode)
{
    for (const coloured_text &c : coloured_texts) {
        lines.clear();
        log_message(LOG_WARNING, c.format, c.argument);
        ASSERT_EQ(lines.size(), 1u);
        char expected[512];
        snprintf(expected, sizeof expected, c.format, c.argument);
        EXPECT_EQ(lines[0].substr(21), std::string("\x1b[33m ") + expected + "\x1b[0m\n");
    }
}

// The passwords given on the command line stand hidden wherever one is a
// URL's password in a line (libcurl quotes proxies whole, whatever their
// characters), by every writer: the log, the system log, the exit's lines.
// Elsewhere a password is ordinary text.
TEST_F(LogTest, GivenPasswordsAreHiddenWhereTheyStandAsCredentials)
{
    for (std::string given : {"-xftp://pu:Se(cret9)@127.0.0.1:1", "-xftp://pu:Se'cr8@127.0.0.1:1",
                              "-xhttp://pu:PX PW1@127.0.0.1:1", "-xhttp://pu:q\"<w>@127.0.0.1:1",
                              "-xhttp://pu:t\x1b" "b@127.0.0.1:1", "-ostratum+tcp://u:ab:cd@127.0.0.1:1", "-Ow:cd",
                              "-px"}) {
        ASSERT_FALSE(apply_option(given[1], given.data() + 2).has_value()) << given;
    }
    const struct {
        const char *text, *shown;
    } rows[] = {
        {"Unsupported proxy scheme for 'ftp://pu:Se(cret9)@127.0.0.1:8081'",
         "Unsupported proxy scheme for 'ftp://pu:x@127.0.0.1:8081'"},
        {"Unsupported proxy scheme for 'ftp://pu:Se'cr8@127.0.0.1:8081'",
         "Unsupported proxy scheme for 'ftp://pu:x@127.0.0.1:8081'"},
        {"Unsupported proxy syntax in 'http://pu:PX PW1@127.0.0.1:8081'",
         "Unsupported proxy syntax in 'http://pu:x@127.0.0.1:8081'"},
        {"<http://pu:q\"<w>@127.0.0.1:1>", "<http://pu:x@127.0.0.1:1>"},
        {"(http://a:Se(cret9)@h:1) then (b:PX PW1@h:2)", "(http://a:x@h:1) then (b:x@h:2)"},
        // Logged escaped, as libcurl's and peers' texts are.
        {"proxy 'http://pu:t\x1b" "b@127.0.0.1:1'", "proxy 'http://pu:x@127.0.0.1:1'"},
        // One password inside another: the longer is hidden whole.
        {"stratum+tcp://u:ab:cd@127.0.0.1:1", "stratum+tcp://u:x@127.0.0.1:1"},
        {"w:cd@pool", "w:x@pool"},
        // Ordinary text, a short password among it.
        {"x@y max 1:x", "x@y max 1:x"},
        {"u:abcd@h cd@h :cd", "u:abcd@h cd@h :cd"},
        {"Se(cret9) and PX PW1 stand as words, pu:Se'cr8 without its '@'",
         "Se(cret9) and PX PW1 stand as words, pu:Se'cr8 without its '@'"},
    };
    opt_no_color = true;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const std::string text = log_escape(row.text);
        lines.clear();
        syslog_entries.clear();
        log_message(LOG_ERR, "%s", text.c_str());
        log_exit_message(LOG_ERR, "%s", text.c_str());
        opt_syslog = true;
        log_message(LOG_ERR, "%s", text.c_str());
        log_exit_message(LOG_ERR, "%s", text.c_str());
        opt_syslog = false;
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string &line : lines)
            EXPECT_EQ(line.substr(21), std::string(" ") + row.shown + "\n");
        ASSERT_EQ(syslog_entries.size(), 2u);
        for (const auto &entry : syslog_entries)
            EXPECT_EQ(entry.second, row.shown);
    }
}

// A password given while other threads log (as the API's seturl gives one)
// is hidden from the next line on; the lines of the threads that log
// meanwhile are whole lines, each with or without the mask.
TEST_F(LogTest, PasswordsGivenWhileOtherThreadsLogAreHiddenFromTheNextLine)
{
    opt_no_color = true;
    constexpr int given = 20;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; !done.load() && i < 5000; i++)
                log_message(LOG_INFO, "other %d 'http://pu:Pw(%d)@h:1'", t, i % given);
        });
    for (int k = 0; k < given; k++) {
        std::string option = "stratum+tcp://pu:Pw(" + std::to_string(k) + ")@127.0.0.1:1";
        ASSERT_FALSE(apply_option('o', option.data()).has_value());
        log_message(LOG_INFO, "given %d 'http://pu:Pw(%d)@h:1'", k, k);
    }
    done.store(true);
    for (std::thread &thread : threads)
        thread.join();
    const std::regex whole(R"(^\[[^\]]+\] (given|other) (\d+) 'http://pu:(x|Pw\(\d+\))@h:1'\n$)");
    int mine = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        if (m[1] == "given") {
            mine++;
            EXPECT_EQ(m[3], "x") << line;
        }
    }
    EXPECT_EQ(mine, given);
}

TEST(ColourAsSet, StripsOnlyWithColoursOff)
{
    const std::string text = "\x1b[01;36m**\x1b[01;33m brindle \x1b[01;36m**\x1b[0m\n";
    opt_no_color = false;
    EXPECT_EQ(colour_as_set(text), text);
    opt_no_color = true;
    EXPECT_EQ(colour_as_set(text), "** brindle **\n");
    opt_no_color = false;
}

} // namespace
