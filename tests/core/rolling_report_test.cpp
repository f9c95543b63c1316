// The rolling hash-rate report: the 5-second gate, per-thread rates, the
// one-in-four line outside HooHash mode, rate tiers and the sensor texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/rolling_report.h"
#include "core/sensors.h"
#include "mining/work.h"

namespace {

// Installed as the report's clock by rolling_set_clock; tests move fake_time by hand, so the
// 5-second gate opens exactly when they choose.
double fake_time;
double fake_clock() { return fake_time; }

// Every read moves this clock on by one second, so calls made from several
// threads still see one strictly ordered sequence of times.
std::atomic<double> ticking_time;
// fetch_add returns the value before the step, hence the + 1.0: starting from 1000 the reads run
// 1001, 1002 and so on.
double ticking_clock() { return ticking_time.fetch_add(1.0) + 1.0; }

// Every logged line in arrival order; SetUp empties it so each test counts only its own output.
std::vector<std::string> lines;
void capture_line(const char *text, std::size_t length) { lines.emplace_back(text, length); }
void capture_syslog(int, const char *text) { lines.emplace_back(text); }
// Console and system-log paths fill the same vector, so line counts do not depend on which path
// the logger takes.
const log_sink capture = {capture_line, capture_syslog};

struct RollingReportTest : ::testing::Test {
    void SetUp() override
    {
        lines.clear();
        log_set_sink(&capture);
        rolling_set_clock(fake_clock);
        rolling_report_reset();
        fake_time = 1000.0;
        opt_hoo = true;
        use_threads(4);
        set_sensors(-1, -1, -1);
    }
    // Passing nullptr hands the log and the clock back to their defaults.
    void TearDown() override
    {
        log_set_sink(nullptr);
        rolling_set_clock(nullptr);
        rolling_report_reset();
        opt_hoo = false;
        free(thread_stats_array);
        thread_stats_array = nullptr;
    }

