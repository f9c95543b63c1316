// The host stand-in behaves as the CUDA runtime does where the program relies
// on it, and reports misuse: the allocation registry, ordered streams and
// events, the last-error rule, injected failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xelis/cuda/hostgpu.h"
#include "xelis/cuda/xel_kernels.h"
#include "xelis/gpu.h"

namespace {

struct StandIn : ::testing::Test {
    void SetUp() override { hostgpu_reset({hostgpu_device{}}); }
};

// Sets only x; y and z keep whatever gpu_dim3 gives them by default.
gpu_dim3 dim(unsigned x)
{
    gpu_dim3 d;
    d.x = x;
    return d;
}

TEST_F(StandIn, RegistryReportsLeaksDoubleFreesAndBadCopies)
{
    void *dev = nullptr, *pinned = nullptr;
    ASSERT_EQ(gpu_malloc(&dev, 4096), gpu_success);
    ASSERT_EQ(gpu_host_alloc(&pinned, 100), gpu_success);
    // Both the device buffer and the pinned host buffer are registered, and the first entry's text
    // names its size in bytes.
    std::vector<std::string> live = hostgpu_live_objects();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].find("bytes") != std::string::npos, true);

    std::vector<uint8_t> host(8192, 1);
    struct copy_case {
        void *dst;
        const void *src;
        size_t bytes;
        gpu_memcpy_kind kind;
        int rc;
    };
    uint8_t *d = static_cast<uint8_t *>(dev);
    // The device buffer is 4096 bytes. A copy is rejected when it runs past the end, as with d + 1
    // and 4096 bytes, which ends at 4097. It is also rejected when it starts at the end, or when
    // its kind disagrees with where the pointers live. The default kind has its direction
    // inferred, and 4000 + 97 = 4097 still overruns.
    std::vector<copy_case> copies = {
        {d, host.data(), 4096, gpu_memcpy_host_to_device, gpu_success},
        {d + 1, host.data(), 4096, gpu_memcpy_host_to_device, gpu_error_invalid_value}, // one byte past the end
        {d + 4096, host.data(), 1, gpu_memcpy_host_to_device, gpu_error_invalid_value},
        {host.data(), d, 4097, gpu_memcpy_device_to_host, gpu_error_invalid_value},
        {host.data(), d + 4000, 96, gpu_memcpy_device_to_host, gpu_success},
        {d, pinned, 100, gpu_memcpy_host_to_device, gpu_success},            // pinned is host memory
        {pinned, d, 100, gpu_memcpy_host_to_device, gpu_error_invalid_value}, // kinds swapped
        {host.data(), host.data() + 1, 10, gpu_memcpy_device_to_host, gpu_error_invalid_value},
        {host.data(), d + 64, 64, gpu_memcpy_default, gpu_success},
        {d + 4000, host.data(), 97, gpu_memcpy_default, gpu_error_invalid_value},
    };
    // A null stream is the default stream for every copy here.
    for (size_t i = 0; i < copies.size(); i++)
        EXPECT_EQ(gpu_memcpy_async(copies[i].dst, copies[i].src, copies[i].bytes, copies[i].kind, nullptr),
                  copies[i].rc)
            << "copy " << i;
    // Six of the ten cases are rejected, and each is noted as misuse. The accepted ones add
    // nothing.
    EXPECT_EQ(hostgpu_faults().size(), 6u);
    // Queued valid copies finish on synchronize without raising an error.
    EXPECT_EQ(gpu_stream_synchronize(nullptr), gpu_success);

    // Each of the three bad frees adds a fault, bringing the total from six to nine. Freeing null
    // succeeds and adds none.
    EXPECT_EQ(gpu_free(dev), gpu_success);
    EXPECT_EQ(gpu_free(dev), gpu_error_invalid_value);       // double free
    EXPECT_EQ(gpu_free_host(host.data()), gpu_error_invalid_value); // never allocated
    EXPECT_EQ(gpu_free(pinned), gpu_error_invalid_value);    // wrong kind
    EXPECT_EQ(gpu_free_host(pinned), gpu_success);
    EXPECT_EQ(gpu_free(nullptr), gpu_success);
    EXPECT_EQ(hostgpu_faults().size(), 9u);
    // Once both buffers are freed, nothing is left live.
    EXPECT_TRUE(hostgpu_live_objects().empty());
}

