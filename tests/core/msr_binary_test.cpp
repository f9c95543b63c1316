// The real program with use-msr, mining the loopback fixture pool and stopped
// by a signal (SIGINT, or SIGHUP or SIGQUIT, which the program must end on
// in the same orderly way), or ended at start-up by a configuration file it
// refuses. It runs in a private mount namespace of this test, with
// stand-ins bind-mounted over /proc/cpuinfo, /dev/cpu and /tmp, so the host's
// files are never touched; the msr driver is played by a preloaded shim that
// gives every register its own 8 bytes of a regular file (offset = register
// number * 8).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/private_mounts.h"
#include "support/spawn.h"
#include "support/stratum_pool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

const std::vector<uint32_t> AMD_REGS = {0xC0011020, 0xC0011021, 0xC0011022, 0xC001102B, 0xC0010015};
const std::vector<uint32_t> INTEL_REGS = {0x1A0, 0x199};
constexpr uint32_t HIGHEST_REG = 0xC001102B;

// Distinct per CPU and register; bit 25 set, bit 22 clear.
uint64_t old_value(int cpu, uint32_t reg) { return 0x0A0B0C0D02000000ull | (uint64_t(reg & 0xFFFF) << 4) | uint64_t(cpu); }

std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "0x%lX", static_cast<unsigned long>(v));
    return b;
}

// A register file as the shim sees it.
bool make_register_file(const std::string &path, int cpu, const std::vector<uint32_t> &regs)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0666) == 0 && ftruncate(fd, off_t(HIGHEST_REG + 1) * 8) == 0;
    for (uint32_t reg : regs) {
        uint64_t v = old_value(cpu, reg);
        ok = ok && pwrite(fd, &v, 8, off_t(reg) * 8) == 8;
    }
    close(fd);
    return ok;
}

uint64_t read_register(int cpu, uint32_t reg)
{
    std::string path = "/dev/cpu/" + std::to_string(cpu) + "/msr";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t v = 0;
    if (fd < 0 || pread(fd, &v, 8, off_t(reg) * 8) != 8)
        ADD_FAILURE() << "cannot read the stand-in of " << hex(reg) << " on CPU " << cpu;
    if (fd >= 0)
        close(fd);
    return v;
}

struct msr_run {
    const char *label;
    std::string cpuinfo;
    bool driver;                         // the stand-in registers exist
    const char *preset_line;             // logged preset name, without its line end
    std::vector<uint32_t> regs;          // the preset's registers, in order
    std::map<uint32_t, uint64_t> value;  // while mining: the new content, or
    std::map<uint32_t, uint64_t> clear;  //   old & ~clear for masked registers
    std::vector<int> cpus = {0, 1};      // the CPU directories of /dev/cpu
    int ending = SIGINT;                 // what stops the miner
    const char *ending_line = "SIGINT received, exiting";
    // Instead of mining, a start-up that ends with status 1: a default
    // configuration file that the program refuses before it changes any
    // register, or no URL at all, found after the registers were changed.
    const char *refused_config = nullptr;
    bool no_url = false;
    // Standard output on a pipe no one reads any more, full, before the
    // ending signal: the registers go back all the same.
    bool stalled_output = false;
};

