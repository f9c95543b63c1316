// Start-up, the user-name gate, the exit statuses and signals, with the real
// binary.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/loopback_port.h"
#include "support/run_binary.h"
#include "support/spawn.h"
#include "support/syslog_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct exit_case {
    std::vector<std::string> args;
    int status;
    const char *out; // expected in standard output (colours stripped), or null
    const char *err; // expected in standard error, or null
};

TEST(Startup, ExitStatuses)
{
    temp_dir home; // no default configuration file to find
    std::vector<exit_case> cases = {
        {{}, 0, "Usage: ./delvmine [OPTIONS]", nullptr},
        {{"--help"}, 0, "display this help text and exit", nullptr},
        {{"--version"}, 0, "compiled for AVX2", nullptr},
        {{"--cputest"}, 0, "CPU HASH ON EMPTY BUFFER RESULTS:", nullptr},
        {{"-t", "10000"}, 1, nullptr, "Try `brindle --help' for more information."},
        {{"-u", "hoosat:abc"}, 1, "HTN detected from username", "no URL supplied"},
        {{"-u", "xel:abc", "--benchmark"}, 2, "XELIS detected from username - not SUPPORTED", nullptr},
        {{"-u", "hoos", "--benchmark"}, 2, "UNSUPPORTED ALGO", nullptr},
        {{"-u", "hoosat", "--benchmark"}, 2, "UNSUPPORTED ALGO", nullptr},
        {{"--benchmark"}, 2, "UNSUPPORTED ALGO", nullptr},
        {{"-u", "hoosat:x", "--benchmark", "-t", "2", "--time-limit", "2", "--api-bind", "0"}, 0,
         "2 CPU miner threads started, using hoohashv110 algorithm.", nullptr},
    };
    for (auto &c : cases) {
        std::string name;
        for (auto &a : c.args)
            name += a + " ";
        spawned_process p(c.args, {"HOME=" + home.path});
        ASSERT_TRUE(p.started());
        int status = p.wait_exit(30s);
        EXPECT_EQ(status, c.status) << name << "\n" << p.out() << p.err();
        if (c.out) {
            EXPECT_NE(p.plain_out().find(c.out), std::string::npos) << name << "\n" << p.plain_out();
        }
        if (c.err) {
            EXPECT_NE(p.err().find(c.err), std::string::npos) << name << "\n" << p.err();
        }
    }
}

TEST(Startup, BannerComesFirstAndGateSeesTheUser)
{
    spawned_process p({"-u", "hoosat:x", "--benchmark", "-t", "1", "--time-limit", "1", "--api-bind", "0"});
    ASSERT_EQ(p.wait_exit(30s), 0);
    std::string out = p.plain_out();
    EXPECT_EQ(out.rfind("============================================\n  brindle : A CPU only Miner for HooHash V110\n", 0), 0u)
        << out;
    size_t simd = out.find("SIMD Capabilities:"), gate = out.find("HTN detected from username"),
           start = out.find("CPU miner threads started"), bench = out.find("Benchmark: ");
    EXPECT_LT(simd, gate);
    EXPECT_LT(gate, start);
    EXPECT_LT(start, bench);
    EXPECT_NE(out.find("Cleaning up, please wait ..."), std::string::npos);
    // The benchmark result is the last line on standard error.
    EXPECT_TRUE(std::regex_search(p.err(), std::regex("(^|\n)[0-9]+\n$"))) << p.err();
}

// The benchmark hashes a HooHash job and reports what the threads measured,
// in the log and as a number on standard error; its target is met by no
// hash, so nothing is submitted.
TEST(Startup, BenchmarkReportsTheMeasuredRate)
{
    spawned_process p({"-u", "hoosat:x", "--benchmark", "-t", "1", "--time-limit", "3", "--api-bind", "0"});
    ASSERT_EQ(p.wait_exit(30s), 0) << p.plain_out() << p.err();
    const std::string out = p.plain_out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Benchmark: ([0-9]+\\.[0-9]{2}) [kMGT]?H/s\n"))) << out;
    EXPECT_GT(std::stod(m[1].str()), 0) << m[0];
    const std::string err = p.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("(^|\n)([0-9]+)\n$"))) << err;
    EXPECT_GT(std::stoull(m[2].str()), 0u) << err;
    EXPECT_EQ(out.find("submit"), std::string::npos) << out;
    EXPECT_EQ(out.find("ccepted"), std::string::npos) << out;
}

