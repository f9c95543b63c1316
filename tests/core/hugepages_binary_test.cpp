// The real program raising the huge-page pool and putting it back on each of
// its ends: SIGINT, SIGTERM and SIGHUP in the foreground, the time limit and
// the return for a missing URL. It runs in a private mount namespace of this
// test with stand-ins bind-mounted over /proc/meminfo (too few free pages)
// and /proc/sys/vm/nr_hugepages, so the host's setting is never written.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/private_mounts.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *SETTING = "/proc/sys/vm/nr_hugepages";

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct ending {
    const char *label;
    std::vector<std::string> args;
    int signal;       // sent once the miners run; 0: none
    int status;
    const char *line; // logged on the way out
};

// Stand-ins for meminfo and the setting, bound over the real ones in this
// test's own mount namespace.
struct pool_stand_in {
    temp_dir sandbox;
    std::string meminfo, setting;
    private_mounts mounts;

    // Five pages, none free: one miner needs two, so the pool becomes 7.
    void set_up()
    {
        meminfo = sandbox.write("meminfo", "MemTotal:       16000000 kB\n"
                                           "MemFree:         9000000 kB\n"
                                           "MemAvailable:    8000000 kB\n"
                                           "HugePages_Total:       5\n"
                                           "HugePages_Free:        0\n"
                                           "Hugepagesize:       2048 kB\n");
        setting = sandbox.write("nr_hugepages", "5\n");
        ASSERT_FALSE(meminfo.empty());
        ASSERT_FALSE(setting.empty());
        // The program runs as an unprivileged user when the tests run as root.
        ASSERT_EQ(chmod(meminfo.c_str(), 0644), 0);
        ASSERT_EQ(chmod(setting.c_str(), 0666), 0);
        ASSERT_TRUE(mounts.error.empty()) << mounts.error;
        ASSERT_TRUE(mounts.bind(meminfo, "/proc/meminfo")) << mounts.error;
        ASSERT_TRUE(mounts.bind(setting, SETTING)) << mounts.error;
    }

    // Back to five pages; never run the program unless the stand-in is what
    // it will write.
    void reset()
    {
        ASSERT_FALSE(sandbox.write("nr_hugepages", "5\n").empty());
        ASSERT_TRUE(same_file(SETTING, setting)) << "the stand-in is not in place";
        ASSERT_EQ(file_text(SETTING), "5\n");
    }
};

TEST(HugePagesBinary, RaisedPoolIsPutBackOnEveryEnd)
{
    pool_stand_in pool;
    ASSERT_NO_FATAL_FAILURE(pool.set_up());
    temp_dir &sandbox = pool.sandbox;
    const std::string &setting = pool.setting;
    const std::vector<std::string> bench = {"-u", "hoosat:x", "--benchmark", "-t", "1", "--api-bind", "0"};
    std::vector<std::string> timed = bench;
    timed.insert(timed.end(), {"--time-limit", "1"});
    const ending endings[] = {
        {"SIGINT", bench, SIGINT, 0, "SIGINT received, exiting"},
        {"SIGTERM", bench, SIGTERM, 0, "SIGTERM received, exiting"},
        {"SIGHUP", bench, SIGHUP, 0, "SIGHUP received, exiting"},
        {"time limit", timed, 0, 0, "Benchmark: "},
        {"no URL", {"-u", "hoosat:x", "-t", "1", "--api-bind", "0"}, 0, 1, nullptr},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.label);
        ASSERT_NO_FATAL_FAILURE(pool.reset());

        spawned_process p(e.args, {"HOME=" + sandbox.path});
        ASSERT_TRUE(p.started()) << p.error();
        if (e.signal) {
            ASSERT_TRUE(p.wait_for("CPU miner threads started", 30s)) << p.out() << p.err();
            EXPECT_EQ(file_text(setting), "7\n") << "raised while mining";
            p.send(e.signal);
        }
        EXPECT_EQ(p.wait_exit(30s), e.status) << p.out() << p.err();
        EXPECT_EQ(file_text(setting), "5\n") << p.plain_out();

        const std::string out = p.plain_out();
        std::size_t raised = out.find("Increased hugepages."), restored = out.find("Restored nr_hugepages to 5");
        EXPECT_NE(raised, std::string::npos) << out;
        EXPECT_NE(restored, std::string::npos) << out;
        EXPECT_LT(raised, restored) << out;
        if (e.line) {
            std::size_t line = out.find(e.line);
            EXPECT_NE(line, std::string::npos) << out;
            EXPECT_LT(line, restored) << out;
        } else {
            EXPECT_NE(p.err().find("no URL supplied"), std::string::npos) << p.err();
        }
        EXPECT_EQ(out.find("Failed to restore"), std::string::npos) << out;
    }
}

#ifdef BRINDLE_HOSTGPU_BINARY
// A daemon sets its GPU up after the fork, after the raise: when that fails
// (here: no device), the pool is put back before the daemon ends.
TEST(HugePagesBinary, FailedGpuStartUpOfADaemonPutsThePoolBack)
{
    pool_stand_in pool;
    ASSERT_NO_FATAL_FAILURE(pool.set_up());
    ASSERT_NO_FATAL_FAILURE(pool.reset());
    spawned_process p({"--background", "--use-gpu", "-u", "hoosat:x", "--benchmark", "-t", "1", "--api-bind", "0"},
                      {"HOME=" + pool.sandbox.path, "BRINDLE_HOSTGPU_DEVICES="}, BRINDLE_HOSTGPU_BINARY);
    ASSERT_TRUE(p.started()) << p.error();
    EXPECT_EQ(p.wait_exit(30s), 0) << p.out() << p.err();
    // The daemon writes to the same output after the starting process ended.
    EXPECT_TRUE(p.wait_for("Restored nr_hugepages to 5", 30s)) << p.plain_out() << p.err();
    const std::string out = p.plain_out();
    EXPECT_LT(out.find("Increased hugepages."), out.find("No CUDA devices found")) << out;
    EXPECT_EQ(file_text(pool.setting), "5\n") << out;
}
#endif

} // namespace
