// Binding the whole process to the CPUs named by the cpu-affinity mask.
#include <syslog.h>

#include "core/host.h"
#include "core/log.h"
#include "core/options.h"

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
        if ((mask >> i) & 1u)
            CPU_SET(i, &set);
    }
    (void)host_get_ops().set_process_affinity(&set, sizeof set);
}
