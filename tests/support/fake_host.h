// Test helpers for host probing: a fake host tree in a private temporary
// directory (made the host root while it lives), replaceable processor and
// NUMA seams, and a capture of the logged lines.
#pragma once

#include <string>
#include <vector>

#include "core/host.h"
#include "support/log_capture.h"

// A mkdtemp directory that is the host root while this object lives; removed
// with everything in it afterwards.
struct fake_host_root {
    std::string dir;

    fake_host_root();
    ~fake_host_root();
    fake_host_root(const fake_host_root &) = delete;
    fake_host_root &operator=(const fake_host_root &) = delete;

    // dir + abs_path
    std::string path(const char *abs_path) const;
    // Writes a file at abs_path inside the tree, making its directories.
    void write(const char *abs_path, const std::string &content) const;
    // The content of a file inside the tree ("" when missing).
    std::string read(const char *abs_path) const;
    bool exists(const char *abs_path) const;
};

// The fake processor and topology that fake_host_ops() presents.
struct fake_host_state {
    uint32_t leaf1[4] = {};           // EAX, EBX, ECX, EDX of CPUID leaf 1
    uint32_t leaf7[4] = {};           // of leaf 7, sub-leaf 0
    bool has_leaf7 = true;
    int numa_available = -1;          // < 0: no NUMA
    int numa_max_node = 0;
    std::vector<int> node_first_cpu;  // per node; -1 or missing: no CPUs
    bool huge_map_works = false;      // map_huge_2mb result
    int huge_maps = 0;                // calls of map_huge_2mb
    std::vector<void *> huge_areas;   // heap stand-ins handed out as huge pages
    bool affinity_called = false;
    cpu_set_t affinity_set;
    int current_cpu = 0;              // the CPU every thread runs on
    std::vector<int> cpu_node;        // per CPU; -1 or missing: unknown
    std::vector<std::vector<int>> node_cpus;
    int node_allocs_left = -1;        // numa_alloc_on_node calls that succeed; -1: all
    std::vector<int> node_allocs;     // the node of every numa_alloc_on_node call
    int node_frees = 0;               // calls of numa_free
    bool bind_works = true;           // numa_bind result
    std::vector<int> binds;           // the node of every numa_bind call
    std::vector<int> allowed_cpus;    // what the affinity query reports
};

// Installs seams that read `state` (must outlive the installation) for the
// object's lifetime; the real seams come back afterwards.
struct fake_host_ops {
    explicit fake_host_ops(fake_host_state &state);
    ~fake_host_ops();
    fake_host_ops(const fake_host_ops &) = delete;
    fake_host_ops &operator=(const fake_host_ops &) = delete;
};

// The log capture lives in support/log_capture.h.

