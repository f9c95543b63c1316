// The host stand-in for the CUDA runtime: fake devices, device and pinned
// memory in host memory with a registry, streams as one ordered queue run
// when the host waits, kernels run on the host thread by thread, CUDA's
// last-error rule and injectable failures. See hostgpu.h.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "xelis/cuda/gpu_error_text.h"
#include "xelis/cuda/gpu_runtime.h"
#include "xelis/cuda/hostgpu.h"
#include "xelis/cuda/xel_kernels.h"

// The block and thread coordinates read by host-compiled kernel code. The queued launch body sets
// them on whichever thread drains the queue, before each call of the kernel body. Being
// thread_local, they never leak between threads.
thread_local gpu_uint3 blockIdx, threadIdx, blockDim, gridDim;

// A stream knows only the device that was current when it was created. A launch compares this with
// the caller's current device, and gpu_device_reset moves the streams of the current device into
// reset_streams.
struct gpu_stream_st {
    int device;
};
// recorded is set when a record is queued. done and at are set when that queued operation runs.
// Elapsed time needs both flags on both events.
struct gpu_event_st {
    bool recorded = false;
    bool done = false;
    std::chrono::steady_clock::time_point at;
};

namespace {

enum alloc_kind { kind_device, kind_pinned };

// size is the requested byte count, not the 256-rounded one, so range checks use exactly what the
// caller asked for. device is the current device at allocation time, for pinned blocks too, so a
// reset of that device also retires pinned memory.
struct alloc_rec {
    std::size_t size;
    alloc_kind kind;
    int device;
};

// One deque holds the work of every stream, the default stream being null. Work therefore runs in
// global issue order, and a wait on one stream also runs earlier work of other streams. run
// executes on the waiting thread while the lock is held.
struct queued_op {
    gpu_stream_t stream;
    gpu_event_t event; // the event a record operation completes, else null
    std::function<void()> run;
};

// call is a runtime call name, "*" for any call, or "alloc" for the three allocation calls. at is
// an absolute count, built by hostgpu_fail_call from the count so far plus nth.
struct pending_failure {
    std::string call;
    int at; // the call count at which it fires
    int code;
};

// Every field is guarded by lock. devices, used and stack_limit are indexed in parallel by device
// number. The defaults describe one default device with nothing allocated and a 1024-byte stack
// limit, until hostgpu_reset replaces them.
struct stand_in {
    std::mutex lock;
    std::vector<hostgpu_device> devices{hostgpu_device{}};
    std::vector<std::size_t> used{0};
    std::vector<std::size_t> stack_limit{1024};
    int count_error = 0;
    // Keyed by base address, so find_alloc can locate the block enclosing any interior pointer
    // with one upper_bound.
    std::map<uintptr_t, alloc_rec> allocs;
    std::set<gpu_stream_t> streams;
    std::set<gpu_event_t> events;
    std::set<gpu_stream_t> reported_busy; // streams that answered "not ready" once
    std::deque<queued_op> queue;
    std::vector<pending_failure> failures;
    // Per-call counters plus the totals "*" and "alloc". enter bumps them on every call, including
    // calls that then fail.
    std::map<std::string, int> counts;
    // hard and pass_hook are called from kernel bodies while the queue runs under the lock, so
    // they must not call back into this runtime.
    std::function<bool(uint64_t)> hard;
    std::function<void(uint64_t, uint64_t)> pass_hook;
    std::function<void(std::size_t)> reset_hook;
    // Misuse is recorded here as text instead of crashing. Tests read the list through
    // hostgpu_faults.
    std::vector<std::string> faults;
    // A launch is logged before any of its checks, so rejected launches appear here as well.
    std::vector<hostgpu_launch> launches;
    std::vector<hostgpu_copy> copies;
    bool faulted = false; // an illegal address was hit: every call fails until a reset
    pid_t owner = 0;      // the process that first used the runtime
    // What a device reset freed. The memory and handles are kept, so that a
    // thread still using them is caught as misuse rather than crashing the
    // test; hostgpu_reset releases them.
    std::map<uintptr_t, alloc_rec> reset_allocs;
    std::set<gpu_stream_t> reset_streams;
    std::set<gpu_event_t> reset_events;
    std::chrono::milliseconds kernel_delay{0};
};

// Every public call takes S().lock before touching fields. The exceptions are the two kernel
// hooks, which run inside queued work while the lock is already held.
stand_in &S()
{
    static stand_in *s = new stand_in; // never destroyed: used until the process ends
    return *s;
}

// As in CUDA, the current device and the last error are per host thread. A new thread starts on
// device 0 with no error.
thread_local int current_device = 0;
thread_local int last_error = gpu_success;

// Stores the code as this thread's last error and returns it, so callers can write return
// set_error(...). Success and "not ready" never overwrite a stored error: a stream query answering
// not ready leaves an earlier failure in place.
int set_error(int code)
{
    if (code != gpu_success && code != gpu_error_not_ready)
        last_error = code;
    return code;
}

// Only these three calls count toward the shared "alloc" counter. The frees do not.
bool is_alloc_call(const std::string &call)
{
    return call == "cudaMalloc" || call == "cudaHostAlloc" || call == "cudaMallocHost";
}

// Counts the call and answers an injected failure or the sticky fault.
// Called with the lock held.
int enter(stand_in &s, const std::string &call)
{
    // CUDA does not support a child forked after its parent initialised the
    // runtime: the child's calls fail.
    pid_t pid = getpid();
    // The first process to call becomes owner. Any other pid is refused before its call is
    // counted.
    if (s.owner == 0)
        s.owner = pid;
    else if (s.owner != pid)
        return gpu_error_initialization;
    // The counter is incremented before failures are matched. Example: after three cudaMalloc
    // calls, hostgpu_fail_call("cudaMalloc", 2, code) stores at = 5, and the fifth cudaMalloc
    // returns code.
    int count = ++s.counts[call];
    int any = ++s.counts["*"];
    int alloc = is_alloc_call(call) ? ++s.counts["alloc"] : 0;
    // The first matching failure fires and is erased, so each injected failure fires once. An
    // injected illegal address also sets faulted, so every later call fails until a device reset.
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        bool hit = (it->call == call && it->at == count) || (it->call == "*" && it->at == any) ||
                   (it->call == "alloc" && alloc && it->at == alloc);
        if (hit) {
            int code = it->code;
            s.failures.erase(it);
            if (code == gpu_error_illegal_address)
                s.faulted = true;
            return code;
        }
    }
    // Checked after injections, so a pending injected code of another kind is returned in place of
    // the sticky fault.
    if (s.faulted)
        return gpu_error_illegal_address;
    return gpu_success;
}

