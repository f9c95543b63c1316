// GPU start-up of the GPU modes (listing the devices, making the context) and
// its release at the orderly exit.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unistd.h>

#include "core/exit.h"
#include "core/host.h"
#include "core/log.h"
#include "core/options.h"
#include "xelis/gpu.h"

gpu_context *gpu_ctx = nullptr;
bool gpu_ctx_ready = false;

namespace {

gpu_device_prop chosen_prop;
bool chosen_prop_known = false;

// Stack per device thread: the stage-3 kernel's frame must fit.
constexpr std::size_t GPU_STACK_LIMIT = 65536;

int device_mb(const gpu_device_prop &p) { return int(p.total_global_mem >> 20); }

// A daemon sets the device up after its registers were changed and its
// huge-page pool raised: a failure here puts them back before it says why
// (nothing is restored before they were changed).
[[noreturn]] void startup_failed(int status)
{
    restore_host_settings();
    end_process(status);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void startup_failed_saying(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    restore_host_settings(LOG_ERR, text);
    end_process(1);
}

// How long the orderly exit waits for the miner threads to give the device
// back before it resets it.
constexpr std::chrono::seconds USERS_WAIT{2};

// Threads that hold device buffers, streams or events, and may be inside a
// runtime call with them.
std::mutex users_lock;
std::condition_variable users_changed;
int users = 0;
thread_local bool this_thread_uses = false;

// Lists every device; returns the number whose properties could be read.
int list_devices(int count)
{
    int usable = 0;
    for (int j = 0; j < count; j++) {
        gpu_device_prop p;
        int rc = gpu_get_device_properties(&p, j);
        if (rc != gpu_success) {
            log_message(LOG_ERR, "Error getting CUDA device properties: %d (%s)\n", rc, gpu_get_error_string(rc));
            continue;
        }
        log_message(LOG_HIGHLIGHT, "    Device %d: %s, compute %d.%d, %d MB global mem\n", j, p.name, p.major,
                    p.minor, device_mb(p));
        usable++;
    }
    return usable;
}

void make_context()
{
    gpu_device_prop p;
    int rc = gpu_get_device_properties(&p, opt_gpu_id);
    if (rc != gpu_success) {
        startup_failed_saying("Error getting CUDA device properties: %d (%s)\n", rc, gpu_get_error_string(rc));
    }
    log_message(LOG_HIGHLIGHT, "Using    Device %d: %s, compute %d.%d, %d MB global mem\n", opt_gpu_id, p.name,
                p.major, p.minor, device_mb(p));
    // HooHash runs no kernel, so such a device ends nothing by itself.
    if (!gpu_build_has_machine_code(p.major, p.minor))
        log_message(LOG_WARNING,
                    "GPU device %d (%s): this build has no machine code for compute capability %d.%d (it has %s); "
                    "no GPU kernel can run on it",
                    opt_gpu_id, p.name, p.major, p.minor, GPU_BUILD_CAPABILITIES);
    chosen_prop = p;
    chosen_prop_known = true;
    // The limit belongs to the current device: select the chosen one first.
    if (gpu_set_device(opt_gpu_id) != gpu_success)
        startup_failed_saying("Failed to create GPU context!");
    rc = gpu_device_set_stack_limit(GPU_STACK_LIMIT);
    if (rc != gpu_success) {
        startup_failed_saying("Error setting CUDA stack size: %d (%s)\n", rc, gpu_get_error_string(rc));
    }
    gpu_context *ctx = new (std::nothrow) gpu_context{opt_gpu_id, nullptr};
    if (!ctx || gpu_set_device(opt_gpu_id) != gpu_success || gpu_stream_create(&ctx->stream) != gpu_success) {
        delete ctx;
        startup_failed_saying("Failed to create GPU context!");
    }
    gpu_ctx = ctx;
    gpu_ctx_ready = true;
    exit_release_gpu = gpu_release_at_exit;
    exit_leave_gpu = gpu_user_leave;
}

} // namespace

bool gpu_build_has_machine_code(int major, int minor)
{
    const int cc = major * 10 + minor;
    return cc == 75 || cc == 80 || cc == 86 || cc == 87 || cc == 89;
}

void gpu_take_thread_counts()
{
    // One miner thread drives the device; the CPU workers of the pipelines
    // take the thread count instead, by default one per CPU the process may
    // run on.
    opt_stage3_threads = opt_threads != 0 ? opt_threads : int(allowed_cpus().size());
    opt_threads = 1;
}

bool gpu_startup()
{
    gpu_take_thread_counts();
    return gpu_prepare_device();
}

bool gpu_prepare_device()
{
    log_message(LOG_HIGHLIGHT, "Initialising GPU (CUDA) ....");
    int count = 0;
    int rc = gpu_get_device_count(&count);
    if (rc != gpu_success || count == 0) {
        log_message(LOG_ERR, "No CUDA devices found or error: %d (%s)\n", rc, gpu_get_error_string(rc));
        opt_use_gpu = false;
    } else {
        log_message(LOG_INFO, "Found %d CUDA device(s).\n", count);
        if (list_devices(count) == 0) {
            log_message(LOG_ERR, "No usable CUDA GPU devices found.");
            opt_use_gpu = false;
        }
    }
    log_message(LOG_HIGHLIGHT, "... done");

    if (opt_list_gpu)
        startup_failed(1);

    if (!gpu_ctx_ready)
        make_context();

    if (opt_bench) {
        gpu_self_test();
        return true;
    }
    return false;
}

int gpu_use_chosen_device() { return gpu_set_device(gpu_ctx ? gpu_ctx->device : opt_gpu_id); }

const gpu_device_prop *gpu_chosen_device_prop() { return chosen_prop_known ? &chosen_prop : nullptr; }

bool gpu_user_enter()
{
    std::lock_guard<std::mutex> guard(users_lock);
    // Once the exit has begun the device may be reset at any moment.
    if (exiting.load(std::memory_order_relaxed))
        return false;
    if (!this_thread_uses) {
        this_thread_uses = true;
        users++;
    }
    return true;
}

void gpu_user_leave()
{
    std::lock_guard<std::mutex> guard(users_lock);
    if (this_thread_uses) {
        this_thread_uses = false;
        users--;
        users_changed.notify_all();
    }
}

void gpu_release_at_exit()
{
    if (!opt_use_gpu || !gpu_ctx_ready)
        return;
    // A reset frees the buffers a miner thread may still be using: wait until
    // every other user has let go (exiting is set, so they leave their
    // pipelines). The calling thread is not inside a runtime call.
    {
        std::unique_lock<std::mutex> guard(users_lock);
        bool free_now = users_changed.wait_for(guard, USERS_WAIT, [] { return users - int(this_thread_uses) == 0; });
        if (!free_now) {
            log_exit_message(LOG_WARNING, "The GPU miner thread still holds the device: leaving it without a reset");
            return;
        }
    }
    // Any thread may run the orderly exit: the stream and the reset belong to
    // the chosen device.
    gpu_use_chosen_device();
    if (gpu_ctx) {
        if (gpu_ctx->stream)
            gpu_stream_destroy(gpu_ctx->stream);
        delete gpu_ctx;
        gpu_ctx = nullptr;
    }
    gpu_device_reset();
    gpu_ctx_ready = false;
    sleep(1);
    gpu_device_reset();
    log_exit_message(LOG_INFO, "\x1b[01;32m...  done");
    log_exit_message(LOG_WARNING, "Cleaning up complete");
}
