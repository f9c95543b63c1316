// Register presets against a fake host tree and an in-memory register file:
// the merge, the vendor choice, the backup file and the restore, and what
// neither a tampered backup file nor failing registers may lead to.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/msr.h"
#include "core/options.h"
#include "support/fake_host.h"
#include "support/fake_msr.h"

namespace fs = std::filesystem;

namespace {

// Every register of both vendors' presets, so that a test sees which ones a
// preset leaves alone.
const std::vector<uint32_t> ALL_REGS = {0x1A0, 0x199, 0xC0011020, 0xC0011021, 0xC0011022, 0xC001102B, 0xC0010015};
const std::vector<uint32_t> INTEL_REGS = {0x1A0, 0x199};
const std::vector<uint32_t> AMD_REGS = {0xC0011020, 0xC0011021, 0xC0011022, 0xC001102B, 0xC0010015};

// Bit 22 clear, bit 25 set: both kinds of masked change show.
constexpr uint64_t INIT = 0x012345678BABCDEFull;

const char *INTEL_CPUINFO = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
                            "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n";

std::string amd_cpuinfo(int family)
{
    std::string f = std::to_string(family);
    return "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: " + f + "\nmodel\t\t: 1\n"
           "processor\t: 1\nvendor_id\t: AuthenticAMD\ncpu family\t: " + f + "\n";
}

// Log lines with their colours, which tell the level.
std::mutex lines_lock;
std::vector<std::string> lines;
void keep_line(const char *text, std::size_t length)
{
    std::lock_guard<std::mutex> hold(lines_lock);
    lines.emplace_back(text, length);
}
void keep_syslog(int, const char *) {}
const log_sink coloured_sink = {keep_line, keep_syslog};

struct coloured_log {
    coloured_log()
    {
        clear();
        opt_syslog = false;
        opt_no_color = false;
        log_set_sink(&coloured_sink);
    }
    ~coloured_log() { log_set_sink(nullptr); }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lines_lock);
        lines.clear();
    }
    // A line holds `message` logged at `level` (error or highlight).
    bool has(int level, const std::string &message) const
    {
        std::string colour = level == LOG_ERR ? "\x1b[31m" : "\x1b[36m";
        std::string text = colour + " " + message + "\x1b[0m\n";
        std::lock_guard<std::mutex> hold(lines_lock);
        for (auto &l : lines)
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> hold(lines_lock);
        return lines.size();
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> hold(lines_lock);
        std::string s;
        for (auto &l : lines)
            s += l;
        return s;
    }
};

std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "0x%lX", static_cast<unsigned long>(v));
    return b;
}

std::string backup_line(int cpu, uint32_t reg, uint64_t value)
{
    char b[64];
    snprintf(b, sizeof b, "%d 0x%X 0x%lX\n", cpu, reg, static_cast<unsigned long>(value));
    return b;
}

// A fake host with `cpus` CPU directories, a register file holding INIT in
// every register of both vendors, and a clean start-up state.
struct msr_host {
    fake_host_root root;
    fake_msr_file regs;
    fake_msr_ops ops{regs};
    coloured_log log;

    explicit msr_host(const std::string &cpuinfo, int cpus = 2)
    {
        msr_reset_state();
        fs::create_directories(root.path("/tmp"));
        root.write("/proc/cpuinfo", cpuinfo);
        regs.cpus = cpus;
        for (int cpu = 0; cpu < cpus; cpu++)
            root.write(("/dev/cpu/" + std::to_string(cpu) + "/msr").c_str(), "");
        regs.fill(ALL_REGS, INIT);
    }
    ~msr_host() { msr_reset_state(); }