TEST_F(StandIn, DeviceMemoryIsBoundedByTheDevice)
{
    // The device has 1 MiB. The first 700 KiB fits, but another 400 KiB would need 1100 KiB, so it
    // fails and b stays null.
    hostgpu_device small;
    small.total_mem = 1 << 20;
    hostgpu_reset({small});
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(gpu_malloc(&a, 700 << 10), gpu_success);
    EXPECT_EQ(gpu_malloc(&b, 400 << 10), gpu_error_memory_allocation);
    EXPECT_EQ(b, nullptr);
    size_t free_bytes = 0, total = 0;
    EXPECT_EQ(gpu_mem_get_info(&free_bytes, &total), gpu_success);
    EXPECT_EQ(total, size_t(1) << 20);
    // Free memory is 1024 - 700 = 324 KiB, reported against the device's total.
    EXPECT_EQ(free_bytes, size_t(324) << 10);
    EXPECT_EQ(gpu_free(a), gpu_success);
    // After a is freed, the same 400 KiB request fits.
    ASSERT_EQ(gpu_malloc(&b, 400 << 10), gpu_success);
    EXPECT_EQ(gpu_free(b), gpu_success);
}

TEST_F(StandIn, LastErrorRule)
{
    EXPECT_EQ(gpu_get_last_error(), gpu_success);
    void *p = nullptr;
    // Only the first call to cudaMalloc from here on fails. Call names follow the CUDA runtime's,
    // not the gpu_ wrappers'.
    hostgpu_fail_call("cudaMalloc", 1, gpu_error_memory_allocation);
    EXPECT_EQ(gpu_malloc(&p, 16), gpu_error_memory_allocation);
    // A later success leaves the error in place; reading it clears it.
    ASSERT_EQ(gpu_malloc(&p, 16), gpu_success);
    // A failed call's error stays as the last error until read, whatever succeeds in between. The
    // second read then finds it cleared.
    EXPECT_EQ(gpu_get_last_error(), gpu_error_memory_allocation);
    EXPECT_EQ(gpu_get_last_error(), gpu_success);

    // Launch errors are seen only through the last error.
    gpu_launch_xel_stage_1_cuda(dim(1), dim(2048), 0, nullptr, nullptr, nullptr, 0);
    // A block of 2048 threads is above CUDA's 1024-per-block limit. The launch returns nothing, so
    // the rejection shows only here.
    EXPECT_EQ(gpu_get_last_error(), gpu_error_invalid_configuration);
    // A grid of zero blocks is rejected the same way.
    gpu_launch_xel_stage_1_cuda(dim(0), dim(128), 0, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(gpu_get_last_error(), gpu_error_invalid_configuration);

    // A kernel touching memory it was not given faults when it runs, and the
    // fault sticks until the device is reset.
    uint8_t *in = static_cast<uint8_t *>(p);
    // The 16-byte buffer is far smaller than what stage 1 reads and writes for one item. The
    // launch is accepted, and the bad access surfaces only when the stream runs.
    gpu_launch_xel_stage_1_cuda(dim(1), dim(128), 0, nullptr, in, in, 1);
    EXPECT_EQ(gpu_get_last_error(), gpu_success);
    EXPECT_EQ(gpu_stream_synchronize(nullptr), gpu_error_illegal_address);
    // Unlike an ordinary error, a fault from a running kernel is not cleared by reading it.
    EXPECT_EQ(gpu_get_last_error(), gpu_error_illegal_address);
    EXPECT_EQ(gpu_get_last_error(), gpu_error_illegal_address);
    void *q = nullptr;
    // Until the reset, even unrelated calls return the sticky fault.
    EXPECT_EQ(gpu_malloc(&q, 16), gpu_error_illegal_address);
    EXPECT_FALSE(hostgpu_faults().empty());
    // The reset clears the fault and also frees p, leaving the registry empty.
    EXPECT_EQ(gpu_device_reset(), gpu_success);
    EXPECT_EQ(gpu_get_last_error(), gpu_success);
    EXPECT_TRUE(hostgpu_live_objects().empty());

    // Error texts are libcudart's.
    EXPECT_STREQ(gpu_get_error_string(35), "CUDA driver version is insufficient for CUDA runtime version");
    EXPECT_STREQ(gpu_get_error_string(209), "no kernel image is available for execution on the device");
    EXPECT_STREQ(gpu_get_error_string(701), "too many resources requested for launch");
}

TEST_F(StandIn, InjectedFailuresCountTheirCalls)
{
    void *a = nullptr, *b = nullptr, *c = nullptr;
    // "alloc" matches both device and host allocations, so its second call fails, the
    // gpu_malloc_host. The count keeps rising after a failure.
    hostgpu_fail_call("alloc", 2, gpu_error_memory_allocation);
    EXPECT_EQ(gpu_malloc(&a, 16), gpu_success);
    EXPECT_EQ(gpu_malloc_host(&b, 16), gpu_error_memory_allocation);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(gpu_malloc_host(&b, 16), gpu_success);
    // "*" matches any call. Only the next one fails; the retry succeeds.
    hostgpu_fail_call("*", 1, gpu_error_no_device);
    EXPECT_EQ(gpu_set_device(0), gpu_error_no_device);
    EXPECT_EQ(gpu_set_device(0), gpu_success);
    hostgpu_fail_call("cudaFree", 1, gpu_error_illegal_address);
    // The failed free leaves a registered; only the device reset below reclaims it.
    EXPECT_EQ(gpu_free(a), gpu_error_illegal_address);
    EXPECT_EQ(gpu_device_reset(), gpu_success); // frees what the fault left
    EXPECT_TRUE(hostgpu_live_objects().empty());
    EXPECT_EQ(gpu_malloc(&c, 8), gpu_success);
    EXPECT_EQ(gpu_free(c), gpu_success);
    // Counts include failed calls: a, the failed b, b and c give 4 allocs, and the failed free of
    // a and the free of c give 2.
    EXPECT_EQ(hostgpu_call_count("alloc"), 4);
    EXPECT_EQ(hostgpu_call_count("cudaFree"), 2);
}

TEST_F(StandIn, StreamsRunInOrderWhenWaitedFor)
{
    gpu_stream_t s = nullptr;
    ASSERT_EQ(gpu_stream_create(&s), gpu_success);
    gpu_event_t e0 = nullptr, e1 = nullptr;
    ASSERT_EQ(gpu_event_create(&e0), gpu_success);
    ASSERT_EQ(gpu_event_create(&e1), gpu_success);
    float ms = -1;
    // Timing events that were never recorded fails, and the failure also becomes the last error.
    EXPECT_EQ(gpu_event_elapsed_time(&ms, e0, e1), gpu_error_invalid_resource_handle); // never recorded
    EXPECT_EQ(gpu_get_last_error(), gpu_error_invalid_resource_handle);

    void *d = nullptr, *pinned = nullptr;
    ASSERT_EQ(gpu_malloc(&d, 64), gpu_success);
    // Pinned: a copy into pageable memory would be done before the call returns.
    ASSERT_EQ(gpu_host_alloc(&pinned, 64), gpu_success);
    // Because b is pinned, the device-to-host copy into it waits in the stream instead of
    // completing on return.
    char a[64], *b = static_cast<char *>(pinned);
    memset(a, 'x', sizeof a);
    memset(b, 0, 64);
    ASSERT_EQ(gpu_event_record(e0, s), gpu_success);
    ASSERT_EQ(gpu_memcpy_async(d, a, 64, gpu_memcpy_host_to_device, s), gpu_success);
    ASSERT_EQ(gpu_memcpy_async(b, d, 64, gpu_memcpy_device_to_host, s), gpu_success);
    ASSERT_EQ(gpu_event_record(e1, s), gpu_success);
    EXPECT_EQ(b[0], 0); // nothing ran yet
    EXPECT_EQ(gpu_event_elapsed_time(&ms, e0, e1), gpu_error_not_ready);
    // The first query reports not ready. It is not stored as the last error, and by the second
    // query the stream has drained and b holds a's 'x' bytes.
    EXPECT_EQ(gpu_stream_query(s), gpu_error_not_ready);
    EXPECT_EQ(gpu_get_last_error(), gpu_success); // "not ready" is no error
    EXPECT_EQ(gpu_stream_query(s), gpu_success);
    EXPECT_EQ(memcmp(a, b, 64), 0);
    EXPECT_EQ(gpu_event_synchronize(e1), gpu_success);
    EXPECT_EQ(gpu_event_elapsed_time(&ms, e0, e1), gpu_success);
    EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(gpu_stream_query(s), gpu_success);

    EXPECT_EQ(gpu_free(d), gpu_success);
    EXPECT_EQ(gpu_free_host(pinned), gpu_success);
    EXPECT_EQ(gpu_event_destroy(e0), gpu_success);
    EXPECT_EQ(gpu_event_destroy(e1), gpu_success);
    EXPECT_EQ(gpu_stream_destroy(s), gpu_success);
    EXPECT_EQ(gpu_stream_destroy(s), gpu_error_invalid_resource_handle);
    // The only fault is the second destroy. The elapsed-time query on unrecorded events failed
    // without being noted as misuse.
    EXPECT_EQ(hostgpu_faults().size(), 1u);
    EXPECT_TRUE(hostgpu_live_objects().empty());
}

TEST_F(StandIn, DevicesAndTheirQueries)
{
    hostgpu_device a, b;
    b.name = "second";
    b.major = 9;
    b.minor = 0;
    // The second device has 132 multiprocessors. The default one has 4, as the block count below
    // shows.
    b.multiprocessors = 132;
    hostgpu_reset({a, b});
    int count = 0;
    ASSERT_EQ(gpu_get_device_count(&count), gpu_success);
    EXPECT_EQ(count, 2);
    gpu_device_prop p;
    ASSERT_EQ(gpu_get_device_properties(&p, 1), gpu_success);
    EXPECT_STREQ(p.name, "second");
    EXPECT_EQ(gpu_get_device_properties(&p, 2), gpu_error_invalid_device);
    EXPECT_EQ(gpu_set_device(-1), gpu_error_invalid_device);

    // Occupancy: the self-test's grid fills every multiprocessor.
    int blocks = 0;
    // This gives the blocks of 128 threads that fit on one multiprocessor. The self-test's grid is
    // that figure times the current device's multiprocessor count.
    ASSERT_EQ(gpu_occupancy_max_active_blocks(&blocks, gpu_kernel_xel_stage_1, 128, 0, 0), gpu_success);
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(xel_stage_1_max_blocks(128, gpu_kernel_xel_stage_1), 4 * blocks);
    ASSERT_EQ(gpu_set_device(1), gpu_success);
    EXPECT_EQ(xel_stage_1_max_blocks(128, gpu_kernel_xel_stage_1), 132 * blocks);
    // A block size of zero is rejected.
    EXPECT_EQ(gpu_occupancy_max_active_blocks(&blocks, gpu_kernel_xel_stage_1, 0, 0, 0), gpu_error_invalid_value);

    // Capability 9.0 has no machine code in the program.
    void *d = nullptr;
    // The buffer holds 112 input bytes plus a scratchpad, so the launch can fail only because of
    // the device's capability.
    ASSERT_EQ(gpu_malloc(&d, 112 + XEL_SCRATCHPAD_BYTES), gpu_success);
    uint8_t *p8 = static_cast<uint8_t *>(d);
    gpu_launch_xel_stage_1_cuda(dim(1), dim(128), 0, nullptr, p8, p8 + 112, 0);
    // A missing kernel image shows up at launch, through the last error.
    EXPECT_EQ(gpu_get_last_error(), gpu_error_no_kernel_image);
    EXPECT_EQ(gpu_free(d), gpu_success);

    // With no devices, the count query fails and still writes 0 to count.
    hostgpu_reset({});
    EXPECT_EQ(gpu_get_device_count(&count), gpu_error_no_device);
    EXPECT_EQ(count, 0);
    hostgpu_reset({a});
    // The injected error replaces the count query's result even though a device exists.
    hostgpu_set_device_count_error(gpu_error_insufficient_driver);
    EXPECT_EQ(gpu_get_device_count(&count), gpu_error_insufficient_driver);
}

// CUDA's current device belongs to each host thread, and a new thread starts
// on device 0: allocations, streams and launches follow the calling thread's
// device, and a launch cannot use another device's stream or memory.
TEST_F(StandIn, CurrentDeviceBelongsToEachThread)
{
    hostgpu_device small, large;
    small.total_mem = std::size_t(4096) << 20;
    large.total_mem = std::size_t(8192) << 20;
    hostgpu_reset({small, large});
    // Only the main thread moves to device 1. The allocation, stream and memory query that follow
    // all belong to device 1.
    ASSERT_EQ(gpu_set_device(1), gpu_success);
    void *on1 = nullptr;
    gpu_stream_t stream1 = nullptr;
    ASSERT_EQ(gpu_malloc(&on1, 1000), gpu_success);
    ASSERT_EQ(gpu_stream_create(&stream1), gpu_success);
    std::size_t free_bytes = 0, total = 0;
    ASSERT_EQ(gpu_mem_get_info(&free_bytes, &total), gpu_success);
    EXPECT_EQ(total, large.total_mem);

    int seen = -1, in_foreign_stream = -1, on_foreign_memory = -1, own = -1;
    std::size_t thread_total = 0;
    // The new thread does not inherit device 1. It sees device 0, that device's 4096 MiB total,
    // and allocates there.
    std::thread other([&] {
        gpu_get_device(&seen);
        gpu_mem_get_info(&free_bytes, &thread_total);
        void *on0 = nullptr;
        gpu_malloc(&on0, 3000);
        uint8_t *p0 = static_cast<uint8_t *>(on0), *p1 = static_cast<uint8_t *>(on1);
        // stream1 belongs to device 1, so the launch is refused at once with a bad handle.
        gpu_launch_blake3_cuda_batch(dim(1), dim(256), 0, stream1, p0, 1000, p0 + 1000, 1);
        in_foreign_stream = gpu_get_last_error();
        // Memory from device 1 used on device 0's default stream faults only when the stream is
        // synchronized.
        gpu_launch_blake3_cuda_batch(dim(1), dim(256), 0, nullptr, p1, 1000, p0 + 1000, 1);
        on_foreign_memory = gpu_stream_synchronize(nullptr);
        // This reset also discards the main thread's on1 and stream1, along with the launch record
        // and the faults from the two foreign launches.
        hostgpu_reset({small, large}); // the fault is the device's; start clean
        gpu_malloc(&on0, 3000);
        p0 = static_cast<uint8_t *>(on0);
        gpu_launch_blake3_cuda_batch(dim(1), dim(256), 0, nullptr, p0, 1000, p0 + 1000, 1);
        own = gpu_stream_synchronize(nullptr);
        gpu_free(on0);
    });
    other.join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(thread_total, small.total_mem);
    EXPECT_EQ(in_foreign_stream, gpu_error_invalid_resource_handle);
    EXPECT_EQ(on_foreign_memory, gpu_error_illegal_address);
    EXPECT_EQ(own, gpu_success);
    // Only the launch made after the reset is recorded, and it ran on device 0.
    std::vector<hostgpu_launch> launches = hostgpu_launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].device, 0);
    EXPECT_EQ(hostgpu_device_used(0), 0u);
    EXPECT_TRUE(hostgpu_faults().empty());
}