// upper_bound finds the first block starting above a, and stepping back gives the last block
// starting at or below a. The pointer is inside when it is below base + size, with a zero size
// counted as one byte. Example: a block at 0x1000 of 0x100 bytes contains 0x10ff but not 0x1100.
const alloc_rec *find_alloc(stand_in &s, const void *p, uintptr_t *base)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = s.allocs.upper_bound(a);
    if (it == s.allocs.begin())
        return nullptr;
    --it;
    if (a >= it->first + std::max<std::size_t>(it->second.size, 1))
        return nullptr;
    if (base)
        *base = it->first;
    return &it->second;
}

// True, after noting the misuse, when [p, p + bytes) touches memory that a
// device reset freed.
bool freed_by_reset(stand_in &s, const char *what, const void *p, uint64_t bytes)
{
    if (!p || s.reset_allocs.empty())
        return false;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // The search uses the range's last byte, so a range that starts before a freed block and runs
    // into it is caught. Example: freed block 0x2000 of 0x100 bytes, p = 0x1f00, bytes = 0x200:
    // the last byte 0x20ff finds the block, and its end 0x2100 lies above 0x1f00, so the range is
    // reported.
    auto it = s.reset_allocs.upper_bound(a + (bytes ? bytes - 1 : 0));
    if (it == s.reset_allocs.begin())
        return false;
    --it;
    if (it->first + std::max<std::size_t>(it->second.size, 1) <= a)
        return false;
    char text[160];
    snprintf(text, sizeof text, "%s uses %p, freed by a device reset", what, p);
    s.faults.push_back(text);
    return true;
}

// True, after noting the misuse, for a stream or event a device reset destroyed.
bool handle_reset(stand_in &s, const char *what, gpu_stream_t stream, gpu_event_t event = nullptr)
{
    // Either handle may be null; only non-null handles are looked up among those a reset
    // destroyed.
    if ((stream && s.reset_streams.count(stream)) || (event && s.reset_events.count(event))) {
        s.faults.push_back(std::string(what) + (stream && s.reset_streams.count(stream) ? " on a stream" : " on an event") +
                           " destroyed by a device reset");
        return true;
    }
    return false;
}

// [p, p + bytes) lies inside one allocation of a kind the device can address;
// with `device` set, device memory must belong to that device.
bool device_range(stand_in &s, const void *p, uint64_t bytes, bool pinned_ok, int device = -1)
{
    // A zero-byte range is always accepted, even at a null or unknown pointer.
    if (bytes == 0)
        return true;
    uintptr_t base;
    const alloc_rec *r = find_alloc(s, p, &base);
    if (!r || (r->kind == kind_pinned && !pinned_ok))
        return false;
    // Pinned memory passes whatever device is asked for; only device blocks are tied to one
    // device.
    if (device >= 0 && r->kind == kind_device && r->device != device)
        return false;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Written to avoid a + bytes wrapping. bytes must fit the block, then the offset must fit what
    // remains. Example: size 256 at offset 200 allows 56 bytes but not 57.
    return bytes <= r->size && a - base <= r->size - bytes;
}

