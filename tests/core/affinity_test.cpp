// Binding the process to the CPUs of the cpu-affinity mask, seen through a
// fake seam (the test process itself is never rebound).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/host.h"
#include "core/options.h"
#include "support/fake_host.h"

namespace {

struct Affinity : ::testing::Test {
    fake_host_state state;
    fake_host_ops ops{state};
    log_capture log;
    int saved_processors = num_processors;
    void TearDown() override
    {
        opt_cpu_affinity = -1;
        opt_quiet = false;
        num_processors = saved_processors;
        forget_allowed_cpus();
    }
    // The process was started on these CPUs (taskset, a cpuset).
    void start_on(std::vector<int> cpus)
    {
        state.allowed_cpus = std::move(cpus);
        read_allowed_cpus();
    }
    std::vector<int> bound() const
    {
        std::vector<int> cpus;
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &state.affinity_set))
                cpus.push_back(i);
        return cpus;
    }
};

TEST_F(Affinity, MaskSelectsCpusBelowTheCountAnd64)
{
    struct { int64_t mask; int processors; std::vector<int> cpus; } cases[] = {
        {0x5, 4, {0, 2}},
        {0x35, 4, {0, 2}},                       // CPUs 4 and 5 do not exist
        {int64_t(0x8000000000000001ull), 200, {0, 63}},
    };
    for (auto &c : cases) {
        state.affinity_called = false;
        opt_cpu_affinity = c.mask;
        num_processors = c.processors;
        apply_process_affinity();
        EXPECT_TRUE(state.affinity_called);
        EXPECT_EQ(bound(), c.cpus) << std::hex << c.mask;
    }
}

TEST_F(Affinity, AllMaskBitsOn200Processors)
{
    opt_cpu_affinity = int64_t(0x7fffffffffffffffll);
    num_processors = 200;
    apply_process_affinity();
    std::vector<int> expect;
    for (int i = 0; i < 63; i++)
        expect.push_back(i);
    EXPECT_EQ(bound(), expect);
}

TEST_F(Affinity, MessageShowsLow32BitsUnlessQuiet)
{
    opt_cpu_affinity = int64_t(0x1234567890ll);
    num_processors = 8;
    apply_process_affinity();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Binding process to cpu mask 34567890"}));
    log.clear();
    opt_quiet = true;
    apply_process_affinity();
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(state.affinity_called);
}

TEST_F(Affinity, MinusOneBindsNothing)
{
    opt_cpu_affinity = -1;
    apply_process_affinity();
    EXPECT_FALSE(state.affinity_called);
    EXPECT_TRUE(log.messages().empty());
}

// The CPUs the process was given are read once: ascending, each once; an
// empty answer means every configured CPU.
TEST_F(Affinity, AllowedCpusReadAtStart)
{
    num_processors = 4;
    EXPECT_EQ(allowed_cpus(), (std::vector<int>{0, 1, 2, 3}));
    start_on({6, 2, 2, 5});
    EXPECT_EQ(allowed_cpus(), (std::vector<int>{2, 5, 6}));
    state.allowed_cpus = {1};
    EXPECT_EQ(allowed_cpus(), (std::vector<int>{2, 5, 6})) << "read once, not again";
    EXPECT_TRUE(cpu_allowed(5));
    EXPECT_FALSE(cpu_allowed(1));
    EXPECT_EQ(allowed_cpu_mask(), 0x64u);
    start_on({});
    EXPECT_EQ(allowed_cpus(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(allowed_cpu_mask(), 0xFu);
}

// A mask bit for a CPU outside the given set is handled as one for a CPU the
// host does not have: below 64 processors the mask is dropped, from 64 on
// that CPU is left out.
TEST_F(Affinity, MaskNamingACpuOutsideTheGivenSet)
{
    struct {
        const char *mask;
        int processors;
        std::vector<int> given;
        int64_t kept;
        std::vector<int> bound;
    } cases[] = {
        {"0x6", 8, {1, 2}, 0x6, {1, 2}},
        {"0x2", 8, {1, 2}, 0x2, {1}},
        {"0x7", 8, {1, 2}, -1, {}},             // CPU 0 is not given
        {"0x8", 8, {1, 2}, -1, {}},
        {"0x7", 8, {0, 1, 2, 3, 4, 5, 6, 7}, 0x7, {0, 1, 2}}, // every CPU given: as before
        {"0x10D", 200, {2, 8, 100}, 0x10D, {2, 8}},          // CPUs 0 and 3 left out
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mask << " on " << c.processors);
        num_processors = c.processors;
        start_on(c.given);
        std::string text = c.mask;
        ASSERT_FALSE(apply_option(option_key::cpu_affinity, text.data()));
        EXPECT_EQ(opt_cpu_affinity, c.kept);
        state.affinity_called = false;
        CPU_ZERO(&state.affinity_set);
        apply_process_affinity();
        EXPECT_EQ(state.affinity_called, c.kept != -1);
        EXPECT_EQ(bound(), c.bound);
    }
}

} // namespace