void run_miner(const msr_run &r)
{
    SCOPED_TRACE(r.label);
    temp_dir sandbox;
    std::string cpuinfo = sandbox.write("cpuinfo", r.cpuinfo);
    ASSERT_FALSE(cpuinfo.empty());
    chmod(cpuinfo.c_str(), 0644);
    // The CPUs, beside a directory and a file /dev/cpu may hold that are not CPUs.
    std::string cpu_dir = sandbox.file("cpu");
    std::vector<std::string> dirs = {"microcode"};
    for (int cpu : r.cpus)
        dirs.push_back(std::to_string(cpu));
    for (const std::string &d : dirs) {
        fs::create_directories(cpu_dir + "/" + d);
        chmod((cpu_dir + "/" + d).c_str(), 0755);
    }
    chmod(cpu_dir.c_str(), 0755);
    ASSERT_FALSE(sandbox.write("cpu/9", "").empty());
    for (int cpu : r.cpus) {
        if (r.driver) {
            ASSERT_TRUE(make_register_file(cpu_dir + "/" + std::to_string(cpu) + "/msr", cpu, r.regs));
        }
    }
    std::string tmp = sandbox.file("tmp");
    fs::create_directories(tmp);
    chmod(tmp.c_str(), 01777);
    // The shim's own folder may lie below /tmp; its copy in the stand-in stays
    // visible. (The program itself is started through a descriptor.)
    std::error_code copy_error;
    fs::copy_file(BRINDLE_MSR_SHIM, tmp + "/msr_shim.so", copy_error);
    ASSERT_FALSE(copy_error) << BRINDLE_MSR_SHIM << ": " << copy_error.message();
    chmod((tmp + "/msr_shim.so").c_str(), 0644);
    if (r.refused_config) {
        // HOME is the stand-in /tmp.
        fs::create_directories(tmp + "/.delvmine");
        chmod((tmp + "/.delvmine").c_str(), 0755);
        ASSERT_FALSE(sandbox.write("tmp/.delvmine/delvmine-conf.json", r.refused_config).empty());
        chmod((tmp + "/.delvmine/delvmine-conf.json").c_str(), 0644);
    }

    private_mounts mounts;
    ASSERT_TRUE(mounts.error.empty()) << mounts.error;
    ASSERT_TRUE(mounts.bind(cpuinfo, "/proc/cpuinfo")) << mounts.error;
    ASSERT_TRUE(mounts.bind(cpu_dir, "/dev/cpu")) << mounts.error;
    ASSERT_TRUE(mounts.bind(tmp, "/tmp")) << mounts.error;
    ASSERT_EQ(file_text("/proc/cpuinfo"), r.cpuinfo);

    stratum_pool pool;
    stratum_pool_options options;
    options.difficulty = 1e12; // no shares: this run is about the registers
    ASSERT_TRUE(pool.start(options));

    std::vector<std::string> args = {"-u", "hoosat:qtestuser.rig1", "-p", "x", "-t", "1", "--use-msr",
                                     "--api-bind", "0", "--retry-pause", "1"};
    if (!r.refused_config && !r.no_url)
        args.insert(args.begin(), {"-o", pool.url()});
    spawned_process p(args, {"LD_PRELOAD=/tmp/msr_shim.so", "HOME=/tmp"});
    ASSERT_TRUE(p.started());

    // Saved before they were changed, CPU by CPU in preset order.
    std::string saved;
    for (int cpu : r.cpus)
        for (uint32_t reg : r.regs) {
            if (!r.driver)
                break;
            char line[64];
            snprintf(line, sizeof line, "%d 0x%X 0x%lX\n", cpu, reg, static_cast<unsigned long>(old_value(cpu, reg)));
            saved += line;
        }

    if (r.refused_config || r.no_url) {
        EXPECT_EQ(p.wait_exit(30s), 1) << p.out() << p.err();
        if (r.refused_config) {
            EXPECT_NE(p.err().find("JSON option threads invalid"), std::string::npos) << p.err();
            EXPECT_EQ(p.plain_out().find(r.preset_line), std::string::npos) << p.out();
            EXPECT_EQ(file_text("/tmp/msr_backup.txt"), "") << "nothing was saved, nothing changed";
        } else {
            EXPECT_NE(p.err().find("no URL supplied"), std::string::npos) << p.err();
            EXPECT_NE(p.plain_out().find(r.preset_line), std::string::npos) << p.out();
            EXPECT_EQ(file_text("/tmp/msr_backup.txt"), saved);
        }
        for (int cpu : r.cpus)
            for (uint32_t reg : r.regs)
                EXPECT_EQ(hex(read_register(cpu, reg)), hex(old_value(cpu, reg)))
                    << "after the refusal: CPU " << cpu << " " << hex(reg);
        return;
    }
    ASSERT_TRUE(p.wait_for("CPU miner threads started", 30s)) << p.out() << p.err();
    ASSERT_TRUE(pool.wait_logins(1, 20000)) << p.out();

    struct stat st;
    ASSERT_EQ(lstat("/tmp/msr_backup.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(file_text("/tmp/msr_backup.txt"), saved);

    for (int cpu : r.cpus)
        for (uint32_t reg : r.regs) {
            if (!r.driver)
                break;
            uint64_t want = r.value.count(reg) ? r.value.at(reg) : old_value(cpu, reg) & ~r.clear.at(reg);
            EXPECT_EQ(hex(read_register(cpu, reg)), hex(want)) << "while mining: CPU " << cpu << " " << hex(reg);
        }

    if (r.stalled_output) {
        ASSERT_TRUE(p.stall_output());
    }
    p.send(r.ending);
    EXPECT_EQ(p.wait_exit(20s), 0) << p.out();
    std::string out = p.plain_out();

    for (int cpu : r.cpus)
        for (uint32_t reg : r.regs) {
            if (!r.driver)
                break;
            EXPECT_EQ(hex(read_register(cpu, reg)), hex(old_value(cpu, reg))) << "after exit: CPU " << cpu << " " << hex(reg);
        }
    EXPECT_EQ(file_text("/tmp/msr_backup.txt"), saved) << "the backup stays";
    if (r.stalled_output)
        return; // the lines of the end went nowhere

    EXPECT_NE(out.find("MSR support is experimental"), std::string::npos) << out;
    std::size_t preset = out.find(r.preset_line), started = out.find("CPU miner threads started"),
                ending = out.find(r.ending_line), restore = out.find("Restoring MSRs to pre miner state");
    EXPECT_NE(preset, std::string::npos) << out;
    EXPECT_LT(preset, started) << out;
    EXPECT_NE(restore, std::string::npos) << out;
    EXPECT_NE(ending, std::string::npos) << out;
    EXPECT_LT(ending, restore) << out;
    if (!r.driver) {
        // Every register's open fails once, in the backup pass; mining goes on.
        for (int cpu : r.cpus)
            for (uint32_t reg : r.regs) {
                char msg[128];
                snprintf(msg, sizeof msg, "Failed to open MSR for reading: /dev/cpu/%d/msr (cpu %d msr 0x%X): ", cpu,
                         cpu, reg);
                EXPECT_NE(out.find(msg), std::string::npos) << msg << "\n" << out;
            }
    } else {
        for (const char *failure : {"Failed to open MSR", "Failed to read MSR", "Failed to write MSR",
                                    "Failed to restore MSR", "MSR backup file"})
            EXPECT_EQ(out.find(failure), std::string::npos) << out;
    }
}

// A Zen3 host with two CPUs and the driver, mining until SIGINT.
msr_run zen3_two_cpus(const char *label)
{
    return {label,
            "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n"
            "processor\t: 1\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n",
            true,
            "Setting Zen3 MSRs",
            AMD_REGS,
            {{0xC0011020, 0x4480000000000ull},
             {0xC0011021, 0x1C000200000040ull},
             {0xC0011022, 0xC000000401570000ull},
             {0xC001102B, 0x2000CC10}},
            {{0xC0010015, 0x2000000}}};
}

TEST(MsrBinary, PresetWhileMiningOldValuesAfterSigint)
{
    if (!fs::is_directory("/dev/cpu"))
        GTEST_SKIP() << "this host has no /dev/cpu to mount the stand-in over";
    run_miner(zen3_two_cpus("zen3 with registers"));
}

TEST(MsrBinary, WithoutTheDriverOpenFailuresAreLoggedAndMiningGoesOn)
{
    if (!fs::is_directory("/dev/cpu"))
        GTEST_SKIP() << "this host has no /dev/cpu to mount the stand-in over";
    run_miner({"intel without the msr driver",
               "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n",
               false,
               "Setting INTEL MSRs",
               INTEL_REGS,
               {},
               {}});
}

// A closed terminal (SIGHUP) and SIGQUIT end the program through the same
// restore; CPUs are those /dev/cpu names, gaps included.
TEST(MsrBinary, SighupAndSigquitRestoreTheRegisters)
{
    if (!fs::is_directory("/dev/cpu"))
        GTEST_SKIP() << "this host has no /dev/cpu to mount the stand-in over";
    msr_run hup = {"zen3, CPUs 0 and 2, SIGHUP",
                   "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n",
                   true,
                   "Setting Zen3 MSRs",
                   AMD_REGS,
                   {{0xC0011020, 0x4480000000000ull},
                    {0xC0011021, 0x1C000200000040ull},
                    {0xC0011022, 0xC000000401570000ull},
                    {0xC001102B, 0x2000CC10}},
                   {{0xC0010015, 0x2000000}}};
    hup.cpus = {0, 2};
    hup.ending = SIGHUP;
    hup.ending_line = "SIGHUP received, exiting";
    run_miner(hup);

    msr_run quit = {"zen4/5, SIGQUIT",
                    "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 26\nmodel\t\t: 68\n",
                    true,
                    "Setting Zen4/5 MSRs",
                    AMD_REGS,
                    {{0xC0011020, 0x4400000000000ull},
                     {0xC0011021, 0x4000000000040ull},
                     {0xC0011022, 0x8680000401570000ull},
                     {0xC001102B, 0x2040CC10}},
                    {{0xC0010015, 0x2000000}}};
    quit.ending = SIGQUIT;
    quit.ending_line = "SIGQUIT received, exiting";
    run_miner(quit);
}

// With standard output on a pipe whose reader stopped, SIGTERM still puts
// every register back and ends the program: the exit's lines do not wait.
TEST(MsrBinary, SigtermRestoresTheRegistersWhenNoOneReadsTheOutput)
{
    if (!fs::is_directory("/dev/cpu"))
        GTEST_SKIP() << "this host has no /dev/cpu to mount the stand-in over";
    msr_run r = zen3_two_cpus("zen3, output stalled, SIGTERM");
    r.ending = SIGTERM;
    r.ending_line = "SIGTERM received, exiting";
    r.stalled_output = true;
    run_miner(r);
}

// A start-up that ends with status 1 leaves the registers as they were: a
// refused default configuration file ends it before they are changed, and
// the missing URL, found after the presets, restores them.
TEST(MsrBinary, StartUpEndsLeaveTheRegistersAsTheyWere)
{
    if (!fs::is_directory("/dev/cpu"))
        GTEST_SKIP() << "this host has no /dev/cpu to mount the stand-in over";
    for (bool refused_file : {true, false}) {
        msr_run r = {refused_file ? "intel, refused default file" : "intel, no URL",
                     "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n",
                     true,
                     "Setting INTEL MSRs",
                     INTEL_REGS,
                     {},
                     {}};
        if (refused_file)
            r.refused_config = "{\"threads\": \"abc\"}";
        else
            r.no_url = true;
        run_miner(r);
    }
}

} // namespace
