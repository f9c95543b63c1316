// CPU and NUMA report, the physical-core census and the SIMD features, on fake
// /proc trees and injected CPUID values.
#include <gtest/gtest.h>

#include <string>

#include "core/host.h"
#include "core/host_root.h"
#include "core/options.h"
#include "support/fake_host.h"

namespace {

// One /proc/cpuinfo block in the kernel's form; physical < 0 leaves out the
// "physical id" line (as some virtual machines do).
std::string cpuinfo_block(int processor, int physical, int core, const std::string &model)
{
    // One block per processor, ended by a blank line; "siblings" and "cpu cores" are fixed and are
    // not what the census counts.
    std::string s = "processor\t: " + std::to_string(processor) + "\n";
    s += "vendor_id\t: GenuineIntel\n";
    s += "model name\t: " + model + "\n";
    if (physical >= 0)
        s += "physical id\t: " + std::to_string(physical) + "\n";
    s += "siblings\t: 8\n";
    s += "core id\t\t: " + std::to_string(core) + "\n";
    s += "cpu cores\t: 4\n";
    s += "flags\t\t: fpu vme de pse\n\n";
    return s;
}

// Two sockets of four cores with two threads each, numbered as Linux does:
// first threads of every core, then their siblings.
std::string two_socket_ht_cpuinfo()
{
    // The thread loop is outermost, so CPUs 0–3 are socket 0 and 4–7 socket 1 for the first
    // threads, and 8–15 repeat them as siblings; CPU 12 is socket 1, core 0, second thread.
    std::string s;
    int cpu = 0;
    for (int thread = 0; thread < 2; thread++)
        for (int socket = 0; socket < 2; socket++)
            for (int core = 0; core < 4; core++, cpu++)
                s += cpuinfo_block(cpu, socket, core, socket == 0 ? "Xeon Socket Zero" : "Xeon Socket One");
    return s;
}

// Each test gets a fake /proc tree, fake host state with its ops, and a log capture.
struct HostProbe : ::testing::Test {
    fake_host_root root;
    fake_host_state state;
    fake_host_ops ops{state};
    log_capture log;
};

TEST_F(HostProbe, CensusTwoSocketsWithHyperThreading)
{
    root.write("/proc/cpuinfo", two_socket_ht_cpuinfo());
    core_census census;
    ASSERT_TRUE(read_core_census(census));
    // 2 sockets × 4 cores give 8 distinct (physical id, core id) pairs among 16 processor lines.
    EXPECT_EQ(census.physical_cores, 8);
    EXPECT_EQ(census.logical_threads, 16);
    report_core_census();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Physical cores: 8", "Logical threads: 16"}));
}

TEST_F(HostProbe, CensusVirtualMachineWithoutPhysicalId)
{
    std::string s;
    for (int cpu = 0; cpu < 4; cpu++)
        s += cpuinfo_block(cpu, -1, cpu, "QEMU Virtual CPU");
    root.write("/proc/cpuinfo", s);
    core_census census;
    ASSERT_TRUE(read_core_census(census));
    // Without a physical id no core is counted, yet every processor line is still a logical
    // thread.
    EXPECT_EQ(census.physical_cores, 0);
    EXPECT_EQ(census.logical_threads, 4);
}

TEST_F(HostProbe, CensusKeepsAtMost256Pairs)
{
    std::string s;
    // Pairs (cpu / 100, cpu % 100) are all distinct, so 300 pairs, of which the census keeps 256.
    for (int cpu = 0; cpu < 300; cpu++)
        s += cpuinfo_block(cpu, cpu / 100, cpu % 100, "Many Cores");
    root.write("/proc/cpuinfo", s);
    core_census census;
    ASSERT_TRUE(read_core_census(census));
    EXPECT_EQ(census.physical_cores, 256);
    EXPECT_EQ(census.logical_threads, 300);
}

TEST_F(HostProbe, CensusReadsWholeLongLines)
{
    // A flags line longer than any fixed read buffer, whose later parts look
    // like lines of their own when cut at 256 or 512 bytes.
    std::string flags = "flags\t\t:";
    // The flags line is padded to exactly 256 characters, then fake "processor" text follows, and
    // at 512 a fake "core id"; all of it stays one line, so the census must still see a single
    // processor and core.
    while (flags.size() < 256)
        flags += " sse";
    flags.resize(256);
    flags += "processor\t: 99 core id : 7 physical id : 3";
    while (flags.size() < 512)
        flags += " avx";
    flags.resize(512);
    flags += "core id\t\t: 42";
    std::string s = "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n" + flags + "\n";
    root.write("/proc/cpuinfo", s);
    core_census census;
    ASSERT_TRUE(read_core_census(census));
    EXPECT_EQ(census.physical_cores, 1);
    EXPECT_EQ(census.logical_threads, 1);
}

TEST_F(HostProbe, CensusWithoutCpuinfoLogsNothing)
{
    // Preset to 7 so a failed read shows whether the census was touched; with no cpuinfo the
    // report prints nothing.
    core_census census{7, 7};
    EXPECT_FALSE(read_core_census(census));
    report_core_census();
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(HostProbe, CpuModelOfTheRequestedCpu)
{
    root.write("/proc/cpuinfo", two_socket_ht_cpuinfo());
    print_cpu_model(0);
    print_cpu_model(4);
    print_cpu_model(12);
    // CPU 16 has no block, so no line is logged for it.
    print_cpu_model(16); // no such CPU
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"CPU 0 Model: Xeon Socket Zero",
                                                        "CPU 4 Model: Xeon Socket One",
                                                        "CPU 12 Model: Xeon Socket One"}));
}