TEST_F(StandIn, MemoryIsAccountedOnTheCurrentDevice)
{
    hostgpu_reset({hostgpu_device{}, hostgpu_device{}});
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(gpu_malloc(&a, 100), gpu_success);
    ASSERT_EQ(gpu_set_device(1), gpu_success);
    ASSERT_EQ(gpu_malloc(&b, 300), gpu_success);
    EXPECT_EQ(hostgpu_device_used(0), 100u);
    EXPECT_EQ(hostgpu_device_used(1), 300u);
    // The free is charged to device 0, where a was allocated, although device 1 is current.
    EXPECT_EQ(gpu_free(a), gpu_success); // a free needs no particular device
    EXPECT_EQ(hostgpu_device_used(0), 0u);
    EXPECT_EQ(gpu_free(b), gpu_success);
    EXPECT_EQ(hostgpu_device_used(1), 0u);
}

// Every queued copy is recorded with whether its host side is pinned; a copy
// from the device into pageable memory is done before the call returns, as
// CUDA's is, while one into pinned memory waits in its stream.
TEST_F(StandIn, CopiesRecordWhetherTheHostSideIsPinned)
{
    void *dev = nullptr, *pinned = nullptr;
    ASSERT_EQ(gpu_malloc(&dev, 256), gpu_success);
    ASSERT_EQ(gpu_host_alloc(&pinned, 256), gpu_success);
    gpu_stream_t s = nullptr;
    ASSERT_EQ(gpu_stream_create(&s), gpu_success);
    uint8_t *d = static_cast<uint8_t *>(dev), *p = static_cast<uint8_t *>(pinned);
    std::vector<uint8_t> pageable(256, 0);
    // The pinned buffer is filled with 7s. Each copy below either carries that value or is checked
    // against it.
    memset(p, 7, 256);

    ASSERT_EQ(gpu_memcpy_async(d, p, 256, gpu_memcpy_host_to_device, s), gpu_success);
    // Both pinned copies stay queued until the stream is queried or synchronized.
    ASSERT_EQ(gpu_memcpy_async(p + 128, d, 128, gpu_memcpy_device_to_host, s), gpu_success);
    EXPECT_EQ(gpu_stream_query(s), gpu_error_not_ready); // still queued
    EXPECT_EQ(gpu_stream_query(s), gpu_success);
    ASSERT_EQ(gpu_memcpy_async(d, pageable.data(), 16, gpu_memcpy_host_to_device, s), gpu_success);
    // d + 16 holds 7s from the first copy. This device-to-host copy into pageable memory is
    // complete on return.
    ASSERT_EQ(gpu_memcpy_async(pageable.data() + 128, d + 16, 16, gpu_memcpy_device_to_host, s), gpu_success);
    EXPECT_EQ(pageable[128], 7); // done on return
    EXPECT_EQ(gpu_stream_query(s), gpu_success);
    ASSERT_EQ(gpu_memcpy_async(d + 200, p, 50, gpu_memcpy_default, s), gpu_success);
    ASSERT_EQ(gpu_memcpy_async(d, d + 128, 64, gpu_memcpy_device_to_device, s), gpu_success);
    // 250 + 8 = 258 runs past the 256-byte buffer, so this copy is rejected and not recorded.
    ASSERT_EQ(gpu_memcpy_async(d + 250, p, 8, gpu_memcpy_host_to_device, s), gpu_error_invalid_value); // not queued
    EXPECT_EQ(gpu_stream_synchronize(s), gpu_success);

    struct want {
        int kind;
        std::size_t bytes;
        bool to_host, pinned;
    } wants[] = {
        {gpu_memcpy_host_to_device, 256, false, true}, {gpu_memcpy_device_to_host, 128, true, true},
        {gpu_memcpy_host_to_device, 16, false, false}, {gpu_memcpy_device_to_host, 16, true, false},
        {gpu_memcpy_default, 50, false, true},         {gpu_memcpy_device_to_device, 64, false, true},
    };
    std::vector<hostgpu_copy> copies = hostgpu_copies();
    // Six copies are recorded, in call order; the rejected copy is not among them.
    ASSERT_EQ(copies.size(), std::size(wants));
    for (size_t i = 0; i < copies.size(); i++) {
        EXPECT_EQ(copies[i].kind, wants[i].kind) << i;
        EXPECT_EQ(copies[i].bytes, wants[i].bytes) << i;
        EXPECT_EQ(copies[i].to_host, wants[i].to_host) << i;
        EXPECT_EQ(copies[i].host_pinned, wants[i].pinned) << i;
    }
    EXPECT_EQ(gpu_stream_destroy(s), gpu_success);
    EXPECT_EQ(gpu_free(dev), gpu_success);
    EXPECT_EQ(gpu_free_host(pinned), gpu_success);
    // A reset also empties the copy log.
    hostgpu_reset({hostgpu_device{}});
    EXPECT_TRUE(hostgpu_copies().empty());
}

} // namespace