// True for a pointer anywhere inside a device block of any device.
bool in_device_memory(stand_in &s, const void *p)
{
    const alloc_rec *r = find_alloc(s, p, nullptr);
    return r && r->kind == kind_device;
}

// [p, p + bytes) lies inside one pinned allocation.
bool pinned_range(stand_in &s, const void *p, uint64_t bytes)
{
    // Unlike device_range, a zero-byte range is not special: a null or unregistered pointer is
    // never pinned.
    uintptr_t base;
    const alloc_rec *r = find_alloc(s, p, &base);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return r && r->kind == kind_pinned && bytes <= r->size && a - base <= r->size - bytes;
}

// Runs queued work in issue order up to and including the last operation
// that `until` selects (all of it when `until` selects everything).
void run_until(stand_in &s, const std::function<bool(const queued_op &)> &until)
{
    // The first pass finds the last selected operation. The second pops and runs everything up to
    // it, including earlier work of other streams. Example: with a queue of A on s1, B on s2 and C
    // on s1, waiting on s2 runs A and B and leaves C queued.
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < s.queue.size(); i++)
        if (until(s.queue[i])) {
            last = i;
            any = true;
        }
    if (!any)
        return;
    for (std::size_t i = 0; i <= last; i++) {
        queued_op op = std::move(s.queue.front());
        s.queue.pop_front();
        op.run();
    }
}

void run_all(stand_in &s)
{
    run_until(s, [](const queued_op &) { return true; });
}

// The null default stream is always known. Other streams must be live in the registry.
bool known_stream(stand_in &s, gpu_stream_t stream) { return stream == nullptr || s.streams.count(stream) != 0; }

// Capability folded into two digits: 8.6 becomes 86. Devices outside this list make launches fail
// with no_kernel_image.
bool supported_capability(const hostgpu_device &d)
{
    int cc = d.major * 10 + d.minor;
    return cc == 75 || cc == 80 || cc == 86 || cc == 87 || cc == 89;
}

// aligned_alloc wants a size that is a multiple of the alignment. Example: 1 byte becomes 256, 300
// becomes 512. A request near SIZE_MAX wraps to a smaller value, and the check refuses it.
void *host_memory(std::size_t bytes)
{
    // 256-byte alignment, as cudaMalloc gives.
    std::size_t rounded = (bytes + 255) / 256 * 256;
    if (rounded < bytes)
        return nullptr;
    return std::aligned_alloc(256, rounded);
}

// enter runs first, so injected failures are counted and fire before argument checks. *ptr is set
// to null before the remaining checks, so every later failure leaves it null. Zero bytes succeed
// with a null pointer and no record.
int allocate(const char *call, void **ptr, std::size_t bytes, alloc_kind kind)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, call);
    if (rc)
        return set_error(rc);
    if (!ptr)
        return set_error(gpu_error_invalid_value);
    *ptr = nullptr;
    if (bytes == 0)
        return gpu_success;
    int dev = current_device;
    if (kind == kind_device && (dev < 0 || std::size_t(dev) >= s.devices.size()))
        return set_error(gpu_error_no_device);
    // used never exceeds total_mem, because each addition passes this check first, so the
    // subtraction cannot wrap.
    if (kind == kind_device && bytes > s.devices[size_t(dev)].total_mem - s.used[size_t(dev)])
        return set_error(gpu_error_memory_allocation);
    void *p = host_memory(bytes);
    if (!p)
        return set_error(gpu_error_memory_allocation);
    s.allocs[reinterpret_cast<uintptr_t>(p)] = alloc_rec{bytes, kind, dev};
    if (kind == kind_device)
        s.used[size_t(dev)] += bytes;
    *ptr = p;
    return gpu_success;
}

// A null pointer is a counted no-op success. Memory retired by a device reset is misuse here, not
// a double free.
int release(const char *call, void *ptr, alloc_kind kind)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, call);
    if (rc)
        return set_error(rc);
    if (!ptr)
        return gpu_success;
    if (freed_by_reset(s, call, ptr, 1))
        return set_error(gpu_error_invalid_value);
    // Freeing waits for the device, as cudaFree does.
    run_all(s);
    auto it = s.allocs.find(reinterpret_cast<uintptr_t>(ptr));
    // Only the exact base of a live block of the matching kind is accepted. An interior pointer,
    // or pinned memory given to cudaFree, is logged and refused.
    if (it == s.allocs.end() || it->second.kind != kind) {
        char text[128];
        snprintf(text, sizeof text, "%s of %p: not a live %s allocation (double or invalid free)", call, ptr,
                 kind == kind_device ? "device" : "pinned");
        s.faults.push_back(text);
        return set_error(gpu_error_invalid_value);
    }
    if (kind == kind_device)
        s.used[size_t(it->second.device)] -= it->second.size;
    s.allocs.erase(it);
    std::free(ptr);
    return gpu_success;
}