    // Rates start at -7 so a test can tell a rate the report never wrote from a written 0.
    void use_threads(int n)
    {
        free(thread_stats_array);
        ASSERT_TRUE(alloc_thread_stats(n));
        for (int i = 0; i < n; i++)
            thread_stats_array[i].rate = -7; // "never written"
    }
    static void set_sensors(double temp, double mhz, double power)
    {
        std::lock_guard<std::mutex> hold(sensor_lock);
        sensor_readings = {temp, mhz, power};
    }
    // The report's own text, without the time stamp and the level colours.
    static std::string last_report()
    {
        if (lines.empty())
            return "";
        const std::string &line = lines.back();
        size_t start = line.find("Rolling hashrate: ");
        size_t end = line.find("\x1b[0m", start);
        // Without the marker the whole line is returned, so a mismatch shows it; without the
        // colour reset, end is npos and substr runs to the end of the line.
        return start == std::string::npos ? line : line.substr(start, end - start);
    }
};

TEST_F(RollingReportTest, FirstCallStartsTheClockAndTheGateHoldsFiveSeconds)
{
    thread_stats_array[0].hashes = 500;
    print_rolling_hashrate(4);
    fake_time += 4.999;
    print_rolling_hashrate(4);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(thread_stats_array[0].rate.load(), -7.0);

    fake_time = 1005.0; // exactly 5 s after the first call
    // Thread 0 has 500 hashes over the 5 s since the first call, giving 100 H/s; threads with no
    // hashes get 0.
    print_rolling_hashrate(4);
    EXPECT_EQ(thread_stats_array[0].rate.load(), 100.0); // counted since the miners started
    EXPECT_EQ(thread_stats_array[1].rate.load(), 0.0);
    ASSERT_EQ(lines.size(), 1u);

    // Clock set back: nothing until it passes the last update by 5 s again.
    thread_stats_array[0].hashes = 1500;
    // 900 is before the last update at 1005, and 1004 and 1009.9 are still under 5 s past it, so
    // none of these calls updates or prints.
    for (double t : {900.0, 1004.0, 1009.9}) {
        fake_time = t;
        print_rolling_hashrate(4);
    }
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(thread_stats_array[0].rate.load(), 100.0);
    fake_time = 1010.0;
    print_rolling_hashrate(4);
    // (1500 - 500) / 5 = 200: each rate is the count difference since the previous update.
    EXPECT_EQ(thread_stats_array[0].rate.load(), 200.0);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(RollingReportTest, PerThreadRatesAndIdleTotal)
{
    print_rolling_hashrate(4);
    uint64_t counts[4] = {0, 10, 1000, UINT64_C(1) << 40};
    for (int i = 0; i < 4; i++)
        thread_stats_array[i].hashes = counts[i];
    fake_time += 10;
    print_rolling_hashrate(4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(thread_stats_array[i].rate.load(), double(counts[i]) / 10) << "thread " << i;

    fake_time += 10; // no hashes since: every rate 0 and the total has no letter
    print_rolling_hashrate(4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(thread_stats_array[i].rate.load(), 0.0) << "thread " << i;
    EXPECT_EQ(last_report(), "Rolling hashrate: 0.00 H/s | CPU: ??? | Temp: ??? | Power: ???");
}

TEST_F(RollingReportTest, RateTiers)
{
    struct { uint64_t hashes_in_100s; const char *text; } cases[] = {
        {99999, "999.99 H/s"},
        {100000, "1.00 KH/s"},
        {12345600, "123.46 KH/s"},
        {UINT64_C(99999999999), "1000.00 MH/s"}, // the tier is chosen before rounding
        {UINT64_C(500000000), "5.00 MH/s"},
        {UINT64_C(250000000000), "2.50 GH/s"},
        {UINT64_C(99999000000000), "999.99 GH/s"},
        {UINT64_C(100000000000000), "1.00 TH/s"},
        {UINT64_C(123400000000000000), "1234.00 TH/s"},
    };
    use_threads(1);
    print_rolling_hashrate(1);
    uint64_t total = 0;
    // total is cumulative, so each 100 s window adds exactly hashes_in_100s and the rate is that /
    // 100: 99999 gives 999.99 H/s and 100000 the first KH/s value; 99999999999 / 100 is just under
    // 1e9, so it stays in MH/s and rounds to 1000.00.
    for (auto &c : cases) {
        total += c.hashes_in_100s;
        thread_stats_array[0].hashes = total;
        fake_time += 100;
        print_rolling_hashrate(1);
        EXPECT_EQ(last_report(), std::string("Rolling hashrate: ") + c.text + " | CPU: ??? | Temp: ??? | Power: ???")
            << c.hashes_in_100s;
    }
}

TEST_F(RollingReportTest, OneLineInFourOutsideHooHash)
{
    opt_hoo = false;
    print_rolling_hashrate(4);
    std::vector<size_t> printed_after;
    // Rates are written at every 5 s update, but with opt_hoo off a line prints only on the fourth
    // and eighth.
    for (int update = 1; update <= 8; update++) {
        fake_time += 5;
        print_rolling_hashrate(4);
        printed_after.push_back(lines.size());
        EXPECT_EQ(thread_stats_array[0].rate.load(), 0.0) << "rates are updated on every update";
    }
    EXPECT_EQ(printed_after, (std::vector<size_t>{0, 0, 0, 1, 1, 1, 1, 2}));
}

TEST_F(RollingReportTest, SensorTextsEachOnTheirOwn)
{
    struct { double temp, mhz, power; const char *text; } cases[] = {
        {61.3, 3600.04, 88.456, "CPU: 3600.0 MHz | Temp: 61.3\u00b0C | Power: 88.46 W"},
        {-1, 3600.0, 88.0, "CPU: 3600.0 MHz | Temp: ??? | Power: 88.00 W"},
        {45.0, 0.0, 12.5, "CPU: ??? | Temp: 45.0\u00b0C | Power: 12.50 W"},
        {45.0, 2000.0, -1, "CPU: 2000.0 MHz | Temp: 45.0\u00b0C | Power: ???"},
        {0.0, -1, 0.0, "CPU: ??? | Temp: ??? | Power: ???"},
    };
    print_rolling_hashrate(4);
    for (auto &c : cases) {
        set_sensors(c.temp, c.mhz, c.power);
        fake_time += 5;
        print_rolling_hashrate(4);
        EXPECT_EQ(last_report(), std::string("Rolling hashrate: 0.00 H/s | ") + c.text);
    }
}

TEST_F(RollingReportTest, TableFollowsTheThreadCount)
{
    const int n = 1500; // beyond any fixed table of 1,024
    use_threads(n);
    print_rolling_hashrate(n);
    for (int i = 0; i < n; i++)
        thread_stats_array[i].hashes = uint64_t(i) * 5;
    fake_time += 5;
    print_rolling_hashrate(n);
    EXPECT_EQ(thread_stats_array[1023].rate.load(), 1023.0);
    EXPECT_EQ(thread_stats_array[1499].rate.load(), 1499.0);
    fake_time += 5;
    print_rolling_hashrate(n);
    EXPECT_EQ(thread_stats_array[1499].rate.load(), 0.0) << "previous count kept for every thread";
}

TEST_F(RollingReportTest, ConcurrentCallersShareOneUpdateSequence)
{
    // Three threads of 200 calls share the ticking clock, reading 1001 to 1600 between them.
    ticking_time = 1000.0;
    rolling_set_clock(ticking_clock);
    thread_stats_array[2].hashes = 600;
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; t++)
        callers.emplace_back([] {
            for (int k = 0; k < 200; k++)
                print_rolling_hashrate(4);
        });
    for (auto &c : callers)
        c.join();
    // Calls see 1001 .. 1600; updates at 1006, 1011, .. 1596, each printed.
    EXPECT_EQ(lines.size(), 119u);
    // Thread 2's 600 hashes fall in the first update only (120 H/s); nothing new arrives after it,
    // so the rate ends at 0.
    EXPECT_EQ(thread_stats_array[2].rate.load(), 0.0);
}

} // namespace
