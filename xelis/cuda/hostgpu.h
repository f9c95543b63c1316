// Control of the host stand-in for the CUDA runtime (tests and brindle-hostgpu).
//
// The stand-in keeps device and pinned memory in host memory and records
// every allocation, so that leaks, double frees and copies out of range are
// found; streams are ordered queues run when the host waits on them (all
// streams share one issue order, a legal CUDA schedule); a kernel launch runs
// the host-compiled kernel once for every block and thread. Failures with
// CUDA's codes can be injected at a chosen call.
//
// As in CUDA, the current device belongs to each host thread and a new thread
// starts on device 0: allocations, streams and launches go to the calling
// thread's current device, and a launch on a stream of another device fails.
// An asynchronous copy from the device into pageable host memory returns only
// once the copy is done, as CUDA's does.
//
// Two more rules of CUDA that a program could break unseen on the host: a
// process forked after its parent used the runtime gets error 3
// (initialization error) from every call, and memory, streams and events that
// a device reset freed are misuse when used again (the call fails and a
// fault is noted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct hostgpu_device {
    std::string name = "Brindle host stand-in GPU";
    int major = 8;
    int minor = 6;
    std::size_t total_mem = std::size_t(8192) << 20; // what cudaMalloc may hand out
    int multiprocessors = 4;
    int properties_error = 0; // non-zero: cudaGetDeviceProperties fails with it
};

// Forgets every device, allocation, stream, event, failure and hook and starts
// again with these devices (none: cudaGetDeviceCount answers 100). The state
// before the first reset is one default device. The calling process becomes
// the one that may use the runtime (a forked test child resets first).
void hostgpu_reset(const std::vector<hostgpu_device> &devices);

// Every kernel of later launches takes this long to run, so that a test can
// catch the program in the middle of a batch.
void hostgpu_set_kernel_delay(std::chrono::milliseconds delay);

// cudaGetDeviceCount fails with `code` (0: works again).
void hostgpu_set_device_count_error(int code);

// The nth call (1 = the next one) of `call` fails with `code`, without any
// effect. `call` is a CUDA runtime name ("cudaMalloc", "cudaStreamSynchronize",
// "cudaLaunchKernel", ...), "alloc" for any of cudaMalloc, cudaHostAlloc and
// cudaMallocHost, or "*" for any call. Several failures may be pending.
void hostgpu_fail_call(const std::string &call, int nth, int code);

// Calls made since the last reset, counted like hostgpu_fail_call counts them.
int hostgpu_call_count(const std::string &call);

// Items for which `hard` is true are left to the CPU by the hybrid kernel.
void hostgpu_set_hard_items(std::function<bool(uint64_t item)> hard);

// Called with the pass number (0..2) and the seed R it starts from, for every
// stage-3 pass of every item; null removes it.
void hostgpu_set_pass_hook(std::function<void(uint64_t pass, uint64_t R)> hook);

// Called at every cudaDeviceReset that goes ahead, before it frees anything,
// with the number of allocations, streams and events still live; null
// removes it.
void hostgpu_set_reset_hook(std::function<void(std::size_t live)> hook);

// The per-thread stack limit of a device (1,024 bytes until set).
std::size_t hostgpu_stack_limit(int device);

// What is still allocated or created: one line per device or pinned
// allocation, stream and event, e.g. "device 4096 bytes".
std::vector<std::string> hostgpu_live_objects();

// Misuse seen since the last reset: double or unknown frees, copies and
// kernel arguments out of range, unknown handles. Empty when all was right.
std::vector<std::string> hostgpu_faults();

// Every kernel launch since the last reset, failed ones included, for tests
// of the launchers.
struct hostgpu_launch {
    std::string kernel;
    unsigned grid = 0, block = 0;
    std::size_t shared = 0;
    bool on_default_stream = false;
    int device = 0; // the launching thread's current device
};
std::vector<hostgpu_launch> hostgpu_launches();

// Bytes of device memory now allocated on a device.
std::size_t hostgpu_device_used(int device);

// Every cudaMemcpyAsync since the last reset that was queued.
struct hostgpu_copy {
    int kind = 0;             // the gpu_memcpy_kind as given
    std::size_t bytes = 0;
    bool to_host = false;     // the destination is host memory
    bool host_pinned = false; // every host side is a pinned allocation (true without one)
};
std::vector<hostgpu_copy> hostgpu_copies();