    std::string backup_path() const { return root.path(MSR_BACKUP_PATH); }
    std::string backup() const { return root.read(MSR_BACKUP_PATH); }
    // Rewrites the backup file in place (the same file, as far as the
    // restore can tell).
    void rewrite_backup(const std::string &text) const
    {
        std::ofstream out(backup_path(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Every register of every CPU still holds INIT except those listed.
    void expect_registers(const std::map<uint32_t, uint64_t> &changed, const std::string &label) const
    {
        for (int cpu = 0; cpu < regs.cpus; cpu++)
            for (uint32_t reg : ALL_REGS) {
                auto it = changed.find(reg);
                uint64_t want = it == changed.end() ? INIT : it->second;
                EXPECT_EQ(hex(regs.at(cpu, reg)), hex(want)) << label << ": cpu " << cpu << " register " << hex(reg);
            }
    }
};

const std::map<uint32_t, uint64_t> INTEL_RESULT = {{0x1A0, 0x012345678BEBCDEFull}, {0x199, 0x012345678BAB2400ull}};
const std::map<uint32_t, uint64_t> ZEN12_RESULT = {{0xC0011020, 0x0},
                                                   {0xC0011021, 0x40},
                                                   {0xC0011022, 0x1510000},
                                                   {0xC001102B, 0x2000CC16},
                                                   {0xC0010015, 0x0123456789ABCDEFull}};
const std::map<uint32_t, uint64_t> ZEN3_RESULT = {{0xC0011020, 0x4480000000000ull},
                                                  {0xC0011021, 0x1C000200000040ull},
                                                  {0xC0011022, 0xC000000401570000ull},
                                                  {0xC001102B, 0x2000CC10},
                                                  {0xC0010015, 0x0123456789ABCDEFull}};
const std::map<uint32_t, uint64_t> ZEN45_RESULT = {{0xC0011020, 0x4400000000000ull},
                                                   {0xC0011021, 0x4000000000040ull},
                                                   {0xC0011022, 0x8680000401570000ull},
                                                   {0xC001102B, 0x2040CC10},
                                                   {0xC0010015, 0x0123456789ABCDEFull}};

TEST(Msr, MergeChangesOnlyTheMaskedBits)
{
    struct {
        uint64_t old;
        msr_setting s;
        uint64_t want;
    } cases[] = {
        {0x0, {0x1A0, 0x400000, 0x400000}, 0x400000},                                    // bit 22 set
        {0xFFFFFFFFFFBFFFFFull, {0x1A0, 0x400000, 0x400000}, ~uint64_t(0)},
        {0x1234567800000001ull, {0x1A0, 0x400000, 0x400000}, 0x1234567800400001ull},     // others kept
        {0xFFFFFFFFFFFFFFFFull, {0x199, 0x2400, 0xFFFF}, 0xFFFFFFFFFFFF2400ull},         // low 16 replaced
        {0x0000000000001BFFull, {0x199, 0x2400, 0xFFFF}, 0x2400},
        {0xFFFFFFFFFFFFFFFFull, {0xC0010015, 0x0, 0x2000000}, 0xFFFFFFFFFDFFFFFFull},    // bit 25 cleared
        {0x0000000001000000ull, {0xC0010015, 0x0, 0x2000000}, 0x0000000001000000ull},    // bit 24 is not 25
        {0xDEADBEEFDEADBEEFull, {0xC0011020, 0x4480000000000ull, ~uint64_t(0)}, 0x4480000000000ull}, // whole
        {0x0, {0xC0011022, 0xC000000401570000ull, ~uint64_t(0)}, 0xC000000401570000ull},
        {0x5555, {0x10, 0xFFFF, 0x0}, 0x5555},                                           // empty mask
    };
    for (auto &c : cases)
        EXPECT_EQ(hex(msr_merge(c.old, c.s)), hex(c.want)) << hex(c.old) << " reg " << hex(c.s.reg);
}

// The processor decides the preset; each changes exactly its registers, in
// its order, on every CPU, after saving them.
TEST(Msr, VendorAndFamilyChooseThePreset)
{
    std::string long_line(300, 'x');
    struct {
        const char *label;
        std::string cpuinfo;
        const char *name; // logged preset name, null for none
        std::map<uint32_t, uint64_t> result;
    } cases[] = {
        {"intel", INTEL_CPUINFO, "Setting INTEL MSRs\n", INTEL_RESULT},
        {"amd 23", amd_cpuinfo(23), "Setting Zen1/2 MSRs\n", ZEN12_RESULT},
        {"amd 21", amd_cpuinfo(21), "Setting Zen1/2 MSRs\n", ZEN12_RESULT},
        {"amd 25", amd_cpuinfo(25), "Setting Zen3 MSRs\n", ZEN3_RESULT},
        {"amd 26", amd_cpuinfo(26), "Setting Zen4/5 MSRs\n", ZEN45_RESULT},
        {"amd without family", "vendor_id\t: AuthenticAMD\n", "Setting Zen1/2 MSRs\n", ZEN12_RESULT},
        {"last family counts", "vendor_id\t: AuthenticAMD\ncpu family\t: 25\ncpu family\t: 26\n",
         "Setting Zen4/5 MSRs\n", ZEN45_RESULT},
        {"family before the vendor", "cpu family\t: 25\nvendor_id\t: AuthenticAMD\n", "Setting Zen1/2 MSRs\n",
         ZEN12_RESULT},
        {"300-character lines", long_line + "\nvendor_id\t: GenuineIntel\n" + long_line + "\n", "Setting INTEL MSRs\n",
         INTEL_RESULT},
        // 256 bytes in, a long line continues with what looks like a family.
        {"piece of a long line", "vendor_id\t: AuthenticAMD\ncpu family\t: 23\nflags\t\t: " + std::string(246, 'y') +
                                     "cpu family\t: 25\n",
         "Setting Zen1/2 MSRs\n", ZEN12_RESULT},
        {"huge family", "vendor_id\t: AuthenticAMD\ncpu family\t: 99999999999999999999999\n", "Setting Zen1/2 MSRs\n",
         ZEN12_RESULT},
        {"neither vendor", "vendor_id\t: HygonGenuine\ncpu family\t: 24\n", nullptr, {}},
        {"empty cpuinfo", "", nullptr, {}},
    };
    for (auto &c : cases) {
        msr_host host(c.cpuinfo);
        msr_apply_presets();
        host.expect_registers(c.result, c.label);
        EXPECT_EQ(host.regs.still_open(), 0) << c.label;
        if (!c.name) {
            EXPECT_EQ(host.regs.opens, 0) << c.label;
            EXPECT_FALSE(fs::exists(fs::symlink_status(host.backup_path()))) << c.label;
            EXPECT_EQ(host.log.count(), 0u) << c.label << "\n" << host.log.all();
            continue;
        }
        EXPECT_TRUE(host.log.has(LOG_HIGHLIGHT, c.name)) << c.label << "\n" << host.log.all();
        // Saved first, in CPU order and preset order; written in the same order.
        const std::vector<uint32_t> &order = c.result.count(0x1A0) ? INTEL_REGS : AMD_REGS;
        std::string want_backup;
        std::vector<fake_msr_file::write_record> want_writes;
        for (int cpu = 0; cpu < 2; cpu++)
            for (uint32_t reg : order) {
                want_backup += backup_line(cpu, reg, INIT);
                want_writes.push_back({cpu, reg, c.result.at(reg)});
            }
        EXPECT_EQ(host.backup(), want_backup) << c.label;
        EXPECT_TRUE(host.regs.writes == want_writes) << c.label;

        host.regs.writes.clear();
        EXPECT_TRUE(msr_restore_from_backup()) << c.label;
        host.expect_registers({}, std::string(c.label) + " restored");
        EXPECT_EQ(host.regs.writes.size(), want_writes.size()) << c.label;
        EXPECT_EQ(host.backup(), want_backup) << c.label << ": the file stays";
        EXPECT_FALSE(msr_restore_from_backup()) << c.label << ": restored once";
    }
}

TEST(Msr, NoCpuinfoTouchesNothing)
{
    msr_host host(INTEL_CPUINFO);
    fs::remove(host.root.path("/proc/cpuinfo"));
    msr_apply_presets();
    EXPECT_EQ(host.regs.opens, 0);
    EXPECT_FALSE(fs::exists(host.backup_path()));
    EXPECT_FALSE(msr_restore_from_backup());
}

TEST(Msr, CpuNumbersFromDevCpu)
{
    using cpus = std::vector<int>;
    struct {
        const char *label;
        std::vector<std::string> dirs, files;
        cpus want;
    } cases[] = {
        {"four cpus", {"0", "1", "2", "3"}, {}, {0, 1, 2, 3}},
        {"names that are not numbers", {"0", "1", "microcode", "cpuid"}, {}, {0, 1}},
        {"numbers that are not directories", {"0"}, {"1", "2"}, {0}},
        {"a name that begins with a digit", {"0", "1x"}, {}, {0}},
        {"no cpu directories", {"microcode"}, {"7"}, {0}},
        {"empty", {}, {}, {0}},
        // Numbering with gaps: the CPUs that are there, in order.
        {"gaps", {"0", "2"}, {}, {0, 2}},
        {"order", {"10", "9", "1"}, {}, {1, 9, 10}},
        {"beyond int", {"3", "99999999999"}, {}, {3}},
    };
    for (auto &c : cases) {
        fake_host_root root;
        fs::create_directories(root.path("/dev/cpu"));
        for (auto &d : c.dirs)
            fs::create_directories(root.path(("/dev/cpu/" + d).c_str()));
        for (auto &f : c.files)
            root.write(("/dev/cpu/" + f).c_str(), "");
        EXPECT_EQ(msr_cpu_numbers(), c.want) << c.label;
    }
    {
        fake_host_root root; // no /dev/cpu at all
        EXPECT_EQ(msr_cpu_numbers(), cpus{0});
    }
    {
        // A symbolic link to a directory is not a CPU directory.
        fake_host_root root;
        fs::create_directories(root.path("/dev/cpu/0"));
        fs::create_directory_symlink(root.path("/dev/cpu/0"), root.path("/dev/cpu/1"));
        EXPECT_EQ(msr_cpu_numbers(), cpus{0});
    }
}

// /dev/cpu/0 and /dev/cpu/2 mean CPUs 0 and 2: CPU 1 is never touched, and
// CPU 2 is changed, saved and restored.
TEST(Msr, CpuNumberingWithGaps)
{
    msr_host host(INTEL_CPUINFO, 3);
    fs::remove_all(host.root.path("/dev/cpu/1"));
    msr_apply_presets();
    EXPECT_EQ(host.backup(), backup_line(0, 0x1A0, INIT) + backup_line(0, 0x199, INIT) +
                                 backup_line(2, 0x1A0, INIT) + backup_line(2, 0x199, INIT));
    for (uint32_t reg : INTEL_REGS) {
        EXPECT_EQ(hex(host.regs.at(0, reg)), hex(INTEL_RESULT.at(reg)));
        EXPECT_EQ(hex(host.regs.at(1, reg)), hex(INIT));
        EXPECT_EQ(hex(host.regs.at(2, reg)), hex(INTEL_RESULT.at(reg)));
    }
    for (const fake_msr_file::write_record &w : host.regs.writes)
        EXPECT_NE(w.cpu, 1);
    EXPECT_TRUE(msr_restore_from_backup());
    host.expect_registers({}, "restored");
}

// Whatever is found under the backup file's name is replaced by a new file
// that only the owner can read and write; nothing is written through a link.
TEST(Msr, BackupFileIsCreatedAnewAndPrivate)
{
    enum class planted { nothing, old_file, link_to_file, dangling_link, fifo };
    struct {
        const char *label;
        planted what;
    } cases[] = {
        {"nothing", planted::nothing},         {"old backup", planted::old_file},
        {"link to a file", planted::link_to_file}, {"dangling link", planted::dangling_link},
        {"fifo", planted::fifo},
    };
    for (auto &c : cases) {
        msr_host host(INTEL_CPUINFO);
        std::string path = host.backup_path(), target = host.root.path("/etc/victim");
        switch (c.what) {
        case planted::nothing: break;
        case planted::old_file:
            // Never read: its line would restore a made-up value.
            host.root.write(MSR_BACKUP_PATH, "0 0x1A0 0x5\n");
            chmod(path.c_str(), 0644);
            break;
        case planted::link_to_file:
            host.root.write("/etc/victim", "keep\n");
            fs::create_symlink(target, path);
            break;
        case planted::dangling_link: fs::create_symlink(target, path); break;
        case planted::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        }
        msr_apply_presets();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.label;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.label;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.label;
        EXPECT_EQ(host.backup(), backup_line(0, 0x1A0, INIT) + backup_line(0, 0x199, INIT) +
                                     backup_line(1, 0x1A0, INIT) + backup_line(1, 0x199, INIT))
            << c.label;
        if (c.what == planted::link_to_file) {
            EXPECT_EQ(host.root.read("/etc/victim"), "keep\n") << c.label;
        }
        if (c.what == planted::dangling_link) {
            EXPECT_FALSE(fs::exists(target)) << c.label;
        }
        host.expect_registers(INTEL_RESULT, c.label);
        EXPECT_TRUE(msr_restore_from_backup()) << c.label;
        host.expect_registers({}, std::string(c.label) + " restored");
    }
}

TEST(Msr, BackupFileThatCannotBeMadeStopsTheStep)
{
    msr_host host(INTEL_CPUINFO);
    fs::create_directories(host.backup_path() + "/inside");
    msr_apply_presets();
    EXPECT_TRUE(host.log.has(LOG_ERR, "Failed to create MSR backup file " + host.backup_path() + ": File exists"))
        << host.log.all();
    EXPECT_EQ(host.regs.opens, 0);
    host.expect_registers({}, "no backup");
    EXPECT_FALSE(msr_restore_from_backup());
    EXPECT_TRUE(host.regs.writes.empty());
}

// A line that is not a register saved by this run ends the restore there:
// the lines before it are restored, none after it, and its own numbers are
// never written anywhere.
TEST(Msr, RestoreStopsAtTheFirstLineThatIsNotASavedRegister)
{
    const std::string first = backup_line(0, 0x1A0, INIT), last = backup_line(1, 0x1A0, INIT);
    const char *bad[] = {
        "garbage\n",
        "\n",
        "0 0x199\n",
        "0 0x199 0x5 and more\n",
        "-1 0x199 0x5\n",                          // negative CPU
        "2 0x199 0x5\n",                           // only CPUs 0 and 1 were handled
        "4294967296 0x199 0x5\n",                  // would wrap to CPU 0
        "99999999999999999999 0x199 0x5\n",
        "0 0x100000199 0x5\n",                     // would wrap to 0x199
        "0 0x199 0x1FFFFFFFFFFFFFFFF\n",           // 65 bits
        "0 0x199 0x-5\n",
        "0 0x0199 0x5\n",
        "0 0x10 0x5\n",                            // not in the preset
        "0 0xC0011020 0x5\n",                      // another vendor's register
        "0 0x199 0x5                                                                                                                                      \n",
    };
    for (const char *line : bad) {
        msr_host host(INTEL_CPUINFO);
        msr_apply_presets();
        host.rewrite_backup(first + line + last);
        host.regs.writes.clear();
        EXPECT_FALSE(msr_restore_from_backup()) << line;
        std::vector<fake_msr_file::write_record> want = {{0, 0x1A0, INIT}};
        EXPECT_TRUE(host.regs.writes == want) << line;
        EXPECT_EQ(hex(host.regs.at(1, 0x1A0)), hex(INTEL_RESULT.at(0x1A0))) << line;
        EXPECT_TRUE(host.log.has(LOG_ERR, "MSR backup file " + host.backup_path() +
                                              " could not be read whole; 3 of 4 registers not restored"))
            << line << host.log.all();
    }
}

// The restore reads the file the start-up wrote through the descriptor it
// kept: whatever is done to the name since, the saved values come back, and
// a file put in its place is never read.
TEST(Msr, BackupIsRestoredThroughTheDescriptorKeptOpen)
{
    enum class swap { removed, moved, new_file, link_to_other, directory, fifo };
    struct {
        const char *label;
        swap how;
    } cases[] = {
        {"removed", swap::removed},     {"moved", swap::moved},         {"new file, other values", swap::new_file},
        {"link to another file", swap::link_to_other}, {"directory", swap::directory}, {"fifo", swap::fifo},
    };
    const std::string planted = backup_line(0, 0x1A0, 0x5) + backup_line(0, 0x199, 0x5) +
                                backup_line(1, 0x1A0, 0x5) + backup_line(1, 0x199, 0x5);
    for (auto &c : cases) {
        msr_host host(INTEL_CPUINFO);
        msr_apply_presets();
        std::string path = host.backup_path();
        ASSERT_FALSE(host.backup().empty());
        if (c.how == swap::moved)
            fs::rename(path, host.root.path("/tmp/elsewhere"));
        else
            fs::remove(path);
        switch (c.how) {
        case swap::removed:
        case swap::moved: break;
        case swap::new_file: host.root.write(MSR_BACKUP_PATH, planted); break;
        case swap::link_to_other:
            host.root.write("/tmp/other", planted);
            fs::create_symlink(host.root.path("/tmp/other"), path);
            break;
        case swap::directory: fs::create_directory(path); break;
        case swap::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        }
        host.regs.writes.clear();
        host.log.clear();
        EXPECT_TRUE(msr_restore_from_backup()) << c.label;
        host.expect_registers({}, c.label);
        EXPECT_EQ(host.regs.writes.size(), 4u) << c.label;
        EXPECT_EQ(host.log.count(), 0u) << c.label << "\n" << host.log.all();
    }
}

// A backup cut short since it was written restores what is left of it and
// says how many registers were not restored: never a silent success.
TEST(Msr, TruncatedBackupSaysTheRegistersWereNotRestored)
{
    const long line = long(backup_line(0, 0x1A0, INIT).size());
    struct {
        const char *label;
        long keep; // bytes left in the file; below 0: bytes cut from its end
        std::size_t restored;
    } cases[] = {
        {"emptied", 0, 0},
        {"half a line", line / 2, 0},
        {"one line and a half", line + line / 2, 1},
        {"one byte short", -1, 3},
    };
    for (auto &c : cases) {
        msr_host host(INTEL_CPUINFO);
        msr_apply_presets();
        long size = long(host.backup().size());
        ASSERT_EQ(truncate(host.backup_path().c_str(), off_t(c.keep < 0 ? size + c.keep : c.keep)), 0) << c.label;
        host.regs.writes.clear();
        host.log.clear();
        EXPECT_FALSE(msr_restore_from_backup()) << c.label;
        EXPECT_EQ(host.regs.writes.size(), c.restored) << c.label;
        EXPECT_TRUE(host.log.has(LOG_ERR, "MSR backup file " + host.backup_path() + " could not be read whole; " +
                                              std::to_string(4 - c.restored) + " of 4 registers not restored"))
            << c.label << "\n" << host.log.all();
        EXPECT_FALSE(msr_restore_from_backup()) << c.label << ": once";
    }
}

// A register whose old value could not be read has no backup line and is
// never changed, even when it can be read a moment later.
TEST(Msr, UnreadableRegisterIsNotChanged)
{
    msr_host host(INTEL_CPUINFO);
    host.regs.read_fails_once = {{0, 0x1A0}};
    msr_apply_presets();
    EXPECT_TRUE(host.log.has(LOG_ERR, "Failed to read MSR 0x1A0 on CPU 0: Input/output error\n")) << host.log.all();
    EXPECT_EQ(host.backup(), backup_line(0, 0x199, INIT) + backup_line(1, 0x1A0, INIT) + backup_line(1, 0x199, INIT));
    std::vector<fake_msr_file::write_record> want = {
        {0, 0x199, INTEL_RESULT.at(0x199)}, {1, 0x1A0, INTEL_RESULT.at(0x1A0)}, {1, 0x199, INTEL_RESULT.at(0x199)}};
    EXPECT_TRUE(host.regs.writes == want);
    EXPECT_EQ(hex(host.regs.at(0, 0x1A0)), hex(INIT));
    EXPECT_TRUE(msr_restore_from_backup());
    host.expect_registers({}, "restored");
}

// When a backup line cannot be written (here: the file size limit cuts it
// in the middle), no register from that one on is changed; those saved
// before it are changed and restored.
TEST(Msr, FailedBackupWriteStopsTheChanges)
{
    msr_host host(INTEL_CPUINFO);
    const std::string saved = backup_line(0, 0x1A0, INIT) + backup_line(0, 0x199, INIT);
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = saved.size() + 5;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    msr_apply_presets();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_TRUE(host.log.has(LOG_ERR, "Failed to write MSR backup file " + host.backup_path() + ": File too large"))
        << host.log.all();
    EXPECT_EQ(host.backup().substr(0, saved.size()), saved);
    std::vector<fake_msr_file::write_record> want = {{0, 0x1A0, INTEL_RESULT.at(0x1A0)},
                                                     {0, 0x199, INTEL_RESULT.at(0x199)}};
    EXPECT_TRUE(host.regs.writes == want);
    EXPECT_EQ(hex(host.regs.at(1, 0x1A0)), hex(INIT));
    EXPECT_TRUE(msr_restore_from_backup());
    host.expect_registers({}, "restored");
}

// Without the msr driver every register's open fails: each is logged, the
// backup stays empty, nothing is written or restored, and nothing stops.
TEST(Msr, WithoutTheDriverOpenFailuresAreLogged)
{
    msr_host host(amd_cpuinfo(25));
    host.regs.open_fails = {0, 1};
    msr_apply_presets();
    EXPECT_TRUE(host.log.has(LOG_HIGHLIGHT, "Setting Zen3 MSRs\n"));
    for (int cpu = 0; cpu < 2; cpu++)
        for (uint32_t reg : AMD_REGS) {
            char msg[160];
            snprintf(msg, sizeof msg, "Failed to open MSR for reading: %s (cpu %d msr 0x%X): Permission denied\n",
                     msr_device_path(cpu).c_str(), cpu, reg);
            EXPECT_TRUE(host.log.has(LOG_ERR, msg)) << msg << host.log.all();
        }
    EXPECT_EQ(host.backup(), "");
    EXPECT_TRUE(host.regs.writes.empty());
    host.regs.open_fails.clear();
    EXPECT_TRUE(msr_restore_from_backup());
    EXPECT_TRUE(host.regs.writes.empty());
}

// A register that cannot be written back is reported with the value it
// should have got, and the restore goes on with the next line.
TEST(Msr, RestoreFailuresAreLoggedAndSkipped)
{
    msr_host host(INTEL_CPUINFO);
    msr_apply_presets();
    host.regs.write_fails = {{0, 0x1A0}};
    host.regs.open_fails = {1};
    host.log.clear();
    host.regs.writes.clear();
    EXPECT_TRUE(msr_restore_from_backup());
    std::string value = hex(INIT);
    EXPECT_TRUE(host.log.has(LOG_ERR, "Failed to write MSR 0x1A0 on CPU 0: Input/output error\n")) << host.log.all();
    EXPECT_TRUE(host.log.has(LOG_ERR, "Failed to restore MSR 0x1A0 on CPU 0 to " + value + "\n"));
    for (uint32_t reg : INTEL_REGS) {
        char msg[160];
        snprintf(msg, sizeof msg, "Failed to open MSR for writing: %s (cpu 1 msr 0x%X): Permission denied\n",
                 msr_device_path(1).c_str(), reg);
        EXPECT_TRUE(host.log.has(LOG_ERR, msg)) << msg;
        snprintf(msg, sizeof msg, "Failed to restore MSR 0x%X on CPU 1 to %s\n", reg, value.c_str());
        EXPECT_TRUE(host.log.has(LOG_ERR, msg)) << msg;
    }
    std::vector<fake_msr_file::write_record> want = {{0, 0x199, INIT}};
    EXPECT_TRUE(host.regs.writes == want);
    EXPECT_EQ(host.regs.still_open(), 0);
}

// The real seam: a register is 8 bytes at its number's offset of the device
// file, here a small regular file under the fake host root.
TEST(Msr, RealSeamUsesTheRegisterAsOffset)
{
    fake_host_root root;
    std::string bytes(0x20, '\0');
    uint64_t v = 0x1122334455667788ull;
    memcpy(&bytes[0x10], &v, 8);
    root.write("/dev/cpu/0/msr", bytes);
    EXPECT_EQ(msr_device_path(0), root.path("/dev/cpu/0/msr"));

    int fd = real_msr_ops.open(0, false);
    ASSERT_GE(fd, 0);
    uint64_t got = 0;
    EXPECT_TRUE(real_msr_ops.read(fd, 0x10, &got));
    EXPECT_EQ(hex(got), hex(v));
    errno = 0;
    EXPECT_FALSE(real_msr_ops.read(fd, 0x1C, &got)) << "short read";
    EXPECT_EQ(errno, EIO);
    real_msr_ops.close(fd);

    fd = real_msr_ops.open(0, true);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(real_msr_ops.write(fd, 0x8, 0xA5A5A5A5A5A5A5A5ull));
    real_msr_ops.close(fd);
    std::string after = root.read("/dev/cpu/0/msr");
    ASSERT_EQ(after.size(), 0x20u);
    EXPECT_EQ(after.substr(0x8, 8), std::string(8, '\xA5'));
    EXPECT_EQ(after.substr(0x10, 8), bytes.substr(0x10, 8));

    errno = 0;
    EXPECT_LT(real_msr_ops.open(1, false), 0);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
