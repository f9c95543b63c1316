// /proc/meminfo fields, the memory and huge-page check against a fake tree
// (its nr_hugepages is the only one ever written), and the miners' scratch
// areas.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <cstring>
#include <sys/stat.h>

#include "core/host.h"
#include "core/options.h"
#include "mining/work.h"
#include "support/fake_host.h"

namespace {

std::string meminfo(const char *available_line, long total, long free_pages)
{
    std::string s = "MemTotal:       32000000 kB\n";
    s += "MemFree:         1000000 kB\n";
    if (available_line)
        s += available_line;
    s += "Buffers:          123456 kB\n";
    s += "HugePages_Total:    " + std::to_string(total) + "\n";
    s += "HugePages_Free:     " + std::to_string(free_pages) + "\n";
    s += "HugePages_Rsvd:        0\n";
    s += "Hugepagesize:       2048 kB\n";
    return s;
}

struct HugePages : ::testing::Test {
    fake_host_root root;
    fake_host_state state;
    fake_host_ops ops{state};
    log_capture log;

    void SetUp() override { root.write("/proc/sys/vm/nr_hugepages", "7\n"); }
    void TearDown() override { hugepages_forget_raise(); }
};

TEST_F(HugePages, ReadMeminfoFields)
{
    root.write("/proc/meminfo", "MemTotal:       16314064 kB\n"
                                "MemAvailableX:  1 kB\n"
                                "MemAvailable:   12000000 kB\n"
                                "HugePages_Total:      12\n"
                                "Broken:         lots kB\n"
                                "Negative:       -5 kB\n"
                                "Huge:           99999999999999999999999 kB\n");
    struct { const char *field; int64_t value; } cases[] = {
        {"MemTotal", 16314064}, {"MemAvailable", 12000000}, {"HugePages_Total", 12}, {"HugePages", -1},
        {"Mem", -1}, {"Broken", -1}, {"Negative", -5}, {"Huge", -1}, {"Missing", -1}, {"", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(read_meminfo_kb(c.field), c.value) << c.field;
    EXPECT_EQ(read_meminfo_kb(nullptr), -1);
}

TEST_F(HugePages, ReadMeminfoWithoutFile) { EXPECT_EQ(read_meminfo_kb("MemTotal"), -1); }

TEST_F(HugePages, MissingMemoryFields)
{
    root.write("/proc/meminfo", "MemTotal: 1 kB\nHugePages_Total: 0\nHugePages_Free: 0\n");
    check_memory_and_hugepages(8);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Failed to read free memory from /proc/meminfo\n"}));

    log.clear();
    root.write("/proc/meminfo", "MemAvailable: 4000000 kB\nHugePages_Total: 0\n");
    check_memory_and_hugepages(8);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Failed to read hugepages info from /proc/meminfo\n"}));
    EXPECT_EQ(root.read("/proc/sys/vm/nr_hugepages"), "7\n");
}

TEST_F(HugePages, MemFreeStandsInForMemAvailable)
{
    root.write("/proc/meminfo", "MemFree: 3145728 kB\nHugePages_Total: 10\nHugePages_Free: 10\n");
    check_memory_and_hugepages(8);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Available RAM: 3072 MB", "HugePages Total: 10, Free: 10",
                                                        "Enough hugepages available."}));
}

TEST_F(HugePages, TwoGibibytesIsTheLimit)
{
    root.write("/proc/meminfo", meminfo("MemAvailable:    2097151 kB\n", 0, 0));
    check_memory_and_hugepages(8);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Available RAM: 2047 MB", "HugePages Total: 0, Free: 0",
                                                        "Not enough free memory (need 2048 MB)"}));
    EXPECT_EQ(root.read("/proc/sys/vm/nr_hugepages"), "7\n");

    log.clear();
    root.write("/proc/meminfo", meminfo("MemAvailable:    2097152 kB\n", 9, 9));
    check_memory_and_hugepages(8);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Available RAM: 2048 MB", "HugePages Total: 9, Free: 9",
                                                        "Enough hugepages available."}));
}

TEST_F(HugePages, PoolIsRaisedByTheShortfallAndNeverShrunk)
{
    // threads, total, free -> value written ("" = nothing written)
    struct { int threads; long total; long free_pages; const char *written; } cases[] = {
        {8, 9, 9, nullptr},     // 9 free for 8 threads: enough
        {8, 20, 8, "21\n"},     // one short: the pool grows by one
        {8, 0, 0, "9\n"},
        {8, 100, 0, "109\n"},   // pages held by others stay theirs
        {1, 4, 1, "5\n"},
        {0, 0, 0, "1\n"},
    };
    for (auto &c : cases) {
        log.clear();
        root.write("/proc/sys/vm/nr_hugepages", "untouched");
        root.write("/proc/meminfo", meminfo("MemAvailable:   8000000 kB\n", c.total, c.free_pages));
        check_memory_and_hugepages(c.threads);
        if (!c.written) {
            EXPECT_EQ(root.read("/proc/sys/vm/nr_hugepages"), "untouched");
            EXPECT_TRUE(log.has("Enough hugepages available."));
            continue;
        }
        EXPECT_EQ(root.read("/proc/sys/vm/nr_hugepages"), c.written) << c.threads << " " << c.total;
        std::string need = "Not enough hugepages (need " + std::to_string(c.threads + 1) + ", have " +
                           std::to_string(c.free_pages) + "). Attempting to increase...";
        EXPECT_TRUE(log.has(need)) << need;
        EXPECT_TRUE(log.has("Increased hugepages. Check /proc/meminfo to verify."));
    }
}

