// Host sensors for the hash-rate line: CPU temperature, CPU clock and package
// power, sampled by one background thread every two seconds and published
// together under one lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

// The three published readings; 0 or below means "no reading".
struct sensor_values {
    double sensor_temp_c;  // degrees Celsius, -1 when no sensor could be read
    double sensor_mhz;     // first processor's clock in MHz, -1 when none
    double sensor_power_w; // package power in watts, -1 when no source gave a value
};

extern sensor_values sensor_readings; // guarded by sensor_lock
extern std::mutex sensor_lock;

// Thread start routine: samples, publishes, waits 2 s, until `exiting` is
// raised; returns nullptr. The argument is not used.
void *sensor_thread(void *slot);

// --- the steps of one cycle, exposed so tests can drive them ----------------

// Sums of /proc/stat counters kept between load estimates; zero at start.
struct sensor_load_state {
    int64_t sensor_prev_total;
    int64_t sensor_prev_busy;
};

// One full sample (temperature, clock, power) without publishing it.
sensor_values sensor_sample(sensor_load_state &load);

// One cycle without the wait: sample, then store all three under sensor_lock.
void sensor_cycle(sensor_load_state &load);

double read_cpu_temperature();                     // hwmon, -1 when none
double read_cpu_mhz();                             // /proc/cpuinfo, -1 when none
double read_package_power(sensor_load_state &load); // all sources in turn, -1 when none

// The four power sources; each returns a value above 0 or, on any failure,
// 0 or below so that the next source is tried.
double powercap_power();
double rapl_power();
double hwmon_power();
double stat_load_power(sensor_load_state &load);

// What the sampler uses for time, short sleeps and MSR reads. The defaults are
// CLOCK_MONOTONIC, nanosleep and an 8-byte read of the host's
// /dev/cpu/N/msr at the register's offset. Tests replace them to make the
// sampling window exact and to let counters move while the sampler "sleeps".
struct sensor_hooks {
    timespec (*monotonic_now)();
    void (*sleep_us)(unsigned microseconds);
    bool (*read_msr)(int cpu, uint32_t reg, uint64_t *value);
};
void sensor_set_hooks(const sensor_hooks *hooks); // nullptr restores the defaults

// The default MSR read (through the host-path prefix), for hooks that wrap it.
bool sensor_read_msr_device(int cpu, uint32_t reg, uint64_t *value);
