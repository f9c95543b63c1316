// The real processor, NUMA library, huge-page mapping and affinity calls
// behind host_ops, and the switch that lets tests put fakes in their place.
#include "core/host.h"

#include "core/host_root.h"

#include <cerrno>
#include <cpuid.h>
#include <cstdlib>
#include <dirent.h>
#include <numa.h>
#include <numaif.h>
#include <sched.h>
#include <sys/mman.h>

#ifndef MAP_HUGE_2MB
#define MAP_HUGE_2MB (21 << MAP_HUGE_SHIFT)
#endif

namespace {

bool real_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    // __get_cpuid_count refuses leaves above the processor's highest one,
    // whose registers would otherwise repeat another leaf's values.
    unsigned a = 0, b = 0, c = 0, d = 0;
    bool ok = __get_cpuid_count(leaf, subleaf, &a, &b, &c, &d) != 0;
    regs[0] = ok ? a : 0;
    regs[1] = ok ? b : 0;
    regs[2] = ok ? c : 0;
    regs[3] = ok ? d : 0;
    return ok;
}

int real_numa_available() { return numa_available(); }

int real_numa_max_node() { return numa_max_node(); }

int real_numa_first_cpu(int node)
{
    struct bitmask *cpus = numa_allocate_cpumask();
    if (!cpus)
        return -1;
    int first = -1;
    if (numa_node_to_cpus(node, cpus) == 0) {
        for (unsigned i = 0; i < cpus->size; i++) {
            if (numa_bitmask_isbitset(cpus, i)) {
                first = int(i);
                break;
            }
        }
    }
    numa_free_cpumask(cpus);
    return first;
}

void *real_map_huge_2mb(std::size_t bytes)
{
    // The page size is named, not left to the kernel's default huge page,
    // which may be 1 GiB on some hosts.
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_HUGE_2MB, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// sched_setaffinity binds one thread; every thread that exists now is bound,
// and threads started later inherit the binding from their creator.
int real_set_process_affinity(const cpu_set_t *set, std::size_t set_size)
{
    int result = sched_setaffinity(0, set_size, set);
    DIR *tasks = opendir(host_path("/proc/self/task").c_str());
    if (!tasks)
        return result;
    while (struct dirent *entry = readdir(tasks)) {
        char *end = nullptr;
        long tid = strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && tid > 0 && sched_setaffinity(pid_t(tid), set_size, set) != 0)
            result = -1;
    }
    closedir(tasks);
    return result;
}

int real_current_cpu() { return sched_getcpu(); }

int real_numa_node_of_cpu(int cpu) { return numa_node_of_cpu(cpu); }

std::vector<int> real_numa_node_cpus(int node)
{
    std::vector<int> cpus;
    struct bitmask *mask = numa_allocate_cpumask();
    if (!mask)
        return cpus;
    if (numa_node_to_cpus(node, mask) == 0)
        for (unsigned cpu = 0; cpu < mask->size; cpu++)
            if (numa_bitmask_isbitset(mask, cpu))
                cpus.push_back(int(cpu));
    numa_free_cpumask(mask);
    return cpus;
}

void *real_numa_alloc_on_node(std::size_t bytes, int node) { return numa_alloc_onnode(bytes, node); }

void real_numa_free(void *area, std::size_t bytes) { numa_free(area, bytes); }

int real_numa_bind(void *area, std::size_t bytes, int node)
{
    if (node < 0 || node >= int(8 * sizeof(unsigned long))) {
        errno = EINVAL;
        return -1;
    }
    unsigned long nodemask = 1UL << node;
    return int(mbind(area, bytes, MPOL_BIND, &nodemask, sizeof(nodemask) * 8, 0));
}

std::vector<int> real_allowed_cpus()
{
    // A fixed cpu_set_t holds 1024 CPUs; larger hosts need a larger set, and
    // the kernel says so with EINVAL.
    std::vector<int> cpus;
    for (int count = CPU_SETSIZE; count <= (1 << 20); count *= 2) {
        cpu_set_t *set = CPU_ALLOC(count);
        if (!set)
            return cpus;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            for (int cpu = 0; cpu < count; cpu++)
                if (CPU_ISSET_S(cpu, size, set))
                    cpus.push_back(cpu);
            CPU_FREE(set);
            return cpus;
        }
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL)
            return cpus;
    }
    return cpus;
}

std::atomic<const host_ops *> current_ops{&real_host_ops};

} // namespace

const host_ops real_host_ops = {
    real_cpuid, real_numa_available, real_numa_max_node, real_numa_first_cpu,
    real_map_huge_2mb, real_set_process_affinity, real_current_cpu, real_numa_node_of_cpu,
    real_numa_node_cpus, real_numa_alloc_on_node, real_numa_free, real_numa_bind,
    real_allowed_cpus,
};

void host_set_ops(const host_ops *ops) { current_ops.store(ops ? ops : &real_host_ops); }

const host_ops &host_get_ops() { return *current_ops.load(); }
