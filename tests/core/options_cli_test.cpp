// The real executable's answers to command lines (status, standard error,
// standard output) and its search for the default configuration file, each
// run with HOME pointing at a private temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/http_server.h"
#include "support/loopback_port.h"
#include "support/run_binary.h"
#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/syslog_receiver.h"
#include "support/temp_dir.h"

namespace {

const std::string hint = "Try `brindle --help' for more information.\n";
const std::string program = BRINDLE_BINARY;

// Standard output after the banner and the host report that start-up prints
// before it reads the command line.
std::string after_probes(const std::string &out)
{
    std::size_t simd = out.find("AVX512VL: ");
    if (simd == std::string::npos)
        return out;
    std::size_t end = out.find('\n', simd);
    return end == std::string::npos ? std::string() : out.substr(end + 1);
}

struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string err;       // exact standard error
    std::string out_regex; // searched in standard output
};

TEST(OptionsCli, ArgumentTable)
{
    const std::string usage_start = "^Usage: \\./delvmine \\[OPTIONS\\]\nOptions:\n  -o, --url=URL           URL of mining server\n";
    const std::string version_text =
        "^ built with [A-Za-z]+ [0-9]+  on Jul 30 2025\n compiled for AVX2\n config features: x86_64 SSE2 XOP AVX AVX2\n\n"
        "libcurl/[^\n]*\njansson/2\\.12 \n$";
    const cli_case cases[] = {
        {{}, 0, "", usage_start},
        {{"--help"}, 0, "", usage_start},
        {{"-h"}, 0, "", usage_start},
        {{"--he"}, 0, "", usage_start},
        {{"--version"}, 0, "", version_text},
        {{"-V"}, 0, "", version_text},
        {{"--cputest"}, 0, "", "^\x1b\\[01;37mCPU HASH ON EMPTY BUFFER RESULTS:\x1b\\[0m\n\n$"},
        {{"-t", "10000"}, 1, hint, "^$"},
        {{"--threads=-1"}, 1, hint, "^$"},
        {{"--retries=-2"}, 1, hint, "^$"},
        {{"--retry-pause", "0"}, 1, hint, "^$"},
        {{"-s", "10000"}, 1, hint, "^$"},
        {{"-T", "100000"}, 1, hint, "^$"},
        {{"--cpu-priority=6"}, 1, hint, "^$"},
        {{"--diff-factor=0"}, 1, hint, "^$"},
        {{"--diff=0"}, 1, hint, "^$"},
        {{"-m", "0"}, 1, hint, "^$"},
        {{"--api-bind=127.0.0.1:65536"}, 1, hint, "^$"},
        // Values that are no number of the option's kind name the option.
        {{"-t", "abc"}, 1, "invalid threads -- 'abc'\n" + hint, "^$"},
        {{"-b", "abc"}, 1, "invalid api-bind -- 'abc'\n" + hint, "^$"},
        {{"-b", "127.0.0.1:0x50"}, 1, "invalid api-bind -- '127.0.0.1:0x50'\n" + hint, "^$"},
        {{"--api-bind=127.0.0.1:4048abc"}, 1, "invalid api-bind -- '127.0.0.1:4048abc'\n" + hint, "^$"},
        {{"--cpu-affinity", "zzz"}, 1, "invalid cpu-affinity -- 'zzz'\n" + hint, "^$"},
        {{"--diff-factor", "nan"}, 1, "invalid diff-factor -- 'nan'\n" + hint, "^$"},
        {{"--diff=inf"}, 1, "invalid diff-factor -- 'inf'\n" + hint, "^$"},
        {{"-o", "ftp://h:1"}, 1, "unknown protocol -- 'ftp://h:1'\n" + hint, "^$"},
        {{"--url=/nothing"}, 1, "invalid URL -- '/nothing'\n" + hint, "^$"},
        {{"--url", "u:secret@"}, 1, "invalid URL -- 'u:x@'\n" + hint, "^$"},
        {{"-O", "nocolon"}, 1, "invalid username:password pair -- 'nocolon'\n" + hint, "^$"},
        {{"--coinbase-sig=" + std::string(101, 'a')}, 1, "coinbase signature too long\n" + hint, "^$"},
        {{"--coinbase-addr=notbase58!"}, 1, "invalid address -- 'notbase58!'\n" + hint, "^$"},
        {{"--bogus"}, 1, program + ": unrecognized option '--bogus'\n" + hint, "^$"},
        {{"-t"}, 1, program + ": option requires an argument -- 't'\n" + hint, "^$"},
        {{"-Y"}, 1, program + ": invalid option -- 'Y'\n" + hint, "^$"},
        {{"--debug=1"}, 1, program + ": option '--debug' doesn't allow an argument\n" + hint, "^$"},
        {{"--benchmark", "stray", "more"}, 1, program + ": unsupported non-option argument -- 'stray'\n" + hint, "^$"},
        // Accepted options; the user-name gate then refuses the missing user,
        // which ends the run before any thread starts.
        {{"--benchmark", "-t", "0", "--no-color"}, 2, "", "^[^\n]*\\] UNSUPPORTED ALGO\n"},
        {{"--diff=2", "--benchmark"}, 2, "", "UNSUPPORTED ALGO"},
        {{"-o", "pool:1", "-C", "--thr=4", "--no-longpoll", "--randomize", "-n", "9"}, 2, "", "UNSUPPORTED ALGO"},
        {{"-a", "sha256d", "--benchmark"}, 2, "",
         "It is not longer possible to specify the algo ignoring -a parameter: 'sha256d'"},
        {{"--benchmark", "--no-color", "--batch-size", "9000"}, 2, "",
         "\\] BATCH SIZE set to max of 8192\n.*\\] BATCH SIZE set to 8192\n"},
        {{"--benchmark", "--no-color", "--use-gpu"}, 2, "", "GPU support is experimental, you will still needs lots of CPU"},
    };
    temp_dir home;
    for (auto &c : cases) {
        std::string label;
        for (auto &a : c.args)
            label += a.substr(0, 40) + " ";
        run_result r = run_binary(c.args, {"HOME=" + home.path}, 20);
        ASSERT_FALSE(r.timed_out) << label;
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_TRUE(std::regex_search(after_probes(r.out), std::regex(c.out_regex))) << label << "\n" << r.out;
    }
}

