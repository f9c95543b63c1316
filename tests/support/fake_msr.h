// An in-memory register file behind the register seam (msr_ops), with
// failures that tests can inject per CPU or per register and a record of
// every device opened and every register written.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/msr.h"

struct fake_msr_file {
    using key = std::pair<int, uint32_t>; // (cpu, register)

    int cpus = 1;                          // devices of CPUs 0 .. cpus-1 exist
    std::map<key, uint64_t> regs;          // registers the processor has
    std::set<int> open_fails;              // devices that refuse to open (EACCES)
    std::set<key> read_fails;              // reads fail with EIO
    std::set<key> read_fails_once;         // the next read fails with EIO
    std::set<key> write_fails;             // writes fail with EIO

    struct write_record {
        int cpu;
        uint32_t reg;
        uint64_t value;
        bool operator==(const write_record &) const = default;
    };
    std::vector<write_record> writes;      // successful writes, in order
    int opens = 0;                         // open calls, failed ones included

    uint64_t at(int cpu, uint32_t reg) const;
    // Devices opened and not yet closed.
    int still_open() const;
    // Every register on every CPU set to `value`.
    void fill(const std::vector<uint32_t> &registers, uint64_t value);
};

// Installs the fake seam over `file` (must outlive it) for the object's
// lifetime; the real seam comes back afterwards.
struct fake_msr_ops {
    explicit fake_msr_ops(fake_msr_file &file);
    ~fake_msr_ops();
    fake_msr_ops(const fake_msr_ops &) = delete;
    fake_msr_ops &operator=(const fake_msr_ops &) = delete;
};