TEST_F(HostProbe, CpuModelWithEmptyNameAndMissingFile)
{
    // A model name line with nothing after the colon still gives a line with an empty name.
    root.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t:");
    print_cpu_model(0);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"CPU 0 Model: "}));
    log.clear();
    // With the root moved to a directory that does not exist, nothing is logged.
    set_host_root((root.dir + "/nowhere").c_str());
    print_cpu_model(0);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(HostProbe, WithoutNumaOneModelLineForCpu0)
{
    root.write("/proc/cpuinfo", two_socket_ht_cpuinfo());
    // NUMA unavailable: only CPU 0's model line.
    state.numa_available = -1;
    report_numa_and_cpus();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"CPU 0 Model: Xeon Socket Zero"}));
}

TEST_F(HostProbe, NumaNodesWithTheirFirstCpus)
{
    root.write("/proc/cpuinfo", two_socket_ht_cpuinfo());
    state.numa_available = 0;
    state.numa_max_node = 2;
    // The node count is numa_max_node + 1; node 2, whose first CPU is -1, gets neither a
    // "contains" line nor a model line.
    state.node_first_cpu = {0, 4, -1}; // node 2 has memory but no CPUs
    report_numa_and_cpus();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "System has 3 NUMA node(s)",
                                  "NUMA node 0 contains CPU 0",
                                  "CPU 0 Model: Xeon Socket Zero",
                                  "NUMA node 1 contains CPU 4",
                                  "CPU 4 Model: Xeon Socket One",
                              }));
}

TEST_F(HostProbe, NumaDecision)
{
    // NUMA turns on only when it is available, there are at least two nodes (max node ≥ 1) and it
    // is not forbidden; in the last case "never" wins over four nodes.
    struct { int available; int max_node; bool never; bool expect; } cases[] = {
        {-1, 1, false, false}, {0, 0, false, false}, {0, 1, false, true}, {0, 3, true, false},
    };
    for (auto &c : cases) {
        log.clear();
        state.numa_available = c.available;
        state.numa_max_node = c.max_node;
        opt_numa_never = c.never;
        opt_numa = false;
        apply_numa_decision();
        EXPECT_EQ(opt_numa, c.expect) << c.available << " " << c.max_node << " " << c.never;
        EXPECT_EQ(log.has("Multiple Physical CPUs detected, enabling NUMA aware alloc"), c.expect);
    }
    // Put back so later tests start from the defaults.
    opt_numa = false;
    opt_numa_never = false;
}

constexpr uint32_t bit(int n) { return uint32_t(1) << n; }