TEST(OptionsCli, UsageTextShape)
{
    temp_dir home;
    run_result r = run_binary({"--help"}, {"HOME=" + home.path});
    ASSERT_EQ(r.status, 0);
    r.out = after_probes(r.out);
    EXPECT_EQ(r.out.size(), 3605u);
    const char *must_have[] = {
        "  -h, --help               display this help text and exit\n",
        "  -R, --retry-pause=N      time to pause between retries, in seconds (default: 30)\n",
        "  -T, --timeout=N          timeout for long poll and stratum (default: 300 seconds)\n",
        "--batch-size=N \t   Size of batches to send to GPU  (default 1024 - max 4096)\n",
        "IN GPU mode this is the number of stage3 threads to run\n",
        "(default: retry indefinitely)", "(default: 5)", "(std is 1.0)", "mask 0x3 for cores 0 and 1",
        "(default: 0 idle, 2 normal to 5 highest)", "IP/Port for the miner API (default: 127.0.0.1:4048)",
        "(default 0)",
    };
    for (const char *text : must_have)
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    const std::string last = "  -h, --help               display this help text and exit\n";
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);

    // Listed options in their order; options left out of the text are absent.
    const char *listed[] = {
        "--url", "--userpass", "--user=", "--pass", "--cert", "--proxy", "--threads", "--use-gpu", "--list-gpu",
        "--use-msr", "--gpu-id", "--batch-size", "--retries", "--retry-pause", "--time-limit", "--timeout",
        "--scantime", "--randomize", "--diff-factor", "--diff-multiplier", "--nfactor", "--coinbase-addr",
        "--coinbase-sig", "--max-log-rate", "--show-hash-meter", "--no-getwork", "--no-gbt", "--no-stratum",
        "--no-extranonce", "--no-redirect", "--quiet", "--no-color", "--debug", "--protocol-dump", "--hide-diff",
        "--syslog", "--background", "--benchmark", "--cputest", "--cpu-affinity", "--cpu-priority", "--api-bind",
        "--api-remote", "--max-temp", "--max-rate", "--max-diff", "--config", "--version", "--help",
    };
    std::size_t at = 0;
    for (const char *name : listed) {
        std::size_t found = r.out.find(name, at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    for (const char *absent : {"--algo", "--async-gpu", "--bench ", "--blake3gpu", "--cclock", "--mclock",
                               "--stage3_threads", "--lut-size", "--numa", "--detail-timing", "--show-diff",
                               "--diff=", "--protocol "})
        EXPECT_EQ(r.out.find(absent), std::string::npos) << absent;
}

// A default file that announces itself through the algo warning.
std::string announcing_config(const std::string &where) { return "{\"algo\": \"" + where + "\"}"; }
bool announced(const run_result &r, const std::string &where) { return r.out.find("parameter: '" + where + "'") != std::string::npos; }

TEST(OptionsCli, DefaultConfigInHomeThenBesideTheProgram)
{
    // The program's own folder is where its executable lies: a copy of it.
    temp_dir home, progdir;
    std::string copy = progdir.copy(program, "brindle");
    ASSERT_FALSE(copy.empty());
    std::string in_home = home.write(".delvmine/delvmine-conf.json", announcing_config("home"));
    progdir.write("delvmine-conf.json", announcing_config("progdir"));
    run_request request;
    request.program = copy;
    // A user name passes the gate; without a URL the run ends after the
    // default file with "no URL supplied" (status 1).
    request.argv = {copy, "-u", "hoosat:x", "-D", "--no-color"};
    request.env_overrides = {"HOME=" + home.path};

    run_result r = run_process(request);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Using config " + in_home + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(announced(r, "home"));
    EXPECT_FALSE(announced(r, "progdir"));

    // Nothing in HOME: the program's directory.
    temp_dir empty_home;
    request.env_overrides = {"HOME=" + empty_home.path};
    r = run_process(request);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Using config " + progdir.path + "/delvmine-conf.json\n"), std::string::npos) << r.out;
    EXPECT_TRUE(announced(r, "progdir"));

    // HOME unset, or too long for a path: straight to the program's directory.
    for (std::string env : {std::string("HOME"), "HOME=/" + std::string(5000, 'h')}) {
        request.env_overrides = {env};
        r = run_process(request);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(announced(r, "progdir")) << r.out << r.err;
    }
}

// An invocation name with a folder names where the file lies, a link's own
// folder when the program was started by the link's path (the file the user
// put beside the link, not the one beside its target). Started through PATH
// the name holds no folder: the file beside the executable itself is read,
// never one in the current folder.
TEST(OptionsCli, DefaultConfigBesideTheProgramWhateverItWasStartedAs)
{
    temp_dir empty_home, progdir, cwd, linkdir;
    std::string copy = progdir.copy(program, "brindle");
    ASSERT_FALSE(copy.empty());
    progdir.write("delvmine-conf.json", announcing_config("progdir"));
    cwd.write("delvmine-conf.json", announcing_config("cwd"));
    linkdir.write("delvmine-conf.json", announcing_config("linkdir"));
    ASSERT_EQ(symlink(copy.c_str(), linkdir.file("brindle").c_str()), 0);

    struct { std::string argv0, path_dir, program, where, folder; } starts[] = {
        {"brindle", progdir.path, copy, "progdir", progdir.path},                   // found in PATH
        {"brindle", linkdir.path, linkdir.file("brindle"), "progdir", progdir.path}, // a link found in PATH
        {linkdir.file("brindle"), "/usr/bin", linkdir.file("brindle"), "linkdir", linkdir.path}, // a link by its path
        {copy, "/usr/bin", copy, "progdir", progdir.path},                          // the program by its path
        {cwd.file("brindle"), "/usr/bin", copy, "cwd", cwd.path},                   // a folder named by the starter
    };
    for (const auto &start : starts) {
        SCOPED_TRACE(start.argv0 + " via " + start.program);
        run_request request;
        request.program = start.program;
        request.argv = {start.argv0, "-u", "hoosat:x", "-D", "--no-color"};
        request.env_overrides = {"HOME=" + empty_home.path, "PATH=" + start.path_dir + ":/usr/bin:/bin"};
        request.cwd = cwd.path;
        run_result r = run_process(request);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("Using config " + start.folder + "/delvmine-conf.json\n"), std::string::npos) << r.out;
        for (const char *where : {"progdir", "cwd", "linkdir"})
            EXPECT_EQ(announced(r, where), start.where == where) << where << "\n" << r.out;
    }

    // Nothing beside the program: no other file stands in for it.
    ASSERT_EQ(unlink(progdir.file("delvmine-conf.json").c_str()), 0);
    run_request request;
    request.program = copy;
    request.argv = {"brindle", "-u", "hoosat:x", "-D", "--no-color"};
    request.env_overrides = {"HOME=" + empty_home.path, "PATH=" + progdir.path + ":/usr/bin:/bin"};
    request.cwd = cwd.path;
    run_result r = run_process(request);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("Using config "), std::string::npos) << r.out;
    EXPECT_FALSE(announced(r, "cwd")) << r.out;
}