// Common part of the three launches: checks, then queues `body` to run over
// the grid. `ranges` lists the memory the kernel touches.
struct touched {
    // One range a kernel reads or writes, checked against the registry before the launch is
    // queued.
    const void *p;
    uint64_t bytes;
};

// Like a kernel launch, this returns nothing. Every rejection is reported only through this
// thread's last error.
void launch(const char *kernel, gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
            std::vector<touched> ranges, std::function<void()> body)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.launches.push_back(hostgpu_launch{kernel, grid.x, block.x, shared, stream == nullptr, current_device});
    int rc = enter(s, "cudaLaunchKernel");
    if (rc) {
        set_error(rc);
        return;
    }
    if (current_device < 0 || std::size_t(current_device) >= s.devices.size()) {
        set_error(gpu_error_no_device);
        return;
    }
    if (handle_reset(s, (std::string("launch of ") + kernel).c_str(), stream)) {
        set_error(gpu_error_invalid_resource_handle);
        return;
    }
    if (!known_stream(s, stream)) {
        s.faults.push_back(std::string("launch of ") + kernel + " on an unknown stream");
        set_error(gpu_error_invalid_resource_handle);
        return;
    }
    if (stream && stream->device != current_device) {
        s.faults.push_back(std::string("launch of ") + kernel + " on device " + std::to_string(current_device) +
                           " into a stream of device " + std::to_string(stream->device));
        set_error(gpu_error_invalid_resource_handle);
        return;
    }
    // Only one-dimensional grids and blocks are accepted, with at most 1024 threads per block and
    // 48 KiB of shared memory.
    if (grid.x == 0 || grid.y != 1 || grid.z != 1 || block.x == 0 || block.x > 1024 || block.y != 1 ||
        block.z != 1 || shared > 48 * 1024) {
        set_error(gpu_error_invalid_configuration);
        return;
    }
    if (!supported_capability(s.devices[size_t(current_device)])) {
        set_error(gpu_error_no_kernel_image);
        return;
    }
    for (const touched &t : ranges)
        if (freed_by_reset(s, kernel, t.p, t.bytes)) {
            set_error(gpu_error_invalid_value);
            return;
        }
    // Out-of-range memory does not fail the launch itself. The work is queued with in_range false
    // and sets faulted when it runs, so the illegal address surfaces at the next wait or error
    // query.
    bool in_range = true;
    for (const touched &t : ranges)
        if (!device_range(s, t.p, t.bytes, true, current_device)) {
            char text[160];
            snprintf(text, sizeof text, "%s touches %llu bytes at %p outside device-visible memory", kernel,
                     static_cast<unsigned long long>(t.bytes), t.p);
            s.faults.push_back(text);
            in_range = false;
        }
    stand_in *sp = &s;
    // The delay is copied now, so changing it later does not affect work already queued.
    const std::chrono::milliseconds delay = s.kernel_delay;
    s.queue.push_back(queued_op{stream, nullptr, [sp, in_range, grid, block, delay, body = std::move(body)] {
                                    if (!in_range || sp->faulted) {
                                        sp->faulted = true;
                                        return;
                                    }
                                    // A slow device: the caller that waits for it waits this long.
                                    if (delay.count() > 0)
                                        std::this_thread::sleep_for(delay);
                                    gridDim = {grid.x, 1, 1};
                                    blockDim = {block.x, 1, 1};
                                    // Blocks and threads run one after another, block-major: each
                                    // thread's body finishes before the next thread starts.
                                    for (unsigned b = 0; b < grid.x; b++)
                                        for (unsigned t = 0; t < block.x; t++) {
                                            blockIdx = {b, 0, 0};
                                            threadIdx = {t, 0, 0};
                                            body();
                                        }
                                }});
}

} // namespace

// --- the hook seen by the host-compiled kernels ------------------------------

bool xel_item_forced_hard(uint64_t t)
{
    // Called while the queue runs, with the lock held.
    stand_in &s = S();
    // Items count as not hard when no hook is set. No lock is taken: the queue is drained with the
    // lock already held.
    return s.hard && s.hard(t);
}

void xel_stage_3_pass_seed(uint64_t pass, uint64_t R)
{
    stand_in &s = S();
    if (s.pass_hook)
        s.pass_hook(pass, R);
}

// --- control -----------------------------------------------------------------

namespace {

// Frees a set of allocations, streams and events and empties it.
void release_all(std::map<uintptr_t, alloc_rec> &allocs, std::set<gpu_stream_t> &streams,
                 std::set<gpu_event_t> &events)
{
    // Memory from aligned_alloc goes back through free, and handles from new through delete.
    for (auto &a : allocs)
        std::free(reinterpret_cast<void *>(a.first));
    allocs.clear();
    for (gpu_stream_t st : streams)
        delete st;
    streams.clear();
    for (gpu_event_t ev : events)
        delete ev;
    events.clear();
}

} // namespace