TEST(Startup, SigintCleansUpOnceAndASecondOneIsIgnored)
{
    spawned_process p({"-u", "hoosat:x", "--benchmark", "-t", "1", "--api-bind", "0"});
    ASSERT_TRUE(p.wait_for("CPU miner threads started", 20s));
    p.send(SIGINT);
    ASSERT_TRUE(p.wait_for("Cleaning up, please wait ...", 10s));
    p.send(SIGINT);
    EXPECT_EQ(p.wait_exit(20s), 0);
    std::string out = p.plain_out();
    size_t first = out.find("SIGINT received, exiting");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("SIGINT received, exiting", first + 1), std::string::npos);
}

TEST(Startup, SigtermInTheForegroundEndsWithoutCleanUp)
{
    spawned_process p({"-u", "hoosat:x", "--benchmark", "-t", "1", "--api-bind", "0"});
    ASSERT_TRUE(p.wait_for("CPU miner threads started", 20s));
    p.send(SIGTERM);
    EXPECT_EQ(p.wait_exit(20s), 128 + SIGTERM);
    EXPECT_EQ(p.plain_out().find("Cleaning up"), std::string::npos);
}

// A pool URL without a scheme is an HTTP pool (as -o reads it), and HTTP
// work is not mined: the start-up says so, once, whichever way the HTTP pool
// is written. A Stratum pool, and the benchmark, which takes no pool work,
// get no such warning. Nothing listens on the port: what is judged is the
// start-up, before any answer.
TEST(Startup, HttpPoolIsToldNotMinedOnceAtStart)
{
    temp_dir home;
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    const std::string pool = "127.0.0.1:" + std::to_string(port);
    struct {
        std::vector<std::string> args;
        size_t warnings;
    } cases[] = {
        {{"-o", pool}, 1},
        {{"-o", "http://" + pool}, 1},
        {{"-o", "https://" + pool}, 1},
        {{"-o", "stratum+tcp://" + pool}, 0},
        {{"-o", pool, "--benchmark"}, 0},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-u", "hoosat:x", "-t", "1", "--api-bind", "0", "--retry-pause", "1"});
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        spawned_process p(args, {"HOME=" + home.path});
        ASSERT_TRUE(p.wait_for("CPU miner threads started", 30s)) << p.plain_out() << p.err();
        p.send(SIGINT);
        EXPECT_EQ(p.wait_exit(30s), 0) << p.plain_out() << p.err();
        const std::string out = p.plain_out();
        size_t warnings = 0;
        for (size_t at = out.find("not mined"); at != std::string::npos; at = out.find("not mined", at + 1))
            warnings++;
        EXPECT_EQ(warnings, c.warnings) << out;
        if (c.warnings) {
            EXPECT_LT(out.find("HTTP pool work is not mined"), out.find("CPU miner threads started")) << out;
        }
    }
}

