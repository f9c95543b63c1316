// Sensor readings from a fake host tree: hwmon names, the clock line, the
// powercap package domain and its wrap, the RAPL registers, hwmon power, the
// /proc/stat estimate, and a sensor thread that starts, survives a bare host
// and stops in bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>

#include "core/host_root.h"
#include "core/sensors.h"
#include "mining/work.h"

namespace fs = std::filesystem;

namespace {

// Exact time for the sampler: the clock moves only when it sleeps, and a test
// may change the host while it does.
timespec fake_now;
// Called from fake_sleep after the clock has moved, so a test can change files or registers
// between the two readings of a sampling window.
std::function<void()> during_sleep;
// Register values by number, handed out by fake_read_msr for CPU 0 only.
std::map<uint32_t, uint64_t> fake_msr;
// When false, fake_read_msr fails every read, as on a host without the register driver.
bool msr_present;
// Atomic because the sensor thread increments it while the test thread reads it.
std::atomic<int> sleeps;

timespec fake_monotonic() { return fake_now; }
// Moves fake_now on by exactly us microseconds, carrying whole seconds out of tv_nsec so it stays
// below one billion, then runs the test's mid-sleep hook.
void fake_sleep(unsigned us)
{
    sleeps++;
    fake_now.tv_nsec += long(us) * 1000;
    fake_now.tv_sec += fake_now.tv_nsec / 1000000000;
    fake_now.tv_nsec %= 1000000000;
    if (during_sleep)
        during_sleep();
}
// Fails for any CPU other than 0, for a register missing from fake_msr, or when msr_present is
// off; otherwise writes the stored value.
bool fake_read_msr(int cpu, uint32_t reg, uint64_t *value)
{
    if (!msr_present || cpu != 0 || !fake_msr.count(reg))
        return false;
    *value = fake_msr[reg];
    return true;
}
const sensor_hooks fake_hooks = {fake_monotonic, fake_sleep, fake_read_msr};

// The thread test needs real (short) pauses so that it does not spin.
void short_real_sleep(unsigned) { sleeps++; std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
// Only the sleep differs from fake_hooks, and since fake_sleep is never called here,
// fake_monotonic stays where SetUp put it.
const sensor_hooks thread_hooks = {fake_monotonic, short_real_sleep, fake_read_msr};

// Each test gets its own temporary directory as host root, so every path the sensors read, under
// /sys, /proc or /dev, lands inside it.
struct SensorTest : ::testing::Test {
    fs::path root;

    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place and creates the directory, so the template must be
        // a writable array.
        char tmpl[] = "/tmp/brindle-sensors-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        set_host_root(root.c_str());
        // The global fakes are reset here because the cases of one test, and the tests themselves,
        // all share them.
        fake_now = {1000, 0};
        during_sleep = nullptr;
        fake_msr.clear();
        msr_present = false;
        sleeps = 0;
        sensor_set_hooks(&fake_hooks);
    }
    void TearDown() override
    {
        // Hooks and host root go back to their defaults before the directory is removed; errors
        // from remove_all are swallowed through ec.
        sensor_set_hooks(nullptr);
        set_host_root(nullptr);
        during_sleep = nullptr;
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Writes `text` at the host path `abs` (which starts with '/').
    void put(const std::string &abs, const std::string &text)
    {
        // Dropping the leading '/' matters: appending an absolute path to root would replace root
        // entirely.
        fs::path p = root / abs.substr(1);
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the next read.
        std::ofstream(p) << text;
    }
    // A directory where a file is expected: it opens but cannot be read.
    void put_unreadable(const std::string &abs) { fs::create_directories(root / abs.substr(1)); }
    void mkdir(const std::string &abs) { fs::create_directories(root / abs.substr(1)); }
};

// --- temperature --------------------------------------------------------------

TEST_F(SensorTest, TemperatureByChipName)
{
    struct hwmon { const char *entry; const char *name; const char *temp; }; // temp nullptr: no file
    // The cases show the rules: a chip is picked by a case-sensitive substring of its name, only
    // entries beginning with hwmon are looked at, a missing or unparsable temp1_input moves on to
    // the next chip, entries go in numeric order (hwmon2 before hwmon10), and values are
    // millidegrees, so 51250 reads as 51.25.
    struct { const char *what; std::vector<hwmon> chips; double expected; } cases[] = {
        {"no sensor directory", {}, -1},
        {"coretemp after another chip", {{"hwmon0", "nvme\n", "30000\n"}, {"hwmon1", "coretemp\n", "45000\n"}}, 45.0},
        {"k10temp", {{"hwmon3", "k10temp\n", "51250\n"}}, 51.25},
        {"acpitz", {{"hwmon0", "acpitz\n", "27800\n"}}, 27.8},
        {"name contains the chip", {{"hwmon0", "xcoretemp-isa\n", "40000\n"}}, 40.0},
        {"names are case-sensitive", {{"hwmon0", "CoreTemp\n", "40000\n"}}, -1},
        {"entry must start with hwmon", {{"thermal0", "coretemp\n", "40000\n"}}, -1},
        {"unreadable input goes on", {{"hwmon0", "k10temp\n", nullptr}, {"hwmon1", "acpitz\n", "38500\n"}}, 38.5},
        {"garbage input goes on", {{"hwmon0", "coretemp\n", "abc\n"}, {"hwmon1", "coretemp\n", "20000"}}, 20.0},
        {"no matching chip", {{"hwmon0", "nvme\n", "30000\n"}, {"hwmon1", "amdgpu\n", "60000\n"}}, -1},
        {"negative value kept", {{"hwmon0", "acpitz\n", "-5000\n"}}, -5.0},
        {"hwmon2 before hwmon10", {{"hwmon10", "coretemp\n", "70000\n"}, {"hwmon2", "coretemp\n", "42000\n"}}, 42.0},
    };
    for (auto &c : cases) {
        // Each case starts from an empty /sys; with no chips even the hwmon directory is left out.
        fs::remove_all(root / "sys");
        if (!c.chips.empty())
            mkdir("/sys/class/hwmon");
        for (auto &chip : c.chips) {
            std::string dir = std::string("/sys/class/hwmon/") + chip.entry;
            put(dir + "/name", chip.name);
            if (chip.temp)
                put(dir + "/temp1_input", chip.temp);
        }
        EXPECT_DOUBLE_EQ(read_cpu_temperature(), c.expected) << c.what;
    }
    fs::remove_all(root / "sys");
    // The only chip matches by name, so the -1 here comes from the failed read and not from the
    // search.
    put_unreadable("/sys/class/hwmon/hwmon0/temp1_input");
    put("/sys/class/hwmon/hwmon0/name", "coretemp\n");
    EXPECT_DOUBLE_EQ(read_cpu_temperature(), -1) << "temp1_input that is a directory";
}

// --- clock --------------------------------------------------------------------

TEST_F(SensorTest, MhzOfTheFirstProcessor)
{
    EXPECT_DOUBLE_EQ(read_cpu_mhz(), -1) << "no /proc/cpuinfo";
    // Only the first cpu MHz line counts, 2400.125 rather than 3100.000, and the very long flags
    // line before it must not split the lines wrongly.
    std::string flags(3000, 'f'); // longer than any line buffer
    put("/proc/cpuinfo", "processor\t: 0\nflags\t\t: " + flags + "\ncpu MHz\t\t: 2400.125\n\nprocessor\t: 1\n"
                         "cpu MHz\t\t: 3100.000\n");
    EXPECT_DOUBLE_EQ(read_cpu_mhz(), 2400.125);
    put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: virtual\n");
    EXPECT_DOUBLE_EQ(read_cpu_mhz(), -1) << "no MHz line";
}

// --- powercap -----------------------------------------------------------------

struct zone { const char *entry; const char *name; const char *first; const char *second; const char *max; };

TEST_F(SensorTest, PowercapPackageDomain)
{
    const std::string wrap_max = "262143328850\n";
    // Power is the microjoule difference over a 20 ms window; names such as package-0, PKG or AMD
    // CPU are accepted, core and dram planes are not. After a wrap the difference runs through
    // max_energy_range_uj: 262143328850 - 262143228850 + 400000 = 500000 uJ, 25 W. A counter that
    // falls with no range file, or a first reading above the range, makes that domain fail and the
    // next one is tried.
    struct { const char *what; std::vector<zone> zones; double expected; } cases[] = {
        // 500,000 uJ over the 20 ms window is 25 W.
        {"package domain", {{"intel-rapl:0", "package-0\n", "1000000\n", "1500000\n", nullptr}}, 25.0},
        {"case ignored", {{"intel-rapl:0", "PKG\n", "0\n", "500000\n", nullptr}}, 25.0},
        {"cpu domain", {{"zone", "AMD CPU\n", "10\n", "250010\n", nullptr}}, 12.5},
        {"memory and core planes only",
         {{"intel-rapl:0:0", "core\n", "0\n", nullptr, nullptr}, {"intel-rapl:0:2", "dram\n", "0\n", nullptr, nullptr}},
         -1},
        {"hidden and nameless entries skipped",
         {{".package", "package-0\n", "0\n", nullptr, nullptr}, {"intel-rapl", "", "0\n", nullptr, nullptr},
          {"intel-rapl:1", "package-1\n", "0\n", "100000\n", nullptr}},
         5.0},
        {"unreadable counter goes to the next domain",
         {{"intel-rapl:0", "package-0\n", nullptr, nullptr, nullptr},
          {"intel-rapl:1", "package-1\n", "0\n", "100000\n", nullptr}},
         5.0},
        {"still counter is 0 W", {{"intel-rapl:0", "package-0\n", "777\n", "777\n", nullptr}}, 0.0},
        {"wrap at the range", {{"intel-rapl:0", "package-0\n", "262143228850\n", "400000\n", "262143328850\n"}}, 25.0},
        {"decrease without a range fails",
         {{"intel-rapl:0", "package-0\n", "900000\n", "400000\n", nullptr}}, -1},
        {"decrease without a range: next domain",
         {{"intel-rapl:0", "package-0\n", "900000\n", "400000\n", nullptr},
          {"intel-rapl:1", "package-1\n", "0\n", "100000\n", nullptr}},
         5.0},
        {"reading above the range fails", {{"intel-rapl:0", "package-0\n", "999\n", "1\n", "500\n"}}, -1},
    };
    for (auto &c : cases) {
        fs::remove_all(root / "sys");
        mkdir("/sys/class/powercap");
        for (auto &z : c.zones) {
            std::string dir = std::string("/sys/class/powercap/") + z.entry;
            put(dir + "/name", z.name);
            if (z.first)
                put(dir + "/energy_uj", z.first);
            if (z.max)
                put(dir + "/max_energy_range_uj", z.max);
        }
        // The domains are sampled one after the other: the n-th window moves
        // the counter of the n-th domain that has a second reading.
        std::vector<const zone *> sampled;
        for (auto &z : c.zones)
            if (z.second)
                sampled.push_back(&z);
        size_t window = 0;
        // Each sleep writes the next sampled domain's second reading; domains without one keep
        // their first value, so their difference is 0 or their read fails.
        during_sleep = [&] {
            if (window < sampled.size()) {
                put(std::string("/sys/class/powercap/") + sampled[window]->entry + "/energy_uj", sampled[window]->second);
                window++;
            }
        };
        EXPECT_DOUBLE_EQ(powercap_power(), c.expected) << c.what;
        // Checks that the sampler slept at least once for every domain given a second reading;
        // extra sleeps leave window unchanged.
        EXPECT_EQ(window, sampled.size()) << c.what;
    }
    fs::remove_all(root / "sys");
    EXPECT_DOUBLE_EQ(powercap_power(), -1) << "no powercap directory";
}

// --- RAPL registers -----------------------------------------------------------

TEST_F(SensorTest, RaplRegisters)
{
    const uint64_t unit_14 = 14u << 8 | 0x3; // energy unit 1/16384 J; other bits ignored
    // 8192 units of 1/16384 J is 0.5 J, 25 W over 20 ms. Only the low 32 bits of the energy
    // register count: from 0xFFFFF000 to 0x1000 is 0x2000 units across the wrap, and the reading
    // with high bits set is also 0x2000 from 0. Without the unit register the result is -1.
    struct { const char *what; std::map<uint32_t, uint64_t> before, after; double expected; } cases[] = {
        // 8192 units of 1/16384 J in 20 ms: 25 W.
        {"intel package", {{0x606, unit_14}, {0x611, 1000}}, {{0x611, 1000 + 8192}}, 25.0},
        {"amd package, unit from 0x606", {{0x606, unit_14}, {0xC001029B, 5}}, {{0xC001029B, 5 + 4096}}, 12.5},
        {"32-bit wrap", {{0x606, unit_14}, {0x611, 0x7FFFFFFF00000000ull | 0xFFFFF000u}}, {{0x611, 0x1000}}, 25.0},
        {"high bits ignored", {{0x606, unit_14}, {0x611, 0}}, {{0x611, 0xABCD000000002000ull}}, 25.0},
        {"no unit register", {{0x611, 0}}, {{0x611, 8192}}, -1},
        {"no energy register", {{0x606, unit_14}}, {}, -1},
        {"still counter", {{0x606, unit_14}, {0x611, 42}}, {}, 0.0},
    };
    msr_present = true;
    for (auto &c : cases) {
        fake_msr = c.before;
        // after replaces or adds registers mid-window; an empty map leaves the counter still,
        // giving 0 W, or -1 when there is no energy register at all.
        during_sleep = [&] {
            for (auto &[reg, value] : c.after)
                fake_msr[reg] = value;
        };
        EXPECT_DOUBLE_EQ(rapl_power(), c.expected) << c.what;
    }
    msr_present = false;
    fake_msr = {{0x606, unit_14}, {0x611, 0}};
    EXPECT_DOUBLE_EQ(rapl_power(), -1) << "no msr driver";
}

TEST_F(SensorTest, MsrDeviceReadsAtTheRegisterOffset)
{
    uint64_t value = 0;
    // The device file is read at the register number as a byte offset, eight bytes per register.
    EXPECT_FALSE(sensor_read_msr_device(0, 0x606, &value)) << "no device";
    // 0x606 + 4 bytes leaves only four bytes at that offset, fewer than the eight a register
    // needs.
    std::string bytes(0x606 + 4, '\0'); // short: only half a register at 0x606
    put("/dev/cpu/0/msr", bytes);
    EXPECT_FALSE(sensor_read_msr_device(0, 0x606, &value)) << "short read";
    bytes.resize(0x611 + 8, '\0');
    const uint8_t reg_611[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    memcpy(&bytes[0x611], reg_611, 8);
    put("/dev/cpu/0/msr", bytes);
    ASSERT_TRUE(sensor_read_msr_device(0, 0x611, &value));
    // The bytes are taken in little-endian order: the byte at the lowest offset becomes the lowest
    // byte of the value.
    EXPECT_EQ(value, 0x8807060504030201ull);
    // Only /dev/cpu/0/msr exists in the test tree.
    EXPECT_FALSE(sensor_read_msr_device(1, 0x611, &value)) << "other CPU absent";
}

// --- hwmon power and the load estimate ----------------------------------------

TEST_F(SensorTest, HwmonPower)
{
    struct hwmon { const char *entry; const char *name; const char *power; };
    // power1_input is in microwatts (45500000 is 45.5 W), and only k10temp and zenpower chips are
    // read; an unreadable file moves on to the next chip, but a readable 0 is returned as it is.
    struct { const char *what; std::vector<hwmon> chips; double expected; } cases[] = {
        {"k10temp", {{"hwmon0", "k10temp\n", "45500000\n"}}, 45.5},
        {"zenpower after an unreadable k10temp", {{"hwmon0", "k10temp\n", nullptr}, {"hwmon1", "zenpower\n", "3000000"}},
         3.0},
        {"coretemp has no power", {{"hwmon0", "coretemp\n", "45000000\n"}}, -1},
        {"zero is handed on", {{"hwmon0", "k10temp\n", "0\n"}, {"hwmon1", "zenpower\n", "3000000"}}, 0.0},
        {"hidden entry skipped", {{".hwmon0", "k10temp\n", "45000000\n"}}, -1},
    };
    for (auto &c : cases) {
        fs::remove_all(root / "sys");
        mkdir("/sys/class/hwmon");
        for (auto &chip : c.chips) {
            std::string dir = std::string("/sys/class/hwmon/") + chip.entry;
            put(dir + "/name", chip.name);
            if (chip.power)
                put(dir + "/power1_input", chip.power);
        }
        EXPECT_DOUBLE_EQ(hwmon_power(), c.expected) << c.what;
    }
}

TEST_F(SensorTest, ProcStatLoadEstimate)
{
    // The state carries the previous totals between calls; value-initialised, it has no previous
    // sample.
    sensor_load_state load{};
    EXPECT_DOUBLE_EQ(stat_load_power(load), -1) << "no /proc/stat";

    // Busy is the total minus idle: the first line has 200 of 1000 ticks busy, 20% of 65 W, 13 W.
    // The next adds 100 ticks, 50 busy: 32.5 W. When the total has not grown the figure is taken
    // since boot, 250 of 1200 ticks, and a busy count that falls is limited to 0; the four-field
    // line, whose total fell, gives 30 of 100, 19.5 W.
    struct { const char *what; const char *line; double expected; } steps[] = {
        // user nice system idle iowait irq softirq steal
        {"first sample: since boot", "cpu  100 0 50 800 0 25 25 0\n", 200 * 0.65 / 1000 * 100},
        {"since the previous sample", "cpu  150 0 50 850 0 25 25 0\n", 50.0 * 0.65},
        {"idle interval", "cpu  150 0 50 950 0 25 25 0\n", 0.0},
        {"total not grown: since boot again", "cpu  150 0 50 950 0 25 25 0\n", 250.0 / 1200 * 65},
        {"busy fell: limited to 0", "cpu  100 0 50 1100 0 25 25 0\n", 0.0},
        {"four fields are enough", "cpu  10 10 10 70\ncpu0 1 2 3 4\n", 30.0 * 0.65},
        {"fewer than four fields", "cpu  10 10 10\n", -1},
        {"not a cpu line", "intr 1 2 3 4\n", -1},
    };
    for (auto &s : steps) {
        put("/proc/stat", s.line);
        // A tolerance is used because fractions such as 250 / 1200 * 65 are not exact in binary.
        EXPECT_NEAR(stat_load_power(load), s.expected, 1e-9) << s.what;
    }
    // A fresh state with an all-zero line gives 0 W rather than -1, so a zero total is not treated
    // as an error.
    load = {};
    put("/proc/stat", "cpu  0 0 0 0\n");
    EXPECT_DOUBLE_EQ(stat_load_power(load), 0.0) << "zero total";
    fs::remove(root / "proc/stat");
    // /proc/stat as a directory opens but cannot be read.
    put_unreadable("/proc/stat");
    EXPECT_DOUBLE_EQ(stat_load_power(load), -1) << "unreadable";
}

// --- the whole cycle ----------------------------------------------------------

TEST_F(SensorTest, SourcesAreTriedInOrder)
{
    // Every source present: powercap wins, and the others are not consulted.
    put("/sys/class/powercap/intel-rapl:0/name", "package-0\n");
    put("/sys/class/powercap/intel-rapl:0/energy_uj", "0\n");
    put("/sys/class/hwmon/hwmon0/name", "k10temp\n");
    put("/sys/class/hwmon/hwmon0/power1_input", "7000000\n");
    put("/sys/class/hwmon/hwmon0/temp1_input", "61000\n");
    put("/proc/stat", "cpu  100 0 0 900 0 0 0 0\n");
    put("/proc/cpuinfo", "cpu MHz\t\t: 3600.5\n");
    msr_present = true;
    fake_msr = {{0x606, 14u << 8}, {0x611, 0}};
    // Each sleep moves both the powercap counter and the energy register, so whichever source is
    // sampled sees movement.
    during_sleep = [&] {
        put("/sys/class/powercap/intel-rapl:0/energy_uj", "200000\n");
        fake_msr[0x611] += 16384; // 1 J
    };
    sensor_load_state load{};
    // The powercap counter goes from 0 to 200000 uJ in the window: 10 W.
    EXPECT_DOUBLE_EQ(read_package_power(load), 10.0) << "powercap";

    // A dram domain is not used, so the registers come next: 16384 units of 1/16384 J is 1 J over
    // 20 ms, 50 W.
    put("/sys/class/powercap/intel-rapl:0/name", "dram\n");
    EXPECT_DOUBLE_EQ(read_package_power(load), 50.0) << "RAPL registers";
    msr_present = false;
    // The hwmon reading 7000000 uW is 7 W.
    EXPECT_DOUBLE_EQ(read_package_power(load), 7.0) << "hwmon power";
    put("/sys/class/hwmon/hwmon0/power1_input", "0\n");
    // Here a hwmon 0 passes on to the load estimate: first sample, 100 busy of 1000 ticks, 10% of
    // 65 W, 6.5 W.
    EXPECT_DOUBLE_EQ(read_package_power(load), 6.5) << "/proc/stat estimate";
    put("/proc/stat", "cpu  100 0 0 1000 0 0 0 0\n");
    // 100 more ticks, all idle, give an estimate of 0 W, and read_package_power turns that into
    // -1.
    EXPECT_DOUBLE_EQ(read_package_power(load), -1) << "idle interval stores -1";

    put("/proc/stat", "cpu  100 0 0 1100 0 0 0 0\n");
    // The interval is idle again, so power stays -1 while temperature (61000 millidegrees from
    // k10temp) and clock are still read and published.
    sensor_cycle(load);
    std::lock_guard<std::mutex> hold(sensor_lock);
    EXPECT_DOUBLE_EQ(sensor_readings.sensor_temp_c, 61.0);
    EXPECT_DOUBLE_EQ(sensor_readings.sensor_mhz, 3600.5);
    EXPECT_DOUBLE_EQ(sensor_readings.sensor_power_w, -1);
}

TEST_F(SensorTest, BareHostPublishesMinusOne)
{
    sensor_load_state load{};
    {
        std::lock_guard<std::mutex> hold(sensor_lock);
        // The readings start at 5 so that the -1 values can only have come from this cycle.
        sensor_readings = {5, 5, 5};
    }
    sensor_cycle(load);
    std::lock_guard<std::mutex> hold(sensor_lock);
    EXPECT_DOUBLE_EQ(sensor_readings.sensor_temp_c, -1);
    EXPECT_DOUBLE_EQ(sensor_readings.sensor_mhz, -1);
    EXPECT_DOUBLE_EQ(sensor_readings.sensor_power_w, -1);
}

// --- the thread ---------------------------------------------------------------

bool wait_for(const std::function<bool()> &ready, std::chrono::milliseconds limit)
{
    // Polls every 2 ms until ready() holds or the limit passes, on the real steady clock, since
    // test time only moves inside fake_sleep.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool join_within(pthread_t thread, int seconds)
{
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline, hence now plus seconds; any
    // non-zero result, a time-out included, counts as not joined.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

TEST_F(SensorTest, ThreadPublishesKeepsGoingAndStops)
{
    // thread_hooks sleep for real, so the thread loop takes about a millisecond per sleep instead
    // of spinning.
    sensor_set_hooks(&thread_hooks);
    {
        std::lock_guard<std::mutex> hold(sensor_lock);
        // Zeroed readings let the first wait see when -1 has been published.
        sensor_readings = {};
    }
    // exiting is cleared before the start and again after the join, so later tests begin with it
    // at 0.
    exiting = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, sensor_thread, nullptr), 0);
    auto temp = [] {
        std::lock_guard<std::mutex> hold(sensor_lock);
        return sensor_readings.sensor_temp_c;
    };

    // A bare host: -1 is published and the thread goes on sampling.
    bool published = wait_for([&] { return temp() == -1; }, std::chrono::seconds(10));
    int before = sleeps;
    // More than 40 further sleeps after -1 was seen show the thread kept sampling on an empty
    // host.
    bool cycling = wait_for([&] { return sleeps > before + 40; }, std::chrono::seconds(10)); // > one 2 s pause
    put("/sys/class/hwmon/hwmon0/name", "coretemp\n");
    put("/sys/class/hwmon/hwmon0/temp1_input", "48000\n");
    // Files added while the thread runs are found on a later cycle: 48000 millidegrees is
    // published as 48.0.
    bool refreshed = wait_for([&] { return temp() == 48.0; }, std::chrono::seconds(10));

    exiting = 1;
    bool joined = join_within(thread, 10);
    exiting = 0;
    if (!joined) { // never leave a thread reading a directory that is about to go
        pthread_cancel(thread);
        pthread_join(thread, nullptr);
    }
    EXPECT_TRUE(published);
    EXPECT_TRUE(cycling);
    EXPECT_TRUE(refreshed);
    EXPECT_TRUE(joined);
}

TEST_F(SensorTest, ThreadRaisedExitingReturnsAtOnce)
{
    // With exiting set before the start, the thread must return before its first sleep, so sleeps
    // stays 0.
    exiting = 1;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, sensor_thread, nullptr), 0);
    bool joined = join_within(thread, 10);
    exiting = 0;
    EXPECT_TRUE(joined);
    EXPECT_EQ(sleeps, 0);
}

} // namespace
