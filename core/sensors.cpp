// The sensor thread: reads hwmon, procfs, powercap and the RAPL registers and
// publishes temperature, clock and power for the hash-rate line. No failure
// here is logged or fatal; a missing reading is published as -1.
#include "core/sensors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/exit.h"
#include "core/host.h"
#include "core/host_root.h"
#include "core/line_reader.h"

sensor_values sensor_readings;
std::mutex sensor_lock;

namespace {

timespec default_monotonic_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

void default_sleep_us(unsigned microseconds)
{
    // Splits microseconds into seconds and nanoseconds; for example, 2,500,000 µs becomes 2 s and
    // 500,000,000 ns.
    timespec req{time_t(microseconds / 1000000u), long(microseconds % 1000000u) * 1000L};
    // nanosleep writes the time still left back into req, so a sleep cut short by a signal resumes
    // with only the remainder.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

// The defaults are a static table, so sensor_set_hooks(nullptr) can always return to it;
// replacement tables must outlive their use.
const sensor_hooks default_hooks = {default_monotonic_now, default_sleep_us, sensor_read_msr_device};
std::atomic<const sensor_hooks *> current_hooks{&default_hooks};

constexpr unsigned sample_window_us = 20000;   // energy counters are read 20 ms apart
constexpr unsigned cycle_pause_us = 2000000;   // between two published samples
constexpr unsigned exit_poll_us = 100000;      // how soon the thread notices `exiting`

struct file_closer {
    // Closes the file when the owning file_ptr goes out of scope, on every return path.
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

file_ptr open_host_file(const std::string &abs_path)
{
    // Paths go through host_path before opening; "re" opens read-only with close-on-exec.
    return file_ptr(fopen(host_path(abs_path.c_str()).c_str(), "re"));
}

// First line of a small sysfs text file, without its newline; nullopt when
// the file cannot be opened or is empty.
std::optional<std::string> read_first_line(const std::string &abs_path)
{
    file_ptr f = open_host_file(abs_path);
    if (!f)
        return std::nullopt;
    char *line = nullptr;
    size_t cap = 0;
    // getline allocates the buffer, which must be freed whether or not a line was read.
    ssize_t n = getline(&line, &cap, f.get());
    std::optional<std::string> result;
    if (n > 0) {
        std::string text(line, size_t(n));
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        result = std::move(text);
    }
    free(line);
    return result;
}

std::optional<uint64_t> read_u64_file(const std::string &abs_path)
{
    file_ptr f = open_host_file(abs_path);
    unsigned long long value = 0;
    if (!f || fscanf(f.get(), "%llu", &value) != 1)
        return std::nullopt;
    return uint64_t(value);
}

// Entry names of a host directory in a stable order (hwmon2 before hwmon10);
// nullopt when the directory cannot be opened. The directory is closed before
// this returns.
std::optional<std::vector<std::string>> list_host_dir(const char *abs_path)
{
    // The list includes "." and ".."; callers filter entries by prefix or leading dot.
    DIR *dir = opendir(host_path(abs_path).c_str());
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
    return names;
}

double seconds_between(const timespec &a, const timespec &b)
{
    // A negative nanosecond difference is carried by the seconds; for example, 1.9 s to 2.1 s
    // gives 1 + (-0.8) = 0.2 s.
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Energy used between two readings of a counter that wraps after `max`
// (the range file beside it). Without a range a decrease cannot be trusted.
std::optional<uint64_t> counter_delta(uint64_t first, uint64_t second, std::optional<uint64_t> max)
{
    if (second >= first)
        return second - first;
    if (!max || *max == 0 || first > *max)
        return std::nullopt;
    // A wrapped reading with range 100, first 90 and second 10 counts (100 - 90) + 10 = 20.
    return (*max - first) + second;
}

} // namespace

void sensor_set_hooks(const sensor_hooks *hooks) { current_hooks.store(hooks ? hooks : &default_hooks); }

bool sensor_read_msr_device(int cpu, uint32_t reg, uint64_t *value)
{
    char dev[64];
    snprintf(dev, sizeof dev, "/dev/cpu/%d/msr", cpu);
    int fd = open(host_path(dev).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t v = 0;
    // The register number is the file offset, and anything short of a full 8-byte read counts as
    // failure.
    ssize_t n = pread(fd, &v, sizeof v, off_t(reg));
    close(fd);
    if (n != ssize_t(sizeof v))
        return false;
    *value = v;
    return true;
}

double read_cpu_temperature()
{
    // The first chip in sorted order whose name matches and whose temp1_input parses wins; a match
    // without a readable temperature moves on to the next chip.
    auto names = list_host_dir("/sys/class/hwmon");
    if (!names)
        return -1;
    for (const std::string &name : *names) {
        if (name.compare(0, 5, "hwmon") != 0)
            continue;
        std::string dir = "/sys/class/hwmon/" + name;
        auto chip = read_first_line(dir + "/name");
        if (!chip || (chip->find("coretemp") == std::string::npos && chip->find("k10temp") == std::string::npos &&
                      chip->find("acpitz") == std::string::npos))
            continue;
        file_ptr f = open_host_file(dir + "/temp1_input");
        int millidegrees = 0;
        if (f && fscanf(f.get(), "%d", &millidegrees) == 1)
            return millidegrees / 1000.0;
    }
    return -1;
}

double read_cpu_mhz()
{
    line_reader cpuinfo(host_path("/proc/cpuinfo").c_str());
    if (!cpuinfo.is_open())
        return -1;
    std::string_view line;
    while (cpuinfo.next(line)) {
        double value;
        // getline's buffer is NUL-terminated behind the view
        if (sscanf(line.data(), "cpu MHz\t: %lf", &value) == 1)
            return value;
    }
    return -1;
}

double powercap_power()
{
    const sensor_hooks *hooks = current_hooks.load();
    auto names = list_host_dir("/sys/class/powercap");
    if (!names)
        return -1;
    for (const std::string &name : *names) {
        if (name.empty() || name[0] == '.')
            continue;
        std::string dir = "/sys/class/powercap/" + name;
        auto zone = read_first_line(dir + "/name");
        if (!zone || zone->empty())
            continue;
        const char *z = zone->c_str();
        // Zone names match case-insensitively on any of three substrings.
        if (!find_nocase(z, "package") && !find_nocase(z, "pkg") && !find_nocase(z, "cpu"))
            continue;
        auto first = read_u64_file(dir + "/energy_uj");
        if (!first)
            continue;
        timespec t0 = hooks->monotonic_now();
        hooks->sleep_us(sample_window_us);
        auto second = read_u64_file(dir + "/energy_uj");
        timespec t1 = hooks->monotonic_now();
        if (!second)
            continue;
        std::optional<uint64_t> max;
        if (*second < *first)
            max = read_u64_file(dir + "/max_energy_range_uj");
        auto energy = counter_delta(*first, *second, max);
        if (!energy)
            continue;
        double interval = seconds_between(t0, t1);
        if (!(interval > 0))
            return -1;
        return double(*energy) / 1e6 / interval;
    }
    return -1;
}

double rapl_power()
{
    const sensor_hooks *hooks = current_hooks.load();
    uint64_t unit_bits = 0;
    if (!hooks->read_msr(0, 0x606, &unit_bits))
        return -1;
    // Bits 8 to 12 of the first register give the unit as 1/2^field; for example, a field of 16
    // gives 1/65536 per tick.
    double unit = 1.0 / double(uint64_t(1) << ((unit_bits >> 8) & 0x1F));
    uint32_t reg = 0x611;
    uint64_t first = 0;
    if (!hooks->read_msr(0, reg, &first)) {
        // When the first energy register cannot be read, the second register number is tried, and
        // whichever answers is read again after the window.
        reg = 0xC001029B;
        if (!hooks->read_msr(0, reg, &first))
            return -1;
    }
    timespec t0 = hooks->monotonic_now();
    hooks->sleep_us(sample_window_us);
    uint64_t second = 0;
    if (!hooks->read_msr(0, reg, &second))
        return -1;
    timespec t1 = hooks->monotonic_now();
    double interval = seconds_between(t0, t1);
    if (!(interval > 0))
        return -1;
    // Only the low 32 bits are compared, so a wrap subtracts correctly; for example, 0xFFFFFFF0
    // then 0x10 gives 0x20 = 32 ticks.
    uint32_t ticks = uint32_t(second) - uint32_t(first); // 32-bit counter, wraps
    return unit * double(ticks) / interval;
}

double hwmon_power()
{
    auto names = list_host_dir("/sys/class/hwmon");
    if (!names)
        return -1;
    for (const std::string &name : *names) {
        if (name.empty() || name[0] == '.')
            continue;
        std::string dir = "/sys/class/hwmon/" + name;
        auto chip = read_first_line(dir + "/name");
        if (!chip || (chip->find("k10temp") == std::string::npos && chip->find("zenpower") == std::string::npos))
            continue;
        auto microwatts = read_u64_file(dir + "/power1_input");
        // power1_input is in microwatts; for example, 35,000,000 becomes 35.0 W.
        if (microwatts)
            return double(*microwatts) / 1e6;
    }
    return -1;
}

double stat_load_power(sensor_load_state &load)
{
    auto line = read_first_line("/proc/stat");
    if (!line)
        return -1;
    long f[8] = {};
    // Fields that are not parsed stay 0; at least four (user through idle) are required.
    int n = sscanf(line->c_str(), "cpu  %ld %ld %ld %ld %ld %ld %ld %ld", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                   &f[6], &f[7]);
    if (n < 4)
        return -1;
    // user nice system idle iowait irq softirq steal
    int64_t busy = 0, total = 0;
    // busy is user+nice+system+irq+softirq+steal, and total adds idle and iowait; any overflow
    // gives -1.
    if (__builtin_add_overflow(int64_t(f[0]), int64_t(f[1]), &busy) || __builtin_add_overflow(busy, f[2], &busy) ||
        __builtin_add_overflow(busy, f[5], &busy) || __builtin_add_overflow(busy, f[6], &busy) ||
        __builtin_add_overflow(busy, f[7], &busy) || __builtin_add_overflow(busy, f[3], &total) ||
        __builtin_add_overflow(total, f[4], &total))
        return -1;

    double percent;
    // With an earlier total, the load is taken from the change since then; otherwise it is the
    // ratio since boot.
    if (load.sensor_prev_total != 0 && total > load.sensor_prev_total) {
        percent = double(busy - load.sensor_prev_busy) * 100.0 / double(total - load.sensor_prev_total);
        percent = std::clamp(percent, 0.0, 100.0);
    } else {
        percent = total > 0 ? double(busy) * 100.0 / double(total) : 0.0;
    }
    load.sensor_prev_total = total;
    load.sensor_prev_busy = busy;
    // The load is scaled onto 65 W; for example, busy rising by 300 of 400 ticks is 75% and gives
    // 48.75 W.
    return percent * 65.0 / 100.0;
}

double read_package_power(sensor_load_state &load)
{
    double watts = powercap_power();
    // The negated test also treats NaN as no reading. Each later source is tried only when the
    // earlier ones fail, so load state advances only on calls that reach the /proc/stat estimate.
    if (!(watts > 0))
        watts = rapl_power();
    if (!(watts > 0))
        watts = hwmon_power();
    if (!(watts > 0))
        watts = stat_load_power(load);
    return watts > 0 ? watts : -1;
}

sensor_values sensor_sample(sensor_load_state &load)
{
    sensor_values v;
    v.sensor_temp_c = read_cpu_temperature();
    v.sensor_mhz = read_cpu_mhz();
    v.sensor_power_w = read_package_power(load);
    return v;
}

void sensor_cycle(sensor_load_state &load)
{
    // Sampling, with its 20 ms windows, happens before the lock is taken, so readers wait only for
    // the copy.
    sensor_values v = sensor_sample(load);
    std::lock_guard<std::mutex> hold(sensor_lock);
    sensor_readings = v;
}

void *sensor_thread(void *)
{
    sensor_load_state load{};
    while (!exiting.load()) {
        sensor_cycle(load);
        // The pause is cut into slices so that shutdown is not held up.
        for (unsigned waited = 0; waited < cycle_pause_us && !exiting.load(); waited += exit_poll_us)
            current_hooks.load()->sleep_us(exit_poll_us);
    }
    return nullptr;
}
