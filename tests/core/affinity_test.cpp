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

} // namespace
