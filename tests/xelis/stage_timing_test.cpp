// Stage-timing rings: the append, the rate of a ring and of several threads,
// the report line, and the timing done by the XELIS v2 hash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/options.h"
#include "mining/work.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "xelis/stage_timing.h"
#include "xelis/xelis_v2.h"

namespace {

constexpr int ring_threads = 4;

// The rings of start-up, made once per process and emptied for each test.
void empty_rings()
{
    if (!stage_rate_rings[0]) {
        bool timing = opt_detail_timing;
        opt_detail_timing = false; // no report thread here
        ASSERT_TRUE(stage_timing_start(ring_threads));
        opt_detail_timing = timing;
    }
    ASSERT_EQ(stage_rate_ring_threads, ring_threads);
    for (rate_ring *array : stage_rate_rings)
        memset(static_cast<void *>(array), 0, sizeof(rate_ring) * ring_threads);
}

struct restore_options {
    bool timing = opt_detail_timing;
    int threads = opt_threads;
    ~restore_options()
    {
        opt_detail_timing = timing;
        opt_threads = threads;
    }
};

TEST(StageTiming, RingRate)
{
    empty_rings();
    rate_ring &ring = stage_rate_rings[RATE_STAGE1][0];
    EXPECT_EQ(rate_ring_rate(ring), 0.0); // empty
    for (int i = 0; i < 3; i++)
        rate_ring_append(ring, 1000000, 1700000000 + i);
    EXPECT_DOUBLE_EQ(rate_ring_rate(ring), 1000.0);
    EXPECT_EQ(ring.samples[2].wall_time.load(), 1700000002);

    rate_ring &zero = stage_rate_rings[RATE_STAGE1][1];
    rate_ring_append(zero, 0, 0); // a count without time is no rate
    EXPECT_EQ(rate_ring_rate(zero), 0.0);
}

TEST(StageTiming, RingWrapsAtCapacity)
{
    empty_rings();
    rate_ring &ring = stage_rate_rings[RATE_E2E][3];
    for (uint64_t i = 0; i < RATE_RING_CAPACITY; i++)
        rate_ring_append(ring, 2000, int64_t(i));
    EXPECT_EQ(ring.next.load(), 0u);
    EXPECT_EQ(ring.count.load(), RATE_RING_CAPACITY);
    EXPECT_EQ(ring.samples[0].duration_ns.load(), 2000);

    rate_ring_append(ring, 7000, 123);
    EXPECT_EQ(ring.next.load(), 1u);
    EXPECT_EQ(ring.count.load(), RATE_RING_CAPACITY);
    EXPECT_EQ(ring.samples[0].duration_ns.load(), 7000);
    EXPECT_EQ(ring.samples[0].wall_time.load(), 123);
    EXPECT_EQ(ring.samples[1].duration_ns.load(), 2000);
    // The rate covers the last 100,000 samples: one of 7 us and the rest of 2 us.
    EXPECT_DOUBLE_EQ(rate_ring_rate(ring), 100000.0 / ((99999.0 * 2000 + 7000) / 1e9));
}

TEST(StageTiming, ThreadsAreSummedPerStage)
{
    empty_rings();
    // 500 H/s on thread 0, 300 H/s on thread 1, both in stage 3.
    for (int i = 0; i < 2; i++)
        rate_ring_append(stage_rate_rings[RATE_STAGE3][0], 2000000, 0);
    for (int64_t ns : {3333333, 3333333, 3333334})
        rate_ring_append(stage_rate_rings[RATE_STAGE3][1], ns, 0);
    // A thread beyond the count asked for is not summed.
    rate_ring_append(stage_rate_rings[RATE_STAGE3][2], 1000000, 0);

    double rates[RATE_STAGE_COUNT];
    stage_timing_rates(2, rates);
    EXPECT_DOUBLE_EQ(rates[RATE_STAGE3], 800.0);
    EXPECT_EQ(rates[RATE_STAGE1], 0.0);
    stage_timing_rates(0, rates);
    for (double rate : rates)
        EXPECT_EQ(rate, 0.0);
    // More threads than rings: only the rings there are.
    stage_timing_rates(ring_threads + 5, rates);
    EXPECT_DOUBLE_EQ(rates[RATE_STAGE3], 1800.0);
}

TEST(StageTiming, ReportLine)
{
    empty_rings();
    restore_options restore;
    opt_threads = 2;
    log_capture log;
    rolling_rate_report();
    EXPECT_TRUE(log.has("[CPU][ROLLING 100000]  Stage1: 0.00 H/s | Stage3: 0.00 H/s | "
                        "Blake3: 0.00 H/s | Memcpy: 0.00 H/s |  E2E: 0.00 H/s\n"))
        << (log.messages().empty() ? "" : log.messages().back());

    for (int i = 0; i < 3; i++)
        rate_ring_append(stage_rate_rings[RATE_BLAKE3][1], 1000000, 0);
    log.clear();
    rolling_rate_report();
    EXPECT_TRUE(log.contains("Blake3: 1000.00 H/s |"));
}

TEST(StageTiming, ReportThreadPrintsAtOnce)
{
    empty_rings();
    restore_options restore;
    log_capture log;
    // Detached, as start-up runs it; it sleeps 30 s after its first line.
    std::thread(rolling_rate_thread, nullptr).detach();
    bool seen = false;
    for (int i = 0; i < 500 && !seen; i++) {
        seen = log.contains("[CPU][ROLLING 100000]");
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
}

struct owned_stage {
    thread_stage *stage;
    owned_stage()
    {
        stage = static_cast<thread_stage *>(aligned_alloc(64, sizeof(thread_stage)));
        memset(static_cast<void *>(stage), 0, sizeof *stage);
        stage->scratchpad = static_cast<uint8_t *>(aligned_alloc(64, 2u << 20));
    }
    ~owned_stage()
    {
        free(stage->scratchpad);
        free(stage);
    }
};

TEST(StageTiming, HashLeavesOneSamplePerStageOnlyWithTheFlag)
{
    empty_rings();
    restore_options restore;
    owned_stage s;
    uint8_t input[112] = {1, 2, 3}, out[32];

    opt_detail_timing = false;
    xelis_v2_hash(input, 112, out, s.stage, 1);
    for (rate_ring *array : stage_rate_rings)
        for (int t = 0; t < ring_threads; t++) {
            EXPECT_EQ(array[t].count.load(), 0u);
            EXPECT_EQ(array[t].next.load(), 0u);
            EXPECT_EQ(array[t].samples[0].wall_time.load(), 0);
        }

    opt_detail_timing = true;
    xelis_v2_hash(input, 112, out, s.stage, 1);
    int64_t steps = 0;
    for (rate_ring *array : stage_rate_rings) {
        EXPECT_EQ(array[0].count.load(), 0u);
        EXPECT_EQ(array[1].count.load(), 1u);
        EXPECT_GE(array[1].samples[0].duration_ns.load(), 0);
        EXPECT_GT(array[1].samples[0].wall_time.load(), 0);
        if (array != stage_rate_rings[RATE_E2E])
            steps += array[1].samples[0].duration_ns.load();
    }
    EXPECT_GT(stage_rate_rings[RATE_STAGE3][1].samples[0].duration_ns.load(), 0);
    EXPECT_GE(stage_rate_rings[RATE_E2E][1].samples[0].duration_ns.load(), steps);

    // A thread index outside the rings times nothing and touches nothing.
    for (int index : {-1, ring_threads, 1000})
        xelis_v2_hash(input, 112, out, s.stage, index);
    for (rate_ring *array : stage_rate_rings)
        EXPECT_EQ(array[0].count.load() + array[1].count.load() + array[2].count.load() + array[3].count.load(), 1u);
}

// Start-up makes the rings in every run and starts the report only with
// detail-timing; without XELIS hashing its rates are 0.
TEST(StageTiming, StartupStartsTheReportWithDetailTiming)
{
    using namespace std::chrono_literals;
    temp_dir home;
    const char *line = "[CPU][ROLLING 100000]  Stage1: 0.00 H/s | Stage3: 0.00 H/s | Blake3: 0.00 H/s | "
                       "Memcpy: 0.00 H/s |  E2E: 0.00 H/s";
    for (bool timing : {true, false}) {
        std::vector<std::string> args = {"-u", "hoosat:x", "--benchmark", "-t", "1", "--time-limit", "1",
                                         "--api-bind", "0"};
        if (timing)
            args.push_back("--detail-timing");
        spawned_process p(args, {"HOME=" + home.path});
        ASSERT_TRUE(p.started());
        ASSERT_EQ(p.wait_exit(30s), 0) << p.out() << p.err();
        EXPECT_EQ(p.plain_out().find(line) != std::string::npos, timing) << p.plain_out();
    }
}

} // namespace
