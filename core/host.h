// What the program learns about its host before it mines: NUMA nodes and CPU
// models, the physical-core census, the processor's SIMD features, free memory
// and huge pages; and what it changes: the huge-page pool, the process CPU
// affinity, and each miner's scratch area.
//
// Every file path goes through host_path() (core/host_root.h). The processor
// and NUMA queries go through `host_ops`, which tests replace to present other
// processors and topologies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sched.h>
#include <string_view>
#include <vector>

struct thread_stage;

// --- seams ------------------------------------------------------------------

struct host_ops {
    // CPUID of (leaf, subleaf) into regs = {EAX, EBX, ECX, EDX}; false (regs
    // zeroed) when the processor does not have that leaf.
    bool (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
    // Below 0 when the NUMA library cannot be used on this host.
    int (*numa_available)();
    // Highest NUMA node number.
    int (*numa_max_node)();
    // Lowest CPU number of a node, -1 when the node has no CPUs.
    int (*numa_first_cpu)(int node);
    // A private anonymous read-write mapping of `bytes` in 2 MiB huge pages,
    // or nullptr with errno set.
    void *(*map_huge_2mb)(std::size_t bytes);
    // Applies a CPU set to the whole process; result as sched_setaffinity.
    int (*set_process_affinity)(const cpu_set_t *set, std::size_t set_size);
    // The CPU the calling thread runs on, below 0 when unknown.
    int (*current_cpu)();
    // The NUMA node of a CPU, below 0 when unknown.
    int (*numa_node_of_cpu)(int cpu);
    // Every CPU of a node, in increasing order; empty when it has none.
    std::vector<int> (*numa_node_cpus)(int node);
    // `bytes` of page-aligned memory on `node` (not zeroed), or nullptr;
    // released with numa_free and the same size.
    void *(*numa_alloc_on_node)(std::size_t bytes, int node);
    void (*numa_free)(void *area, std::size_t bytes);
    // Binds an existing mapping to `node`; 0, or -1 with errno set.
    int (*numa_bind)(void *area, std::size_t bytes, int node);
    // The CPUs the process may run on now (its affinity, which taskset or a
    // container's cpuset narrows), in any order; empty when unknown.
    std::vector<int> (*allowed_cpus)();
};

// The real processor, libnuma, mmap and sched_setaffinity.
extern const host_ops real_host_ops;

// Replaces the seams (tests only); nullptr restores real_host_ops.
void host_set_ops(const host_ops *ops);
const host_ops &host_get_ops();

// --- CPU and NUMA report ----------------------------------------------------

// Logs "CPU %d Model: %s" for one CPU from /proc/cpuinfo.
void print_cpu_model(int cpu);

// "System has %d NUMA node(s)" and the first CPU of every node with its model;
// without NUMA, the model of CPU 0.
void report_numa_and_cpus();

// Distinct (physical id, core id) pairs and "processor" lines of /proc/cpuinfo.
struct core_census {
    int physical_cores;
    int logical_threads;
};
// False (and glibc's "fopen" error line on standard error) when the file
// cannot be opened.
bool read_core_census(core_census &out);
// "Physical cores: %d" and "Logical threads: %d".
void report_core_census();

// --- SIMD features ----------------------------------------------------------

struct simd_features {
    bool sse, sse2, sse3, ssse3, sse41, sse42;
    bool avx, avx2, avx512f, avx512dq, avx512vl;
};
simd_features read_simd_features();
// "SIMD Capabilities:" and the two lines of YES/NO.
void report_simd_features();
// The two bits the start-up gate requires.
bool cpu_has_sse41();
bool cpu_has_avx2();

// --- NUMA decision, memory, huge pages, affinity ----------------------------

// Sets opt_numa (with its message) when NUMA is available, the host has more
// than one node and opt_numa_never is off.
void apply_numa_decision();

// One /proc/meminfo field (kB, or pages for the HugePages_ fields); -1 when
// the file or the field is missing or its value cannot be read.
int64_t read_meminfo_kb(const char *field);

// Logs free memory and huge pages, and raises the huge-page pool (never
// shrinks it) when fewer than threads + 1 pages are free. Never fails.
void check_memory_and_hugepages(int threads);

// The pool was raised by check_memory_and_hugepages and not yet put back.
bool hugepages_raised();

// Writes back the nr_hugepages value found before the raise, once; a failed
// write is logged. Every end of the process after a raise calls it. Callers
// from several threads take turns; later calls have nothing to do. False
// when nothing was restored. What it has to say goes into `said` when given,
// else it is logged as the exit logs.
struct deferred_line;
bool hugepages_restore(std::vector<deferred_line> *said = nullptr);

// Forgets a raise without writing anything (tests only).
void hugepages_forget_raise();

// "Using HugePages" has been logged (once per process, by whichever miner's
// stage first got a huge page).
extern std::atomic<bool> hugepages_announced;

// Size of every miner's scratch area.
constexpr std::size_t THREAD_SCRATCH_BYTES = 2u * 1024 * 1024;

// The NUMA node of the CPU the calling thread runs on; 0 when unknown.
int current_numa_node();

// A zeroed, 64-byte-aligned stage with a zeroed 2 MiB scratch area (a huge
// page when possible, else ordinary memory); nullptr when memory runs out.
// With `node` at 0 or above both are placed on that NUMA node (a huge page
// that cannot be bound there is logged and used anyway); below 0 they come
// from wherever the system puts them. The record is released with
// free_thread_stage and the same node; the scratch area is kept until the
// process ends.
thread_stage *alloc_thread_stage(int node = -1);
void free_thread_stage(thread_stage *stage, int node = -1);

// --- the CPUs the process was given ------------------------------------------

// Reads the allowed CPUs once through the host_ops seam; main calls it at
// start-up, before the options are read.
void read_allowed_cpus();
// Forgets what read_allowed_cpus found (tests only).
void forget_allowed_cpus();
// The CPUs read at start-up, ascending; 0 .. num_processors-1 when none were
// read (or the set could not be read).
std::vector<int> allowed_cpus();
// `cpu` is one of allowed_cpus().
bool cpu_allowed(int cpu);
// Bit i set for every allowed CPU i below 64.
uint64_t allowed_cpu_mask();

// Binds the process to the CPUs of opt_cpu_affinity (CPUs 0 .. 63, below
// num_processors, among the allowed ones) unless it is -1.
void apply_process_affinity();

// --- text -------------------------------------------------------------------

// First place of `pattern` in `text`, letters compared without case; `text`
// for an empty pattern; nullptr for an empty text or no match.
const char *find_nocase(const char *text, const char *pattern);
// `a` equals `b`, ASCII letters compared without case (URL schemes, host
// names, HTTP header names and values).
bool same_nocase(std::string_view a, std::string_view b);