// Pending work is dropped unrun. Both live and reset-retired objects are freed, and the stack
// limit of each new device is restored to 1024. Clearing owner lets the next calling process claim
// the runtime. Only the calling thread's current device and last error are reset; other threads
// keep theirs.
void hostgpu_reset(const std::vector<hostgpu_device> &devices)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.queue.clear();
    release_all(s.allocs, s.streams, s.events);
    s.reported_busy.clear();
    s.devices = devices;
    s.used.assign(devices.size(), 0);
    s.stack_limit.assign(devices.size(), 1024);
    s.count_error = 0;
    s.failures.clear();
    s.counts.clear();
    s.hard = nullptr;
    s.pass_hook = nullptr;
    s.reset_hook = nullptr;
    s.faults.clear();
    s.launches.clear();
    s.copies.clear();
    s.faulted = false;
    release_all(s.reset_allocs, s.reset_streams, s.reset_events);
    s.owner = 0;
    s.kernel_delay = std::chrono::milliseconds(0);
    current_device = 0;
    last_error = gpu_success;
}

void hostgpu_set_kernel_delay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().kernel_delay = delay;
}

void hostgpu_set_device_count_error(int code)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().count_error = code;
}

// nth counts from the calls made so far, so nth = 1 fails the next matching call. Example: after
// two cudaMalloc calls, nth = 1 stores at = 3. counts[call] also works for "*" and "alloc".
void hostgpu_fail_call(const std::string &call, int nth, int code)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.failures.push_back(pending_failure{call, s.counts[call] + nth, code});
}

int hostgpu_call_count(const std::string &call)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.counts.find(call);
    return it == s.counts.end() ? 0 : it->second;
}

void hostgpu_set_hard_items(std::function<bool(uint64_t)> hard)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.hard = std::move(hard);
}

void hostgpu_set_pass_hook(std::function<void(uint64_t, uint64_t)> hook)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.pass_hook = std::move(hook);
}

void hostgpu_set_reset_hook(std::function<void(std::size_t live)> hook)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.reset_hook = std::move(hook);
}

// Unknown devices answer 0.
std::size_t hostgpu_stack_limit(int device)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return device >= 0 && std::size_t(device) < s.stack_limit.size() ? s.stack_limit[size_t(device)] : 0;
}

// Lists one entry per live allocation in address order, then streams, then events. Objects retired
// by a device reset are not listed.
std::vector<std::string> hostgpu_live_objects()
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<std::string> out;
    for (auto &a : s.allocs)
        out.push_back(std::string(a.second.kind == kind_device ? "device " : "pinned ") +
                      std::to_string(a.second.size) + " bytes");
    for (std::size_t i = 0; i < s.streams.size(); i++)
        out.push_back("stream");
    for (std::size_t i = 0; i < s.events.size(); i++)
        out.push_back("event");
    return out;
}

std::vector<std::string> hostgpu_faults()
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().faults;
}

std::vector<hostgpu_launch> hostgpu_launches()
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().launches;
}

std::size_t hostgpu_device_used(int device)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return device >= 0 && std::size_t(device) < s.used.size() ? s.used[size_t(device)] : 0;
}

std::vector<hostgpu_copy> hostgpu_copies()
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().copies;
}

// --- the runtime calls ---------------------------------------------------------

int gpu_get_device_count(int *count)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (count)
        *count = 0;
    int rc = enter(s, "cudaGetDeviceCount");
    if (!rc)
        rc = s.count_error;
    if (!rc && s.devices.empty())
        rc = gpu_error_no_device;
    if (rc)
        return set_error(rc);
    if (!count)
        return set_error(gpu_error_invalid_value);
    *count = int(s.devices.size());
    return gpu_success;
}

int gpu_get_device_properties(gpu_device_prop *prop, int device)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaGetDeviceProperties");
    if (rc)
        return set_error(rc);
    if (!prop)
        return set_error(gpu_error_invalid_value);
    if (s.devices.empty())
        return set_error(gpu_error_no_device);
    if (device < 0 || std::size_t(device) >= s.devices.size())
        return set_error(gpu_error_invalid_device);
    const hostgpu_device &d = s.devices[size_t(device)];
    // A per-device injected error fails the query before prop is written.
    if (d.properties_error)
        return set_error(d.properties_error);
    // prop is zeroed, then filled. snprintf truncates a long name to the buffer.
    memset(prop, 0, sizeof *prop);
    snprintf(prop->name, sizeof prop->name, "%s", d.name.c_str());
    prop->total_global_mem = d.total_mem;
    prop->major = d.major;
    prop->minor = d.minor;
    prop->multi_processor_count = d.multiprocessors;
    return gpu_success;
}

int gpu_set_device(int device)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaSetDevice");
    if (rc)
        return set_error(rc);
    if (s.devices.empty())
        return set_error(gpu_error_no_device);
    if (device < 0 || std::size_t(device) >= s.devices.size())
        return set_error(gpu_error_invalid_device);
    // Changes the device only for the calling thread.
    current_device = device;
    return gpu_success;
}