TEST(OptionsCli, DefaultConfigIsNotSoughtWithAUrlOrBenchmark)
{
    temp_dir home;
    home.write(".delvmine/delvmine-conf.json", announcing_config("home"));
    const std::vector<std::string> short_run = {"-u", "hoosat:x", "-t", "1", "--time-limit", "1", "--api-bind", "0"};
    for (std::vector<std::string> args : {std::vector<std::string>{"-o", "stratum+tcp://127.0.0.1:1"}, {"--benchmark"}}) {
        args.insert(args.end(), short_run.begin(), short_run.end());
        run_result r = run_binary(args, {"HOME=" + home.path}, 30);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_FALSE(announced(r, "home")) << args[0];
    }
    run_result r = run_binary({"-u", "hoosat:x", "-q"}, {"HOME=" + home.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(announced(r, "home"));
}

// The user-name gate judges the user the program will mine for: the default
// file is read before it, and its user, applied after the command line,
// replaces a command-line user. A passed gate shows as the pool's login.
TEST(OptionsCli, DefaultConfigUserIsTheOneTheGateJudges)
{
    using namespace std::chrono_literals;
    struct row {
        const char *way;
        std::vector<std::string> user_args; // on the command line
        std::string file_user;
        std::string login; // the user the pool sees; empty: refused by the gate
    } rows[] = {
        {"pool and user only in the file", {}, "hoosat:qfile.rig", "hoosat:qfile.rig"},
        {"file user replaces a command-line user", {"-u", "qcli.rig"}, "hoosat:qfile.rig", "hoosat:qfile.rig"},
        {"file user without hoosat: is refused", {"-u", "hoosat:qcli.rig"}, "qfile.rig", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.way);
        stratum_pool pool;
        stratum_pool_options options;
        options.difficulty = 1e12; // nothing is found
        ASSERT_TRUE(pool.start(options));
        temp_dir home;
        home.write(".delvmine/delvmine-conf.json",
                   "{\"url\": \"" + pool.url() + "\", \"user\": \"" + r.file_user + "\", \"pass\": \"x\"}");
        std::vector<std::string> args = r.user_args;
        for (const char *a : {"-t", "1", "--api-bind", "0"})
            args.push_back(a);
        spawned_process p(args, {"HOME=" + home.path});
        ASSERT_TRUE(p.started());
        if (r.login.empty()) {
            EXPECT_EQ(p.wait_exit(20s), 2) << p.plain_out();
            EXPECT_NE(p.plain_out().find("UNSUPPORTED ALGO"), std::string::npos) << p.plain_out();
            continue;
        }
        EXPECT_TRUE(pool.wait_line("\"mining.authorize\", \"params\": [\"" + r.login + "\"", 20000).has_value())
            << p.plain_out();
        EXPECT_NE(p.plain_out().find("HTN detected from username"), std::string::npos) << p.plain_out();
        p.send(SIGINT);
        EXPECT_EQ(p.wait_exit(20s), 0) << p.plain_out();
    }
}

TEST(OptionsCli, DefaultConfigProblems)
{
    temp_dir home;
    std::string path = home.write(".delvmine/delvmine-conf.json", "{\n  \"threads\": 2,\n  oops\n}\n");
    run_result r = run_binary({"-u", "hoosat:x", "-q"}, {"HOME=" + home.path});
    EXPECT_EQ(r.status, 1); // reported, start-up goes on to "no URL supplied"
    EXPECT_EQ(r.err.rfind(path + ":3: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": no URL supplied\n"), std::string::npos) << r.err;

    // Refused values end the program as on the command line, naming the file
    // and the member: out of range, not a whole number, the wrong type.
    struct { const char *content, *key, *message; } refused[] = {
        {"{\"threads\": 10000}", "threads", ""},
        {"{\"threads\": 4294967297}", "threads", ""},
        {"{\"threads\": \"abc\"}", "threads", "invalid threads -- 'abc'\n"},
        {"{\"threads\": true}", "threads", ""},
        {"{\"quiet\": \"yes\"}", "quiet", ""},
        {"{\"api-bind\": \"127.0.0.1:0x50\"}", "api-bind", "invalid api-bind -- '127.0.0.1:0x50'\n"},
        {"{\"cpu-affinity\": \"zzz\"}", "cpu-affinity", "invalid cpu-affinity -- 'zzz'\n"},
        {"{\"diff-factor\": \"nan\"}", "diff-factor", "invalid diff-factor -- 'nan'\n"},
    };
    for (auto &c : refused) {
        home.write(".delvmine/delvmine-conf.json", c.content);
        r = run_binary({"-u", "hoosat:x", "-q"}, {"HOME=" + home.path});
        EXPECT_EQ(r.status, 1) << c.content;
        EXPECT_EQ(r.err, path + ": JSON option " + c.key + " invalid\n" + c.message + hint) << c.content;
    }

    // A file named with -c is refused the same way.
    std::string named = home.write("named.json", "{\"scantime\": 0}");
    r = run_binary({"-c", named, "-u", "hoosat:x"}, {"HOME=" + home.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, named + ": JSON option scantime invalid\n" + hint);
}

// A negative time limit is refused like every other value out of range,
// wherever it comes from; 0 (no limit) and positive limits are taken.
TEST(OptionsCli, NegativeTimeLimitIsRefused)
{
    temp_dir home;
    struct row {
        const char *limit;
        bool refused;
    } rows[] = {{"-1", true}, {"-86400", true}, {"0", false}, {"3", false}};
    for (const row &r : rows) {
        const std::string file = home.write("limit.json", std::string("{\"time-limit\": ") + r.limit + "}");
        const std::string quoted = home.write("quoted.json", std::string("{\"time-limit\": \"") + r.limit + "\"}");
        struct way {
            const char *name;
            std::vector<std::string> args;
            std::string refusal; // standard error when refused
        } ways[] = {
            {"command line", {std::string("--time-limit=") + r.limit}, hint},
            {"file, integer", {"-c", file}, file + ": JSON option time-limit invalid\n" + hint},
            {"file, string", {"-c", quoted}, quoted + ": JSON option time-limit invalid\n" + hint},
        };
        for (way &w : ways) {
            SCOPED_TRACE(std::string(w.name) + " " + r.limit);
            // A taken limit leads on to the gate, which ends the run for want
            // of a user name before anything is mined.
            w.args.push_back("--benchmark");
            run_result result = run_binary(w.args, {"HOME=" + home.path}, 20);
            ASSERT_FALSE(result.timed_out);
            if (r.refused) {
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.err, w.refusal);
            } else {
                EXPECT_EQ(result.status, 2);
                EXPECT_EQ(result.err, "");
                EXPECT_NE(result.out.find("UNSUPPORTED ALGO"), std::string::npos) << result.out;
            }
            EXPECT_EQ(result.out.find("Mining timeout"), std::string::npos) << result.out;
        }
    }
}

// Bytes a terminal would act on, as a hostile configuration server sends them:
// ESC sequences, BEL, carriage return, backspace, DEL, the C1 CSI in UTF-8 and
// the bidirectional overrides and isolates.
const std::string hostile = "\x1b[2J\x1b]0;owned\x07\r\b\x7f\xc2\x9b" "31m\xe2\x80\xae\xe2\x81\xa6";

// The raw bytes of `hostile` found in `text`, each shown escaped; empty when
// there are none.
std::string raw_controls(const std::string &text)
{
    std::string found;
    const char *sequences[] = {"\x1b", "\x07", "\r", "\b", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"};
    for (const char *s : sequences)
        if (text.find(s) != std::string::npos)
            found += std::string(" ") + ::testing::PrintToString(std::string(s));
    return found;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        char buf[8];
        if (c < 0x20 || c == '"' || c == '\\') {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Every message that shows a value, or the text of the file or server it came
// from, shows it escaped: nothing the server sends reaches the terminal raw.
TEST(OptionsCli, ConfigurationServerTextIsShownEscaped)
{
    temp_dir home;
    // A file named by the server, under a name of the server's choosing.
    const std::string hostile_name = home.write("nested" + hostile + ".json", R"({"threads": "x"})");
    http_server server;
    ASSERT_TRUE(server.start());
    struct row {
        const char *name;
        std::string body;
        std::string shown; // the line that must appear, escaped
    } rows[] = {
        {"algo", "{\"algo\": " + json_string("a" + hostile) + "}", "ignoring -a parameter: 'a\\x1b[2J"},
        {"coinbase-addr", "{\"coinbase-addr\": " + json_string("1A" + hostile) + "}", "invalid address -- '1A\\x1b[2J"},
        {"url, scheme", "{\"url\": " + json_string("ftp" + hostile + "://h:1") + "}", "unknown protocol -- 'ftp\\x1b[2J"},
        {"url, no host", "{\"url\": " + json_string("/" + hostile) + "}", "invalid URL -- '/\\x1b[2J"},
        {"userpass", "{\"userpass\": " + json_string("u" + hostile) + "}", "invalid username:password pair -- 'u\\x1b[2J"},
        {"threads", "{\"threads\": " + json_string("1" + hostile) + "}", "invalid threads -- '1\\x1b[2J"},
        {"api-bind", "{\"api-bind\": " + json_string(hostile) + "}", "invalid api-bind -- '\\x1b[2J"},
        {"config, missing file", "{\"config\": " + json_string("/nonexistent/" + hostile) + "}", "/nonexistent/\\x1b[2J"},
        {"config, file named so", "{\"config\": " + json_string(hostile_name) + "}",
         "nested\\x1b[2J\\x1b]0;owned\\x07\\x0d\\x08\\x7f\\xc2\\x9b31m\\xe2\\x80\\xae\\xe2\\x81\\xa6.json: JSON option threads invalid"},
        {"broken JSON, token", "{\"threads\": " + hostile + "}", "\\x1b"},
        // Cut off inside a string, which the parser's message quotes.
        {"broken JSON, string", "{\"threads\": \"a\x7f\xc2\x9b\xe2\x80\xae\xe2\x81\xa6", "a\\x7f\\xc2\\x9b\\xe2\\x80\\xae"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        server.script({http_answer::json(r.body)});
        run_result result = run_binary({"--no-color", "-c", server.url("/brindle.json"), "-u", "hoosat:x"},
                                       {"HOME=" + home.path}, 20);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1) << result.err;
        const std::string shown = after_probes(result.out) + result.err;
        EXPECT_EQ(raw_controls(shown), "") << shown;
        EXPECT_NE(shown.find(r.shown), std::string::npos) << shown;
    }
}

// A pool host from a configuration server is shown escaped by the name
// lookup's messages too, whichever thread looks it up first.
TEST(OptionsCli, ConfigurationServerPoolHostIsShownEscaped)
{
    temp_dir home;
    http_server server;
    ASSERT_TRUE(server.start());
    server.script({http_answer::json("{\"url\": " + json_string("stratum+tcp://a" + hostile + ":3333") + "}")});
    run_result result = run_binary({"--no-color", "-D", "-c", server.url("/brindle.json"), "-u", "hoosat:x", "-t", "1",
                                    "-r", "1", "-R", "1", "--time-limit", "5", "--api-bind", "0"},
                                   {"HOME=" + home.path}, 30);
    ASSERT_FALSE(result.timed_out);
    // Some of the program's own lines carry colours whatever no-color says;
    // the server's sequences are of other kinds.
    const std::string shown =
        std::regex_replace(after_probes(result.out) + result.err, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(raw_controls(shown), "") << shown;
    EXPECT_NE(shown.find("a\\x1b[2J"), std::string::npos) << shown;
}

// Every argument that carries a password (-o, -O, -p, -c, -x) is masked in
// the process's argument words while it runs, and no password reaches the
// log or standard error: neither a configuration URL's, in the lines that
// name it, nor a proxy's, in the protocol dump of a Stratum connection made
// through it.
TEST(OptionsCli, PasswordsStayOutOfPsAndTheLog)
{
    using namespace std::chrono_literals;
    http_server config_server, proxy;
    ASSERT_TRUE(config_server.start());
    ASSERT_TRUE(proxy.start());
    const std::string config_host = "@127.0.0.1:" + std::to_string(config_server.port());
    const std::string config_url = "http://cfguser:CFGSECRET" + config_host, config_shown = "http://cfguser:x" + config_host;
    config_server.on_request([&](const http_request &r) {
        if (r.target == "/loop.json")
            return http_answer::json(R"({"config": ")" + config_url + R"(/loop.json"})");
        return http_answer::json("{oops");
    });
    const std::string proxy_host = "@127.0.0.1:" + std::to_string(proxy.port());

    temp_dir home;
    spawned_process p({"-c", config_url + "/bad.json", "-c", config_url + "/loop.json", "-o",
                       "stratum+tcp://ouser:OSECRET@127.0.0.1:3333", "-O", "w:OPSECRET", "-p", "PSECRET", "-u",
                       "hoosat:qrig", "-x", "http://puser:PXSECRET" + proxy_host, "-P", "-t", "1", "--api-bind", "0",
                       "--retry-pause", "1", "--no-color"},
                      {"HOME=" + home.path});
    ASSERT_TRUE(p.started()) << p.error();
    // The Stratum connection asks the proxy for its tunnel; the dump shows
    // the request's headers, the line after the credentials the last.
    ASSERT_TRUE(proxy.wait_requests(1, 30000)) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for("Proxy-Connection:", 30s, true)) << p.err();
    std::ifstream file("/proc/" + std::to_string(p.pid) + "/cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    p.send(SIGINT);
    EXPECT_EQ(p.wait_exit(20s), 0);

    // The credentials did go out: only their copies in the log are hidden.
    std::vector<http_request> tunnels = proxy.requests();
    ASSERT_FALSE(tunnels.empty());
    EXPECT_EQ(tunnels[0].method, "CONNECT");
    EXPECT_EQ(tunnels[0].header("Proxy-Authorization"), "Basic cHVzZXI6UFhTRUNSRVQ=");

    for (const std::string &masked : {config_shown + "/bad.json", config_shown + "/loop.json",
                                      std::string("stratum+tcp://ouser:x@127.0.0.1:3333"), std::string("w:x"),
                                      "http://puser:x" + proxy_host})
        EXPECT_NE(cmdline.find(masked + '\0'), std::string::npos) << masked;
    const std::string out = p.plain_out(), err = p.err();
    EXPECT_NE(err.find("Proxy-Authorization: Basic x\n"), std::string::npos) << err;
    EXPECT_NE(err.find(config_shown + "/bad.json:1: string or '}' expected near 'oops'"), std::string::npos) << err;
    EXPECT_NE(out.find("config " + config_shown + "/loop.json is already being read, skipped"), std::string::npos)
        << out;
    for (const char *secret : {"OSECRET", "OPSECRET", "PSECRET", "CFGSECRET", "PXSECRET", "cHVzZXI6UFhTRUNSRVQ"}) {
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    }
}

// libcurl quotes a proxy it cannot use, or one it takes from the
// environment, whole: a password there is hidden whatever characters it
// holds, on standard output, in the system log and on standard error (the
// protocol dump), while the line itself stays.
TEST(OptionsCli, ProxyPasswordsOfAnyCharactersStayOutOfEveryOutput)
{
    using namespace std::chrono_literals;
    syslog_receiver syslog; // before any thread of the test
    ASSERT_TRUE(syslog.ready()) << syslog.error;
    // Nothing connects to this port: each run fails before, or at the proxy.
    const int unused = free_loopback_port();
    ASSERT_GT(unused, 0);
    const std::string at_unused = "@127.0.0.1:" + std::to_string(unused);
    http_server proxy;
    ASSERT_TRUE(proxy.start());
    const std::string at_proxy = "@127.0.0.1:" + std::to_string(proxy.port());
    const std::vector<std::string> stratum = {"-o", "stratum+tcp://127.0.0.1:" + std::to_string(unused)};
    const std::string failed = "Stratum connection failed: Unsupported proxy ";

    struct row {
        const char *name;
        std::vector<std::string> args, env;
        std::string password;
        std::string line;
        bool line_on_err; // the protocol dump's, else the log's
    } rows[] = {
        {"parentheses", {"-x", "ftp://pu:Se(cret9)" + at_unused}, {}, "Se(cret9)",
         failed + "scheme for 'ftp://pu:x" + at_unused + "'", false},
        {"a quote", {"-x", "ftp://pu:Se'cr8" + at_unused}, {}, "Se'cr8",
         failed + "scheme for 'ftp://pu:x" + at_unused + "'", false},
        {"a space", {"-x", "http://pu:PX PW1" + at_unused}, {}, "PX PW1",
         failed + "syntax in 'http://pu:x" + at_unused + "'", false},
        {"http_proxy", {"-P", "-o", "http://127.0.0.1:" + std::to_string(unused) + "/"},
         {"http_proxy=http://epu:EN(PW7)" + at_proxy}, "EN(PW7)",
         "* Uses proxy env variable http_proxy == 'http://epu:x" + at_proxy + "'", true},
    };
    for (const row &r : rows) {
        for (bool to_syslog : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (to_syslog ? ", system log" : ", terminal"));
            temp_dir home;
            std::vector<std::string> args = {"-u", "hoosat:qrig", "-t", "1", "--api-bind", "0", "--retry-pause", "1",
                                             "--no-color"};
            if (to_syslog)
                args.insert(args.begin(), "--syslog");
            if (r.args[0] == "-x")
                args.insert(args.end(), stratum.begin(), stratum.end());
            args.insert(args.end(), r.args.begin(), r.args.end());
            std::vector<std::string> env = {"HOME=" + home.path, "http_proxy", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
            env.insert(env.end(), r.env.begin(), r.env.end());
            syslog.clear();
            spawned_process p(args, env);
            ASSERT_TRUE(p.started()) << p.error();
            const bool seen = r.line_on_err || !to_syslog ? p.wait_for(r.line, 30s, r.line_on_err)
                                                          : syslog.wait_for(r.line, 30s);
            p.send(SIGINT);
            EXPECT_NE(p.wait_exit(20s), -1);
            std::string logged;
            for (const std::string &entry : syslog.datagrams())
                logged += entry + "\n";
            EXPECT_TRUE(seen) << r.line << "\nout:\n" << p.out() << "\nerr:\n" << p.err() << "\nsyslog:\n" << logged;
            const std::string tail = r.password.substr(r.password.size() - 4);
            for (const std::string &text : {p.out(), p.err(), logged}) {
                EXPECT_EQ(text.find(r.password), std::string::npos) << text;
                EXPECT_EQ(text.find(tail), std::string::npos) << text;
            }
        }
    }
}

} // namespace
