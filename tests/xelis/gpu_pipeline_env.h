// What the GPU pipeline tests share: one miner slot with its work I/O queue,
// the options the pipelines read (put back afterwards), a stand-in device, and
// the CPU hashes the pipelines must agree with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/options.h"
#include "core/thread_queue.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "support/share_env.h"
#include "xelis/cuda/hostgpu.h"
#include "xelis/gpu_miner.h"
#include "xelis/xelis_v2.h"

struct pipeline_env {
    std::vector<thread_slot> slots = std::vector<thread_slot>(2);
    thread_queue *workio_queue = queue_new();
    thread_stage *stage;
    bool saved_xel = opt_xel, saved_debug = opt_debug, saved_gpu = opt_use_gpu, saved_b3 = opt_blake3gpu;
    int saved_threads = opt_threads, saved_batch = opt_batch_size, saved_stage3 = opt_stage3_threads;

    pipeline_env()
    {
        hostgpu_reset({hostgpu_device{}});
        opt_threads = 1;
        opt_xel = false;
        opt_debug = false;
        EXPECT_TRUE(alloc_restart_flags(1));
        EXPECT_TRUE(alloc_thread_stats(1));
        slots[0] = thread_slot{};
        slots[0].id = 0;
        slots[0].q = queue_new();
        slots[1] = thread_slot{};
        slots[1].id = 1;
        slots[1].q = workio_queue;
        thread_slots = slots.data();
        workio_thread_index = 1;
        stage = static_cast<thread_stage *>(aligned_alloc(64, sizeof(thread_stage)));
        memset(static_cast<void *>(stage), 0, sizeof *stage);
        stage->scratchpad = static_cast<uint8_t *>(aligned_alloc(64, 2u << 20));
    }
    ~pipeline_env()
    {
        hybrid_pipeline_release();
        EXPECT_TRUE(hostgpu_live_objects().empty()) << hostgpu_live_objects().front();
        EXPECT_TRUE(hostgpu_faults().empty()) << hostgpu_faults().front();
        share_count();
        delete slots[0].q;
        delete workio_queue;
        free(restart_flags);
        free(thread_stats_array);
        restart_flags = nullptr;
        thread_stats_array = nullptr;
        thread_slots = nullptr;
        workio_thread_index = -1;
        free(stage->scratchpad);
        free(stage);
        opt_xel = saved_xel;
        opt_debug = saved_debug;
        opt_use_gpu = saved_gpu;
        opt_blake3gpu = saved_b3;
        opt_threads = saved_threads;
        opt_batch_size = saved_batch;
        opt_stage3_threads = saved_stage3;
    }

    // Every share submitted so far; the queue is open again afterwards.
    std::vector<mining_work> shares()
    {
        std::vector<mining_work> out = drain_submitted_shares(workio_queue);
        delete workio_queue;
        workio_queue = queue_new();
        slots[1].q = workio_queue;
        return out;
    }
    size_t share_count()
    {
        std::vector<mining_work> all = shares();
        for (auto &w : all)
            work_free(w);
        return all.size();
    }
};

// Classic work: 19 data words, the start nonce in word 19, no share target.
inline mining_work classic_work(const char *job, uint32_t start)
{
    mining_work work{};
    for (int i = 0; i < 19; i++)
        work.data[i] = 0x01020304u * uint32_t(i + 1) ^ 0xa5a5a5a5u;
    work.data[19] = start;
    work.job_id = job ? strdup(job) : nullptr;
    return work;
}

inline void put_be(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The CPU hash of a classic work's nonce, as 32 bytes.
inline std::vector<uint8_t> classic_hash(const mining_work &work, uint32_t nonce, thread_stage *stage)
{
    uint8_t input[80];
    for (int i = 0; i < 19; i++)
        put_be(input + 4 * i, work.data[i]);
    put_be(input + 76, nonce);
    std::vector<uint8_t> h(32);
    xelis_v2_hash(input, 80, h.data(), stage, 0);
    return h;
}

// The classic share target that equals this hash (little-endian words).
inline void classic_target(const std::vector<uint8_t> &h, uint32_t target[8])
{
    memcpy(target, h.data(), 32);
}

// True when a is not above b as classic hashes (word 7 most significant).
inline bool classic_le(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    uint32_t wa[8], wb[8];
    memcpy(wa, a.data(), 32);
    memcpy(wb, b.data(), 32);
    for (int i = 7; i >= 0; i--)
        if (wa[i] != wb[i])
            return wa[i] < wb[i];
    return true;
}