TEST_F(HostProbe, SimdFeaturesFromTheirBits)
{
    // leaf 1 EDX, leaf 1 ECX, leaf 7 EBX
    struct { uint32_t edx1, ecx1, ebx7; simd_features expect; } cases[] = {
        {0, 0, 0, {}},
        {bit(25) | bit(26), bit(0) | bit(9) | bit(19) | bit(20) | bit(28), bit(5),
         {true, true, true, true, true, true, true, true, false, false, false}},
        {0, bit(19), 0, {false, false, false, false, true, false, false, false, false, false, false}},
        {0, 0, bit(5) | bit(16) | bit(17) | bit(31),
         {false, false, false, false, false, false, false, true, true, true, true}},
        {~bit(25), ~bit(19), ~bit(5),
         {false, true, true, true, false, true, true, false, true, true, true}},
    };
    for (auto &c : cases) {
        // leaf1[3] is EDX, leaf1[2] ECX and leaf7[1] EBX of the fake CPUID answers.
        state.leaf1[3] = c.edx1;
        state.leaf1[2] = c.ecx1;
        state.leaf7[1] = c.ebx7;
        simd_features f = read_simd_features();
        bool got[] = {f.sse, f.sse2, f.sse3, f.ssse3, f.sse41, f.sse42, f.avx, f.avx2, f.avx512f, f.avx512dq, f.avx512vl};
        const simd_features &e = c.expect;
        bool want[] = {e.sse, e.sse2, e.sse3, e.ssse3, e.sse41, e.sse42, e.avx, e.avx2, e.avx512f, e.avx512dq, e.avx512vl};
        // The eleven flags are compared in the order listed in got and want.
        for (int i = 0; i < 11; i++)
            EXPECT_EQ(got[i], want[i]) << "feature " << i << " edx1 " << c.edx1 << " ecx1 " << c.ecx1 << " ebx7 " << c.ebx7;
        // The gate functions must agree with the full feature read.
        EXPECT_EQ(cpu_has_sse41(), e.sse41);
        EXPECT_EQ(cpu_has_avx2(), e.avx2);
    }
}

TEST_F(HostProbe, NoLeaf7MeansNoAvx2)
{
    state.leaf1[2] = bit(19);
    // When leaf 7 is reported absent its registers must be ignored, even though every bit is set.
    state.leaf7[1] = ~0u; // what a processor without leaf 7 must not be believed to say
    state.has_leaf7 = false;
    EXPECT_TRUE(cpu_has_sse41());
    EXPECT_FALSE(cpu_has_avx2());
}

TEST_F(HostProbe, SimdReportLines)
{
    state.leaf1[3] = bit(25) | bit(26);
    state.leaf1[2] = bit(0) | bit(19);
    // ECX has no bits 9, 20 or 28, so SSSE3, SSE4.2 and AVX read NO; EBX bits 5 and 31 give AVX2
    // and AVX512VL.
    state.leaf7[1] = bit(5) | bit(31);
    // The capture has colours off: the values are plain words.
    report_simd_features();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "SIMD Capabilities:",
                                  "  SSE: YES SSE2: YES SSE3: YES SSSE3: NO SSE4.1: YES SSE4.2: NO",
                                  "  AVX: NO AVX2: YES AVX512F: NO AVX512DQ: NO AVX512VL: YES",
                              }));

    // With colours on, green YES and red NO.
    log.clear();
    // Colours on for one report only, then back off as the capture expects.
    opt_no_color = false;
    report_simd_features();
    opt_no_color = true;
    const std::string Y = "\x1b[32mYES\x1b[0m", N = "\x1b[31mNO\x1b[0m";
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Whole lines carry more than the message, so only the coloured run is searched for.
    EXPECT_NE(lines[1].find("  SSE: " + Y + " SSE2: " + Y + " SSE3: " + Y + " SSSE3: " + N + " SSE4.1: " + Y +
                            " SSE4.2: " + N),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("  AVX: " + N + " AVX2: " + Y + " AVX512F: " + N + " AVX512DQ: " + N + " AVX512VL: " + Y),
              std::string::npos)
        << lines[2];
}

TEST(HostProbeReal, ThisMachineHasTheGateFeatures)
{
    // The build machine runs the AVX2 code of the test suite itself.
    EXPECT_TRUE(cpu_has_sse41());
    // Holds only on a build machine with AVX2, which the suite's own code needs.
    EXPECT_TRUE(cpu_has_avx2());
}

} // namespace

TEST(HostProbeReal, RealSeamsAnswerOnThisMachine)
{
    const host_ops &ops = real_host_ops;
    uint32_t regs[4] = {};
    // Leaf 0 must succeed and name at least leaf 1 as the highest basic leaf.
    EXPECT_TRUE(ops.cpuid(0, 0, regs));
    EXPECT_GE(regs[0], 1u); // highest basic leaf
    // An unsupported leaf must fail and leave all four registers zero.
    EXPECT_FALSE(ops.cpuid(0x7fffffff, 0, regs)); // far above any basic leaf
    EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0u);
    // NUMA checks run only where the library reports NUMA available; a node far past the last one
    // has no first CPU.
    if (ops.numa_available() >= 0) {
        EXPECT_GE(ops.numa_max_node(), 0);
        EXPECT_GE(ops.numa_first_cpu(0), 0);
        EXPECT_EQ(ops.numa_first_cpu(ops.numa_max_node() + 1000), -1);
    }
}