// With --syslog every entry the program sends carries its identity and its
// pid, from the first: a service whose log is filtered on "delvmine" sees the
// refusal that ended it with status 2, and the start-up lines. The option
// counts from where it is read, on the command line or in a configuration
// file. The entries go to a /dev/log of this test's own.
TEST(Startup, SystemLogEntriesCarryTheProgramsIdentityFromTheFirst)
{
    syslog_receiver log;
    ASSERT_TRUE(log.ready()) << log.error;
    temp_dir home;
    const std::string config = home.write("syslog.json", "{\"syslog\": true}");
    ASSERT_FALSE(config.empty());
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    struct {
        const char *label;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines; // entries expected, in this order
    } cases[] = {
        {"refused user",
         {"-S", "--batch-size", "9000", "-u", "nobody", "--benchmark"},
         2,
         {"BATCH SIZE set to max of 8192", "UNSUPPORTED ALGO"}},
        {"from a configuration file",
         {"-c", config, "-u", "xel:abc", "--benchmark"},
         2,
         {"XELIS detected from username - not SUPPORTED"}},
        {"normal start",
         {"--syslog", "-u", "hoosat:x", "--benchmark", "-t", "1", "--time-limit", "1", "--api-bind", "0"},
         0,
         {"HTN detected from username", "CPU miner threads started", "Benchmark: "}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        spawned_process p(c.args, {"HOME=" + home.path});
        ASSERT_TRUE(p.started()) << p.error();
        EXPECT_EQ(p.wait_exit(30s), c.status) << p.out() << p.err();
        // Sent before the exit; the receiver may still be reading them.
        EXPECT_TRUE(log.wait_for(c.lines.back(), 10s));
        const std::vector<std::string> entries = log.datagrams();
        ASSERT_FALSE(entries.empty());
        const std::regex own("<[0-9]+>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} delvmine\\[" + std::to_string(p.pid) + "\\]: .*");
        std::string all;
        for (const std::string &e : entries) {
            EXPECT_TRUE(std::regex_match(e, own)) << e;
            all += e + "\n";
        }
        size_t at = 0;
        for (const std::string &line : c.lines) {
            at = all.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << " in\n" << all;
        }
    }
}

// Start-up must reach its refusal on processors without SSE4.1 or AVX2: no
// code built for AVX2 may run before the check (static constructors
// included). The binary runs under an emulated processor.
TEST(Startup, OlderProcessorsAreRefusedWithAMessage)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes do not run under the emulator";
#endif
    const char *qemu = "/usr/bin/qemu-x86_64";
    if (access(qemu, X_OK) != 0)
        GTEST_SKIP() << "no qemu-x86_64";
    struct { const char *cpu, *message; } cases[] = {
        {"Westmere", "Fatal: Sorry, AVX2 support is currently mandatory. Exiting."},
        {"Conroe", "Fatal: Sorry, SSE41 support is currently mandatory. Exiting."},
    };
    temp_dir dir;
    std::string brindle = dir.copy(BRINDLE_BINARY, "brindle");
    ASSERT_FALSE(brindle.empty());
    for (auto &c : cases) {
        spawned_process p({"-cpu", c.cpu, brindle, "-u", "hoosat:x", "--benchmark"}, {}, qemu);
        EXPECT_EQ(p.wait_exit(60s), 1) << c.cpu << "\n" << p.out() << p.err();
        EXPECT_NE(p.plain_out().find(c.message), std::string::npos) << c.cpu << "\n" << p.plain_out();
    }
}

// Both ways of starting a program fail the test at once, naming the program
// and the reason, when it cannot run: a test must not wait out its time-out
// for output that never comes.
TEST(ProgramStart, OneThatCannotRunFailsTheTestAtOnce)
{
    EXPECT_NONFATAL_FAILURE(
        {
            spawned_process p({"--version"}, {}, "/nonexistent-brindle-folder/brindle");
            EXPECT_FALSE(p.started());
        },
        "cannot start /nonexistent-brindle-folder/brindle: No such file or directory");
    EXPECT_NONFATAL_FAILURE(
        {
            run_request request;
            request.program = "/nonexistent-brindle-folder/brindle";
            run_result r = run_process(request);
            EXPECT_NE(r.status, 0);
            EXPECT_FALSE(r.timed_out);
        },
        "cannot start /nonexistent-brindle-folder/brindle: No such file or directory");
    // Failing in the child, after the fork: a file that is not a program.
    EXPECT_NONFATAL_FAILURE(
        {
            spawned_process p({}, {}, "/dev/null");
            EXPECT_FALSE(p.started());
        },
        "cannot start /dev/null: Permission denied");
}

// A test may cover a folder the checkout lies in with a sandbox (a checkout
// below /tmp, under a test that covers /tmp): the program still starts, by
// both ways of starting it.
TEST(ProgramStart, StartsWhenATestCoversItsFolder)
{
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    temp_dir cover;
    std::string folder = std::string(BRINDLE_BINARY).substr(0, std::string(BRINDLE_BINARY).rfind('/'));
    ASSERT_EQ(mount(cover.path.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    struct stat st;
    EXPECT_NE(stat(BRINDLE_BINARY, &st), 0) << "the program's folder is covered";

    run_result r = run_binary({"--version"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("compiled for AVX2"), std::string::npos) << r.out;
    spawned_process p({"--version"});
    EXPECT_EQ(p.wait_exit(30s), 0) << p.out() << p.err();
    EXPECT_NE(p.plain_out().find("compiled for AVX2"), std::string::npos) << p.plain_out();
    umount2(folder.c_str(), MNT_DETACH);
}

} // namespace