namespace {

// CUDA does not support a child forked after its parent used the runtime: the
// child's calls fail with an initialization error. A child of a parent that
// never used it may; so may one that resets the stand-in (a test's fresh start).
TEST_F(StandIn, ForkedChildOfAUserGetsInitializationError)
{
    int count = 0;
    // The parent uses the runtime first, so a forked child inherits a runtime that was already
    // used.
    ASSERT_EQ(gpu_get_device_count(&count), gpu_success);
    struct child_case {
        const char *name;
        bool reset_first;
        int want;
    } cases[] = {{"inherits the runtime", false, gpu_error_initialization}, {"resets first", true, gpu_success}};
    for (const child_case &c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.reset_first)
                hostgpu_reset({hostgpu_device{}});
            int n = 0;
            void *p = nullptr;
            int rc = gpu_get_device_count(&n);
            int alloc = gpu_malloc(&p, 64);
            // Both calls must return the expected code for the child to exit 0. _exit leaves
            // without running exit handlers or flushing stdio inherited from gtest.
            _exit(rc == c.want && alloc == c.want ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    }
    EXPECT_EQ(std::string(gpu_get_error_string(gpu_error_initialization)), "initialization error");
    // The parent itself goes on.
    EXPECT_EQ(gpu_get_device_count(&count), gpu_success);
}

// A device reset frees the device's memory, streams and events: a thread
// still using them makes calls that fail and are noted as misuse.
TEST_F(StandIn, WhatAResetFreedIsMisuseAfterwards)
{
    void *dev = nullptr, *pinned = nullptr;
    gpu_stream_t stream = nullptr;
    gpu_event_t event = nullptr;
    ASSERT_EQ(gpu_malloc(&dev, 4096), gpu_success);
    ASSERT_EQ(gpu_host_alloc(&pinned, 4096), gpu_success);
    ASSERT_EQ(gpu_stream_create(&stream), gpu_success);
    ASSERT_EQ(gpu_event_create(&event), gpu_success);
    // The reset frees the buffers, stream and event without counting anything as misuse.
    ASSERT_EQ(gpu_device_reset(), gpu_success);
    EXPECT_TRUE(hostgpu_live_objects().empty());
    EXPECT_TRUE(hostgpu_faults().empty());

    std::vector<uint8_t> host(4096);
    uint8_t *d = static_cast<uint8_t *>(dev);
    // dev and pinned now point at freed memory, so copies touching them are rejected.
    EXPECT_EQ(gpu_memcpy_async(d + 16, host.data(), 64, gpu_memcpy_host_to_device, nullptr), gpu_error_invalid_value);
    EXPECT_EQ(gpu_memcpy_async(host.data(), pinned, 64, gpu_memcpy_host_to_host, nullptr), gpu_error_invalid_value);
    EXPECT_EQ(gpu_stream_synchronize(stream), gpu_error_invalid_resource_handle);
    EXPECT_EQ(gpu_event_record(event, nullptr), gpu_error_invalid_resource_handle);
    // A launch on freed memory is rejected at launch, through the last error, not as a later
    // fault.
    gpu_launch_blake3_cuda_batch(dim(1), dim(256), 0, nullptr, d, 64, d + 64, 1);
    EXPECT_EQ(gpu_get_last_error(), gpu_error_invalid_value);
    EXPECT_EQ(gpu_free(dev), gpu_error_invalid_value);
    EXPECT_EQ(gpu_free_host(pinned), gpu_error_invalid_value);
    EXPECT_EQ(gpu_stream_destroy(stream), gpu_error_invalid_resource_handle);
    EXPECT_EQ(gpu_event_destroy(event), gpu_error_invalid_resource_handle);
    std::vector<std::string> faults = hostgpu_faults();
    // That is two copies, stream sync, event record, the launch, two frees and two destroys, nine
    // in all. Each fault names the device reset as the cause.
    ASSERT_EQ(faults.size(), 9u);
    for (const std::string &f : faults)
        EXPECT_NE(f.find("device reset"), std::string::npos) << f;
    // New memory after the reset is fine.
    ASSERT_EQ(gpu_malloc(&dev, 64), gpu_success);
    EXPECT_EQ(gpu_free(dev), gpu_success);
    // A fresh allocation and its free after the reset add no fault.
    EXPECT_EQ(hostgpu_faults().size(), 9u);
}

} // namespace
