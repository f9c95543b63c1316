// The CPUs the process was given at start, and binding the whole process to
// the CPUs named by the cpu-affinity mask.
#include <algorithm>
#include <syslog.h>

#include "core/host.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// Written by main before any other thread starts (and by tests); only read
// afterwards. Empty: not read, or unknown.
std::vector<int> start_cpus;

} // namespace

void read_allowed_cpus()
{
    start_cpus = host_get_ops().allowed_cpus();
    std::sort(start_cpus.begin(), start_cpus.end());
    start_cpus.erase(std::unique(start_cpus.begin(), start_cpus.end()), start_cpus.end());
    start_cpus.erase(std::remove_if(start_cpus.begin(), start_cpus.end(), [](int cpu) { return cpu < 0; }),
                     start_cpus.end());
}

void forget_allowed_cpus() { start_cpus.clear(); }

std::vector<int> allowed_cpus()
{
    if (!start_cpus.empty())
        return start_cpus;
    std::vector<int> all;
    for (int cpu = 0; cpu < std::max(num_processors, 1); cpu++)
        all.push_back(cpu);
    return all;
}

bool cpu_allowed(int cpu)
{
    if (start_cpus.empty())
        return cpu >= 0 && cpu < std::max(num_processors, 1);
    return std::binary_search(start_cpus.begin(), start_cpus.end(), cpu);
}

uint64_t allowed_cpu_mask()
{
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; cpu++)
        if (cpu_allowed(cpu))
            mask |= uint64_t(1) << cpu;
    return mask;
}

void apply_process_affinity()
{
    if (opt_cpu_affinity == -1)
        return;
    if (!opt_quiet)
        log_message(LOG_DEBUG, "Binding process to cpu mask %x", unsigned(uint64_t(opt_cpu_affinity) & 0xffffffffu));
    cpu_set_t set;
    CPU_ZERO(&set);
    const uint64_t mask = uint64_t(opt_cpu_affinity);
    for (int i = 0; i < num_processors && i < 64; i++) {
        if (((mask >> i) & 1u) && cpu_allowed(i))
            CPU_SET(i, &set);
    }
    (void)host_get_ops().set_process_affinity(&set, sizeof set);
}
