// Per-thread hash rates and the periodic "Rolling hashrate" line.
#include "core/rolling_report.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sys/time.h>
#include <syslog.h>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/sensors.h"
#include "mining/work.h"

namespace {

// Current wall time in seconds since the epoch, with the microseconds as a fraction; for example,
// 12 s and 500000 µs give 12.5.
double default_wall_seconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

// An atomic function pointer, so rolling_set_clock can swap the clock while a report runs; each
// report reads it once.
std::atomic<double (*)()> wall_clock{default_wall_seconds};

// The work I/O thread and both Stratum threads call in; one update at a time.
std::mutex rolling_lock;
double rolling_last_time;                   // 0: the clock has not started
std::vector<uint64_t> rolling_prev_hashes;  // grows to the thread count
// Counts rate updates since the last logged line; it decides whether the update logs.
int rolling_report_calls;

constexpr double update_interval = 5.0;

void reading_text(char *out, size_t size, const char *format, double value)
{
    if (value > 0)
        snprintf(out, size, format, value);
    else
        snprintf(out, size, "???");
}

} // namespace

void rolling_set_clock(double (*wall_seconds)()) { wall_clock.store(wall_seconds ? wall_seconds : default_wall_seconds); }

void rolling_report_reset()
{
    std::lock_guard<std::mutex> hold(rolling_lock);
    rolling_last_time = 0;
    rolling_prev_hashes.clear();
    rolling_report_calls = 0;
}

void print_rolling_hashrate(int threads)
{
    std::lock_guard<std::mutex> hold(rolling_lock);
    double now = wall_clock.load()();
    // The first call only starts the clock: elapsed is 0 and it returns, so the first rates come
    // from a call at least 5 s later.
    if (rolling_last_time == 0)
        rolling_last_time = now;
    double elapsed = now - rolling_last_time;
    if (elapsed < update_interval)
        return;

    // A negative count or no stats array means no thread is read and the total stays 0.
    if (threads < 0 || !thread_stats_array)
        threads = 0;
    // Grows and never shrinks; a newly counted thread starts from 0, so its first rate covers all
    // its hashes so far.
    if (rolling_prev_hashes.size() < size_t(threads))
        rolling_prev_hashes.resize(size_t(threads), 0);

    double total = 0;
    for (int i = 0; i < threads; i++) {
        uint64_t h = thread_stats_array[i].hashes.load(std::memory_order_relaxed);
        // Rate over the real elapsed time, not the nominal 5 s; for example, 60,000 new hashes
        // over 6.0 s give 10,000 H/s.
        double rate = double(h - rolling_prev_hashes[size_t(i)]) / elapsed;
        thread_stats_array[i].rate.exchange(rate);
        rolling_prev_hashes[size_t(i)] = h;
        total += rate;
    }
    rolling_last_time = now;

    // Without opt_hoo, calls 0, 1 and 2 return and the fourth update logs (3 < 3 fails), so a line
    // appears about every 20 s; with opt_hoo every update logs.
    if (rolling_report_calls++ < 3 && !opt_hoo)
        return;

    sensor_values s;
    {
        // The readings are copied under sensor_lock so the formatting below does not hold that
        // lock.
        std::lock_guard<std::mutex> sensors(sensor_lock);
        s = sensor_readings;
    }
    char mhz[64], temp[64], power[64];
    reading_text(mhz, sizeof mhz, "%.1f MHz", s.sensor_mhz);
    reading_text(temp, sizeof temp, "%.1f\u00b0C", s.sensor_temp_c);
    reading_text(power, sizeof power, "%.2f W", s.sensor_power_w);

    if (total < 1000) {
        log_message(LOG_INFO, "\x1b[01;36mRolling hashrate: %.2f H/s | CPU: %s | Temp: %s | Power: %s", total, mhz,
                    temp, power);
    } else {
        double scaled;
        char unit;
        // Scales by powers of 1000; for example, a total of 2,500,000 H/s prints as 2.50 MH/s.
        if (total < 1e6) {
            scaled = total / 1e3;
            unit = 'K';
        } else if (total < 1e9) {
            scaled = total / 1e6;
            unit = 'M';
        } else if (total < 1e12) {
            scaled = total / 1e9;
            unit = 'G';
        } else {
            scaled = total / 1e12;
            unit = 'T';
        }
        log_message(LOG_INFO, "\x1b[01;36mRolling hashrate: %.2f %cH/s | CPU: %s | Temp: %s | Power: %s", scaled, unit,
                    mhz, temp, power);
    }
    // Restarts the count of skipped updates after each logged line.
    rolling_report_calls = 0;
}