TEST_F(HugePages, SettingThatCannotBeWritten)
{
    root.write("/proc/meminfo", meminfo("MemAvailable:   8000000 kB\n", 0, 0));
    // Missing: it is not created.
    std::filesystem::remove(root.path("/proc/sys/vm/nr_hugepages"));
    check_memory_and_hugepages(4);
    EXPECT_TRUE(log.has("Failed to set nr_hugepages (try running as root)"));
    EXPECT_FALSE(root.exists("/proc/sys/vm/nr_hugepages"));

    // A directory in its place refuses the write even to root.
    log.clear();
    ASSERT_EQ(mkdir(root.path("/proc/sys/vm/nr_hugepages").c_str(), 0755), 0);
    check_memory_and_hugepages(4);
    EXPECT_TRUE(log.has("Failed to set nr_hugepages (try running as root)"));
}

// The value found is written back at the end, once.
TEST_F(HugePages, RaisedPoolIsPutBack)
{
    // setting before, meminfo total -> value the end writes back
    struct { const char *setting; long total; const char *restored; } cases[] = {
        {"7\n", 7, "7\n"},
        {"0\n", 0, "0\n"},
        {"12", 3, "12\n"},        // the setting itself, not the meminfo total
        {"unreadable", 3, "3\n"}, // the total stands in
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.setting);
        log.clear();
        root.write("/proc/sys/vm/nr_hugepages", c.setting);
        root.write("/proc/meminfo", meminfo("MemAvailable:   8000000 kB\n", c.total, 0));
        EXPECT_FALSE(hugepages_raised());
        check_memory_and_hugepages(4);
        ASSERT_TRUE(log.has("Increased hugepages. Check /proc/meminfo to verify."));
        EXPECT_EQ(root.read("/proc/sys/vm/nr_hugepages"), std::to_string(c.total + 5) + "\n");
        EXPECT_TRUE(hugepages_raised());

        log.clear();
        EXPECT_TRUE(hugepages_restore());
        EXPECT_EQ(root.read("/proc/sys/vm/nr_hugepages"), c.restored);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"Restored nr_hugepages to " +
                                                            std::string(c.restored, strlen(c.restored) - 1)}));
        EXPECT_FALSE(hugepages_raised());

        // Once: a later end has nothing to write.
        root.write("/proc/sys/vm/nr_hugepages", "later");
        EXPECT_FALSE(hugepages_restore());
        EXPECT_EQ(root.read("/proc/sys/vm/nr_hugepages"), "later");
    }
}

TEST_F(HugePages, NothingToPutBackWithoutARaise)
{
    // Enough pages, and a raise that failed.
    root.write("/proc/meminfo", meminfo("MemAvailable:   8000000 kB\n", 9, 9));
    check_memory_and_hugepages(8);
    EXPECT_FALSE(hugepages_raised());
    root.write("/proc/meminfo", meminfo("MemAvailable:   8000000 kB\n", 0, 0));
    std::filesystem::remove(root.path("/proc/sys/vm/nr_hugepages"));
    check_memory_and_hugepages(8);
    EXPECT_TRUE(log.has("Failed to set nr_hugepages (try running as root)"));
    EXPECT_FALSE(hugepages_raised());
    log.clear();
    EXPECT_FALSE(hugepages_restore());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(root.exists("/proc/sys/vm/nr_hugepages"));
}

TEST_F(HugePages, FailedWriteBackIsLogged)
{
    root.write("/proc/meminfo", meminfo("MemAvailable:   8000000 kB\n", 7, 1));
    check_memory_and_hugepages(3);
    ASSERT_EQ(root.read("/proc/sys/vm/nr_hugepages"), "10\n");
    // The setting is gone by the end; a directory stands in its place.
    std::filesystem::remove(root.path("/proc/sys/vm/nr_hugepages"));
    ASSERT_EQ(mkdir(root.path("/proc/sys/vm/nr_hugepages").c_str(), 0755), 0);
    log.clear();
    EXPECT_FALSE(hugepages_restore());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Failed to restore nr_hugepages to 7: Is a directory"}));
    EXPECT_FALSE(hugepages_raised()) << "tried once, not again at every later end";
}

