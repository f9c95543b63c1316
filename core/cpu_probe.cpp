// CPU models, the physical-core census from /proc/cpuinfo, and the SIMD
// features the processor reports through CPUID.
#include <algorithm>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

#include "core/host.h"
#include "core/host_root.h"
#include "core/line_reader.h"
#include "core/log.h"

namespace {

constexpr std::size_t MAX_CENSUS_PAIRS = 256;

const char *yes_no(bool value) { return value ? "\x1b[32mYES\x1b[0m" : "\x1b[31mNO\x1b[0m"; }

bool bit(uint32_t reg, int n) { return (reg >> n) & 1u; }

} // namespace

// Scans /proc/cpuinfo in order and logs only the first "model name" line that falls inside the
// block whose "processor" number equals `cpu`. When no such line exists, nothing is logged.
void print_cpu_model(int cpu)
{
    line_reader cpuinfo(host_path("/proc/cpuinfo").c_str());
    if (!cpuinfo.is_open()) {
        perror("fopen");
        return;
    }
    // `current` holds the processor number of the block being read. A "model name" line seen
    // before any "processor" line finds it at -1, so it never matches a non-negative `cpu`.
    long current = -1;
    std::string_view line;
    while (cpuinfo.next(line)) {
        if (line.starts_with("processor"))
            current = number_after_colon(line);
        if (line.find("model name") == std::string_view::npos || current != cpu)
            continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // Skips the colon and the space after it. The min keeps the start inside the line, so a
        // line that ends at its colon gives an empty model rather than an out-of-range substr.
        std::size_t start = std::min(colon + 2, line.size());
        std::string model(line.substr(start));
        log_message(LOG_HIGHLIGHT, "CPU %d Model: %s", cpu, model.c_str());
        return;
    }
}

bool read_core_census(core_census &out)
{
    // The census is zeroed first, so a failed open leaves both counts at 0.
    out = {};
    line_reader cpuinfo(host_path("/proc/cpuinfo").c_str());
    if (!cpuinfo.is_open()) {
        perror("fopen");
        return false;
    }
    std::vector<std::pair<long, long>> pairs;
    // The last "physical id" seen is paired with each "core id" line that follows it. Pairs with a
    // negative member are not counted, and duplicates are counted once. For example, two sockets
    // with core ids 0 and 1, each core with two threads, give 8 processor lines and the pairs
    // (0,0), (0,1), (1,0), (1,1): 8 logical threads and 4 physical cores.
    long physical_id = -1;
    std::string_view line;
    while (cpuinfo.next(line)) {
        if (line.starts_with("processor")) {
            out.logical_threads++;
        } else if (line.starts_with("physical id")) {
            physical_id = number_after_colon(line);
        } else if (line.starts_with("core id")) {
            long core_id = number_after_colon(line);
            std::pair<long, long> pair{physical_id, core_id};
            // The cap stops the pair list, and its linear search, from growing without bound. Past
            // 256 distinct pairs, physical_cores stays at 256.
            if (physical_id >= 0 && core_id >= 0 && pairs.size() < MAX_CENSUS_PAIRS &&
                std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
                pairs.push_back(pair);
        }
    }
    out.physical_cores = int(pairs.size());
    return true;
}

void report_core_census()
{
    core_census census;
    if (!read_core_census(census))
        return;
    log_message(LOG_HIGHLIGHT, "Physical cores: %d", census.physical_cores);
    log_message(LOG_HIGHLIGHT, "Logical threads: %d", census.logical_threads);
}

simd_features read_simd_features()
{
    // Both arrays start zeroed, so any register the cpuid call leaves unwritten reads as every
    // feature absent.
    uint32_t leaf1[4] = {}, leaf7[4] = {};
    const host_ops &ops = host_get_ops();
    ops.cpuid(1, 0, leaf1);
    ops.cpuid(7, 0, leaf7);
    const uint32_t edx1 = leaf1[3], ecx1 = leaf1[2], ebx7 = leaf7[1];
    simd_features f;
    f.sse = bit(edx1, 25);
    f.sse2 = bit(edx1, 26);
    f.sse3 = bit(ecx1, 0);
    f.ssse3 = bit(ecx1, 9);
    f.sse41 = bit(ecx1, 19);
    f.sse42 = bit(ecx1, 20);
    f.avx = bit(ecx1, 28);
    f.avx2 = bit(ebx7, 5);
    f.avx512f = bit(ebx7, 16);
    f.avx512dq = bit(ebx7, 17);
    f.avx512vl = bit(ebx7, 31);
    return f;
}

void report_simd_features()
{
    simd_features f = read_simd_features();
    log_message(LOG_HIGHLIGHT, "SIMD Capabilities:");
    log_message(LOG_HIGHLIGHT, "  SSE: %s SSE2: %s SSE3: %s SSSE3: %s SSE4.1: %s SSE4.2: %s", yes_no(f.sse),
                yes_no(f.sse2), yes_no(f.sse3), yes_no(f.ssse3), yes_no(f.sse41), yes_no(f.sse42));
    log_message(LOG_HIGHLIGHT, "  AVX: %s AVX2: %s AVX512F: %s AVX512DQ: %s AVX512VL: %s", yes_no(f.avx),
                yes_no(f.avx2), yes_no(f.avx512f), yes_no(f.avx512dq), yes_no(f.avx512vl));
}

// Each call runs CPUID again; nothing is cached.
bool cpu_has_sse41() { return read_simd_features().sse41; }

bool cpu_has_avx2() { return read_simd_features().avx2; }