int gpu_get_device(int *device)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaGetDevice");
    if (rc)
        return set_error(rc);
    if (!device)
        return set_error(gpu_error_invalid_value);
    if (s.devices.empty())
        return set_error(gpu_error_no_device);
    *device = current_device;
    return gpu_success;
}

int gpu_device_reset()
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaDeviceReset");
    // An illegal address, injected or sticky, does not block the reset: this reset is how a fault
    // is cleared.
    if (rc && rc != gpu_error_illegal_address)
        return set_error(rc);
    if (s.reset_hook)
        s.reset_hook(s.allocs.size() + s.streams.size() + s.events.size());
    // Everything of the device goes, and a fault is forgotten. Whatever is
    // used afterwards through an old pointer or handle is misuse.
    s.queue.clear();
    for (auto it = s.allocs.begin(); it != s.allocs.end();) {
        if (it->second.device == current_device) {
            if (it->second.kind == kind_device && std::size_t(current_device) < s.used.size())
                s.used[size_t(current_device)] -= it->second.size;
            // Both device and pinned blocks of the current device are kept, not freed, so later
            // use through old pointers is caught by freed_by_reset.
            s.reset_allocs.insert(*it);
            it = s.allocs.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = s.streams.begin(); it != s.streams.end();) {
        if ((*it)->device == current_device) {
            s.reset_streams.insert(*it);
            it = s.streams.erase(it);
        } else {
            ++it;
        }
    }
    // Events record no device, so every event is retired.
    s.reset_events.insert(s.events.begin(), s.events.end());
    s.events.clear();
    s.reported_busy.clear();
    s.faulted = false;
    // Clears the last error of the calling thread only.
    last_error = gpu_success;
    return gpu_success;
}

int gpu_device_set_stack_limit(std::size_t bytes)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaDeviceSetLimit");
    if (rc)
        return set_error(rc);
    if (s.devices.empty())
        return set_error(gpu_error_no_device);
    // Devices of these capabilities allow at most 512 KiB per thread.
    if (bytes > 512 * 1024)
        return set_error(gpu_error_invalid_value);
    if (current_device < 0 || std::size_t(current_device) >= s.devices.size())
        return set_error(gpu_error_invalid_device);
    s.stack_limit[size_t(current_device)] = bytes;
    return gpu_success;
}

int gpu_mem_get_info(std::size_t *free_bytes, std::size_t *total_bytes)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaMemGetInfo");
    if (rc)
        return set_error(rc);
    if (current_device < 0 || std::size_t(current_device) >= s.devices.size())
        return set_error(gpu_error_no_device);
    std::size_t total = s.devices[size_t(current_device)].total_mem;
    // Free memory is total_mem minus the requested bytes of live device blocks on this device.
    if (free_bytes)
        *free_bytes = total - s.used[size_t(current_device)];
    if (total_bytes)
        *total_bytes = total;
    return gpu_success;
}

int gpu_malloc(void **ptr, std::size_t bytes) { return allocate("cudaMalloc", ptr, bytes, kind_device); }
int gpu_free(void *ptr) { return release("cudaFree", ptr, kind_device); }
int gpu_host_alloc(void **ptr, std::size_t bytes) { return allocate("cudaHostAlloc", ptr, bytes, kind_pinned); }
int gpu_malloc_host(void **ptr, std::size_t bytes) { return allocate("cudaMallocHost", ptr, bytes, kind_pinned); }
int gpu_free_host(void *ptr) { return release("cudaFreeHost", ptr, kind_pinned); }

// Checks run in order: injection, reset handles, reset memory, unknown stream. Only then does a
// zero-byte copy succeed, with nothing queued.
int gpu_memcpy_async(void *dst, const void *src, std::size_t bytes, gpu_memcpy_kind kind, gpu_stream_t stream)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaMemcpyAsync");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaMemcpyAsync", stream))
        return set_error(gpu_error_invalid_resource_handle);
    if (freed_by_reset(s, "cudaMemcpyAsync", dst, bytes) || freed_by_reset(s, "cudaMemcpyAsync", src, bytes))
        return set_error(gpu_error_invalid_value);
    if (!known_stream(s, stream)) {
        s.faults.push_back("cudaMemcpyAsync on an unknown stream");
        return set_error(gpu_error_invalid_resource_handle);
    }
    if (bytes == 0)
        return gpu_success;
    bool dst_dev = kind == gpu_memcpy_host_to_device || kind == gpu_memcpy_device_to_device;
    bool src_dev = kind == gpu_memcpy_device_to_host || kind == gpu_memcpy_device_to_device;
    // The default kind infers each side's direction from the registry.
    if (kind == gpu_memcpy_default) {
        dst_dev = in_device_memory(s, dst);
        src_dev = in_device_memory(s, src);
    }
    bool ok = dst && src && kind >= gpu_memcpy_host_to_host && kind <= gpu_memcpy_default;
    if (ok)
        ok = (dst_dev ? device_range(s, dst, bytes, false) : !in_device_memory(s, dst)) &&
             (src_dev ? device_range(s, src, bytes, false) : !in_device_memory(s, src));
    if (!ok) {
        char text[160];
        snprintf(text, sizeof text, "cudaMemcpyAsync of %zu bytes (kind %d) from %p to %p out of range", bytes,
                 int(kind), src, dst);
        s.faults.push_back(text);
        return set_error(gpu_error_invalid_value);
    }
    // True when each host side lies in a pinned block; it is recorded only in the copy log.
    bool pinned = (dst_dev || pinned_range(s, dst, bytes)) && (src_dev || pinned_range(s, src, bytes));
    s.copies.push_back(hostgpu_copy{int(kind), bytes, !dst_dev, pinned});
    // The pointers are captured, not the bytes, so the source is read when the queue runs. memmove
    // handles overlapping ranges.
    s.queue.push_back(queued_op{stream, nullptr, [dst, src, bytes] { memmove(dst, src, bytes); }});
    // Into pageable memory the device cannot write on its own: the call
    // returns once the copy, and all queued before it, is done.
    if (src_dev && !dst_dev && !pinned_range(s, dst, bytes))
        run_all(s);
    return gpu_success;
}

