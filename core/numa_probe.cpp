// NUMA nodes with the first CPU of each, and the decision to allocate miner
// memory node by node.
#include <syslog.h>

#include "core/host.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// A negative answer from numa_available means NUMA cannot be used, so both functions below test it
// before asking the host for any node.
bool numa_usable(const host_ops &ops) { return ops.numa_available() >= 0; }

} // namespace

// Without NUMA only CPU 0's model is printed; otherwise the count is numa_max_node plus one. A
// node whose first CPU comes back negative is skipped.
void report_numa_and_cpus()
{
    const host_ops &ops = host_get_ops();
    if (!numa_usable(ops)) {
        print_cpu_model(0);
        return;
    }
    int max_node = ops.numa_max_node();
    log_message(LOG_INFO, "System has %d NUMA node(s)", max_node + 1);
    for (int node = 0; node <= max_node; node++) {
        int cpu = ops.numa_first_cpu(node);
        if (cpu < 0)
            continue;
        log_message(LOG_INFO, "NUMA node %d contains CPU %d", node, cpu);
        print_cpu_model(cpu);
    }
}

// A highest node of 0 means a single node, so only two or more nodes turn the allocation on, and
// never after --numa-never. Otherwise opt_numa is left as it is, so --numa still holds on one
// node.
void apply_numa_decision()
{
    const host_ops &ops = host_get_ops();
    if (!numa_usable(ops) || ops.numa_max_node() <= 0 || opt_numa_never)
        return;
    log_message(LOG_INFO, "Multiple Physical CPUs detected, enabling \x1b[32mNUMA aware alloc");
    opt_numa = true;
}