void expect_zero(const uint8_t *p, std::size_t n)
{
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < n; i++)
        nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
}

TEST_F(HugePages, StageOnHugePagesAnnouncedOnce)
{
    state.huge_map_works = true;
    hugepages_announced = false;
    thread_stage *a = alloc_thread_stage();
    thread_stage *b = alloc_thread_stage();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(state.huge_maps, 2);
    for (thread_stage *s : {a, b}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 64, 0u);
        ASSERT_EQ(state.huge_areas.size(), 2u);
        EXPECT_TRUE(s->scratchpad == state.huge_areas[0] || s->scratchpad == state.huge_areas[1]);
        expect_zero(s->scratchpad, THREAD_SCRATCH_BYTES);
        expect_zero(s->input, sizeof s->input);
        EXPECT_EQ(s->xel_scan_nonce, 0u);
        expect_zero(reinterpret_cast<const uint8_t *>(s->last_job_id), sizeof s->last_job_id);
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Using HugePages"}));
    EXPECT_TRUE(hugepages_announced.load());
    free(a);
    free(b); // the fake huge areas go with the fake seams
    hugepages_announced = false;
}

TEST_F(HugePages, StageFallsBackToTheHeap)
{
    state.huge_map_works = false;
    hugepages_announced = false;
    thread_stage *a = alloc_thread_stage();
    thread_stage *b = alloc_thread_stage();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (thread_stage *s : {a, b}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s->scratchpad) % 64, 0u);
        expect_zero(s->scratchpad, THREAD_SCRATCH_BYTES);
        s->scratchpad[THREAD_SCRATCH_BYTES - 1] = 1; // the whole area is writable
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"NOT Using HugePages", "NOT Using HugePages"}));
    EXPECT_FALSE(hugepages_announced.load());
    free(a->scratchpad);
    free(b->scratchpad);
    free(a);
    free(b);
}

// A stage on a NUMA node: the record and a heap fallback come from the node,
// a huge page is bound to it, and a failed bind is reported but not fatal.
TEST_F(HugePages, StageOnANumaNode)
{
    struct {
        bool huge, bind;
        std::vector<int> binds;
        std::vector<int> allocs;
        std::vector<std::string> lines;
    } cases[] = {
        {true, true, {1}, {1}, {"Using HugePages"}},
        {true, false, {1}, {1}, {"Hugepages NUMA bind failed, but will continue", "Using HugePages"}},
        {false, true, {}, {1, 1}, {"NOT Using HugePages"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "huge " << c.huge << " bind " << c.bind);
        state.huge_map_works = c.huge;
        state.bind_works = c.bind;
        state.binds.clear();
        state.node_allocs.clear();
        state.node_frees = 0;
        hugepages_announced = false;
        log.clear();

        thread_stage *s = alloc_thread_stage(1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(state.binds, c.binds);
        EXPECT_EQ(state.node_allocs, c.allocs);
        EXPECT_EQ(log.messages(), c.lines);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 64, 0u);
        expect_zero(s->input, sizeof s->input);
        EXPECT_EQ(s->xel_scan_nonce, 0u);
        expect_zero(reinterpret_cast<const uint8_t *>(s->last_job_id), sizeof s->last_job_id);
        expect_zero(s->scratchpad, THREAD_SCRATCH_BYTES);
        if (!c.huge)
            host_get_ops().numa_free(s->scratchpad, THREAD_SCRATCH_BYTES);
        free_thread_stage(s, 1);
        EXPECT_EQ(state.node_frees, c.huge ? 1 : 2);
    }
    hugepages_announced = false;
}

TEST_F(HugePages, StageOnANodeWithoutMemoryLeavesNothingBehind)
{
    state.node_allocs_left = 0;
    EXPECT_EQ(alloc_thread_stage(0), nullptr);
    EXPECT_EQ(state.node_allocs, (std::vector<int>{0}));
    EXPECT_EQ(state.huge_maps, 0);

    // The record is found, no huge page and no node memory for the scratch
    // area: the record goes back.
    state.node_allocs_left = 1;
    state.huge_map_works = false;
    EXPECT_EQ(alloc_thread_stage(0), nullptr);
    EXPECT_EQ(state.node_allocs, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(state.node_frees, 1);
}

TEST_F(HugePages, CurrentNodeFallsBackToZero)
{
    state.cpu_node = {0, 0, 3, -1};
    struct {
        int cpu, node;
    } cases[] = {{2, 3}, {0, 0}, {3, 0}, {9, 0}, {-1, 0}};
    for (const auto &c : cases) {
        state.current_cpu = c.cpu;
        EXPECT_EQ(current_numa_node(), c.node) << "cpu " << c.cpu;
    }
}

} // namespace