int gpu_stream_create(gpu_stream_t *stream)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaStreamCreate");
    if (rc)
        return set_error(rc);
    if (!stream)
        return set_error(gpu_error_invalid_value);
    if (current_device < 0 || std::size_t(current_device) >= s.devices.size())
        return set_error(gpu_error_no_device);
    *stream = new gpu_stream_st{current_device};
    s.streams.insert(*stream);
    return gpu_success;
}

int gpu_stream_destroy(gpu_stream_t stream)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaStreamDestroy");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaStreamDestroy", stream))
        return set_error(gpu_error_invalid_resource_handle);
    if (!stream || !s.streams.count(stream)) {
        s.faults.push_back("cudaStreamDestroy of an unknown stream");
        return set_error(gpu_error_invalid_resource_handle);
    }
    // Work already queued still completes.
    run_until(s, [stream](const queued_op &op) { return op.stream == stream; });
    s.streams.erase(stream);
    s.reported_busy.erase(stream);
    delete stream;
    return gpu_success;
}

int gpu_stream_query(gpu_stream_t stream)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaStreamQuery");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaStreamQuery", stream))
        return set_error(gpu_error_invalid_resource_handle);
    if (!known_stream(s, stream))
        return set_error(gpu_error_invalid_resource_handle);
    // A stream is busy when any of its operations is still queued; an idle stream reports only the
    // sticky fault.
    bool pending = std::any_of(s.queue.begin(), s.queue.end(), [stream](const queued_op &op) {
        return op.stream == stream;
    });
    if (!pending)
        return s.faulted ? set_error(gpu_error_illegal_address) : gpu_success;
    // Busy work answers "not ready" once and is then done, so pollers see both.
    if (!s.reported_busy.count(stream)) {
        s.reported_busy.insert(stream);
        return gpu_error_not_ready;
    }
    s.reported_busy.erase(stream);
    run_until(s, [stream](const queued_op &op) { return op.stream == stream; });
    return s.faulted ? set_error(gpu_error_illegal_address) : gpu_success;
}

int gpu_stream_synchronize(gpu_stream_t stream)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaStreamSynchronize");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaStreamSynchronize", stream))
        return set_error(gpu_error_invalid_resource_handle);
    if (!known_stream(s, stream))
        return set_error(gpu_error_invalid_resource_handle);
    // Clearing reported_busy makes the next query on a freshly busy stream answer not ready again.
    run_until(s, [stream](const queued_op &op) { return op.stream == stream; });
    s.reported_busy.erase(stream);
    return s.faulted ? set_error(gpu_error_illegal_address) : gpu_success;
}

int gpu_event_create(gpu_event_t *event)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaEventCreate");
    if (rc)
        return set_error(rc);
    // Events need no device, so no device check is made.
    if (!event)
        return set_error(gpu_error_invalid_value);
    *event = new gpu_event_st;
    s.events.insert(*event);
    return gpu_success;
}

int gpu_event_destroy(gpu_event_t event)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaEventDestroy");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaEventDestroy", nullptr, event))
        return set_error(gpu_error_invalid_resource_handle);
    if (!event || !s.events.count(event)) {
        s.faults.push_back("cudaEventDestroy of an unknown event");
        return set_error(gpu_error_invalid_resource_handle);
    }
    // Runs the queue through this event's pending record operation, if there is one, before it is
    // deleted.
    run_until(s, [event](const queued_op &op) { return op.event == event; });
    s.events.erase(event);
    delete event;
    return gpu_success;
}

int gpu_event_record(gpu_event_t event, gpu_stream_t stream)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaEventRecord");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaEventRecord", stream, event))
        return set_error(gpu_error_invalid_resource_handle);
    if (!event || !s.events.count(event) || !known_stream(s, stream)) {
        s.faults.push_back("cudaEventRecord with an unknown event or stream");
        return set_error(gpu_error_invalid_resource_handle);
    }
    // Re-recording clears done, so elapsed time answers not ready until the new record operation
    // runs. The op carries the event so that waits on the event can find it.
    event->recorded = true;
    event->done = false;
    s.queue.push_back(queued_op{stream, event, [event] {
                                    event->done = true;
                                    event->at = std::chrono::steady_clock::now();
                                }});
    return gpu_success;
}

int gpu_event_synchronize(gpu_event_t event)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaEventSynchronize");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaEventSynchronize", nullptr, event))
        return set_error(gpu_error_invalid_resource_handle);
    if (!event || !s.events.count(event))
        return set_error(gpu_error_invalid_resource_handle);
    run_until(s, [event](const queued_op &op) { return op.event == event; });
    return s.faulted ? set_error(gpu_error_illegal_address) : gpu_success;
}

int gpu_event_elapsed_time(float *ms, gpu_event_t start, gpu_event_t end)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaEventElapsedTime");
    if (rc)
        return set_error(rc);
    if (handle_reset(s, "cudaEventElapsedTime", nullptr, start) || handle_reset(s, "cudaEventElapsedTime", nullptr, end))
        return set_error(gpu_error_invalid_resource_handle);
    if (!ms || !start || !end || !s.events.count(start) || !s.events.count(end))
        return set_error(gpu_error_invalid_resource_handle);
    if (!start->recorded || !end->recorded)
        return set_error(gpu_error_invalid_resource_handle);
    // Not ready is returned without touching the last error.
    if (!start->done || !end->done)
        return gpu_error_not_ready;
    *ms = std::chrono::duration<float, std::milli>(end->at - start->at).count();
    return gpu_success;
}

int gpu_occupancy_max_active_blocks(int *blocks, gpu_kernel_id kernel, int block_size, std::size_t dynamic_shared,
                                    unsigned flags)
{
    stand_in &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int rc = enter(s, "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags");
    if (rc)
        return set_error(rc);
    if (!blocks || block_size <= 0 || block_size > 1024 || dynamic_shared > 48 * 1024 || flags > 1)
        return set_error(gpu_error_invalid_value);
    if (current_device < 0 || std::size_t(current_device) >= s.devices.size())
        return set_error(gpu_error_no_device);
    // A register file of 64 Ki words per multiprocessor shared by the threads
    // of the resident blocks, at most 1,536 threads and 16 blocks.
    int regs = kernel == gpu_kernel_xel_stage_1 ? 216 : 168;
    int by_regs = 65536 / (block_size * regs);
    int by_threads = 1536 / block_size;
    *blocks = std::max(0, std::min({by_regs, by_threads, 16}));
    return gpu_success;
}

int gpu_get_last_error()
{
    // The thread's own code is read and cleared without the lock, since it is thread_local. enter
    // is not called, so this call is never counted, injected or refused.
    int e = last_error;
    last_error = gpu_success;
    std::lock_guard<std::mutex> g(S().lock);
    // A fault stays: every later call keeps reporting it.
    if (S().faulted)
        return gpu_error_illegal_address;
    return e;
}

const char *gpu_get_error_string(int code) { return gpu_error_text(code); }

// The touched ranges are n × len input bytes and n hashes of output; the arguments are captured by
// value for the queued body.
void gpu_launch_blake3_cuda_batch(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                  const uint8_t *inputs, uint64_t len, uint8_t *outputs, uint64_t n)
{
    launch("blake3_cuda_batch_kernel", grid, block, shared, stream,
           {{inputs, n * len}, {outputs, n * XEL_HASH_BYTES}},
           [=] { blake3_cuda_batch_kernel(inputs, len, outputs, n); });
}

void gpu_launch_xel_stage_1_cuda(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                 const uint8_t *inputs, uint8_t *scratchpads, uint64_t n)
{
    launch("xel_stage_1_cuda", grid, block, shared, stream,
           {{inputs, n * XEL_INPUT_BYTES}, {scratchpads, n * XEL_SCRATCHPAD_BYTES}},
           [=] { xel_stage_1_cuda(inputs, scratchpads, n); });
}

void gpu_launch_xel_stage_3_cuda_hybrid(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                        uint8_t *scratch, uint8_t *flags, uint8_t *hashes, int32_t n)
{
    // A negative n touches zero bytes, so the range checks pass, while the kernel still receives n
    // unchanged.
    uint64_t items = n > 0 ? uint64_t(n) : 0;
    launch("xel_stage_3_cuda_hybrid", grid, block, shared, stream,
           {{scratch, items * XEL_SCRATCHPAD_BYTES}, {flags, items}, {hashes, items * XEL_HASH_BYTES}},
           [=] { xel_stage_3_cuda_hybrid(scratch, flags, hashes, n); });
}
