// The miner thread's answer to a failed device call: end the program on an
// error that cannot pass, pause before the next try on any other.
#include "xelis/gpu_failure.h"

#include <chrono>
#include <thread>

#include "core/exit.h"
#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "xelis/gpu.h"

namespace {

thread_local int noted_failure = 0;

// An error that comes back unchanged this many tries in a row will not pass.
constexpr int REPEATS_THAT_CANNOT_PASS = 10;
thread_local int repeated_failure = 0;
thread_local int repeats = 0;

// The status of a kernel launch the device cannot run, as the stage-1 runs
// end with.
constexpr int DEVICE_UNUSABLE_STATUS = 5;

bool no_machine_code(int code) { return code == gpu_error_no_kernel_image || code == gpu_error_invalid_device_function; }

} // namespace

void gpu_note_failure(int code)
{
    if (code == gpu_success)
        return;
    if (noted_failure == gpu_success || (gpu_failure_is_permanent(code) && !gpu_failure_is_permanent(noted_failure)))
        noted_failure = code;
}

bool gpu_copy_failed(int rc, const char *pipeline, const char *what)
{
    if (rc == gpu_success)
        return false;
    log_message(LOG_ERR, "%s %s copy failed: %s", pipeline, what, gpu_get_error_string(rc));
    gpu_note_failure(rc);
    return true;
}

int gpu_noted_failure() { return noted_failure; }

int gpu_take_failure()
{
    int code = noted_failure;
    noted_failure = gpu_success;
    return code;
}

bool gpu_failure_is_permanent(int code)
{
    if (no_machine_code(code))
        return true;
    // CUDA's sticky errors: the context is lost and every later call returns
    // the same error until the process ends. Then the errors of a device that
    // fell off the bus: unknown, devices unavailable, context destroyed.
    switch (code) {
    case gpu_error_devices_unavailable:
    case gpu_error_context_is_destroyed:
    case gpu_error_unknown:
    case 700: // illegal address
    case 702: // launch timeout
    case 710: // device-side assert
    case 714: // hardware stack error
    case 715: // illegal instruction
    case 716: // misaligned address
    case 717: // invalid address space
    case 718: // invalid program counter
    case 719: // launch failure
        return true;
    default:
        return false;
    }
}

void gpu_settle_failure(int thr_id)
{
    int code = gpu_take_failure();
    if (code == gpu_success) {
        repeats = 0;
        return;
    }
    if (code == repeated_failure) {
        repeats++;
    } else {
        repeated_failure = code;
        repeats = 1;
    }
    if (gpu_failure_is_permanent(code) || repeats >= REPEATS_THAT_CANNOT_PASS) {
        int device = gpu_ctx ? gpu_ctx->device : opt_gpu_id;
        // After a sticky error the device answers nothing: the properties
        // read at start-up name it.
        gpu_device_prop p = {};
        const gpu_device_prop *known = gpu_chosen_device_prop();
        bool have = known != nullptr;
        if (have)
            p = *known;
        else
            have = gpu_get_device_properties(&p, device) == gpu_success;
        if (have)
            log_message(LOG_ERR, "GPU device %d (%s, compute %d.%d) cannot go on: %d (%s)", device, p.name, p.major,
                        p.minor, code, gpu_get_error_string(code));
        else
            log_message(LOG_ERR, "GPU device %d (compute capability unknown) cannot go on: %d (%s)", device, code,
                        gpu_get_error_string(code));
        if (no_machine_code(code))
            log_message(LOG_ERR, "This build has GPU code for compute capability %s only", GPU_BUILD_CAPABILITIES);
        else
            log_message(LOG_ERR, "The device cannot be used again until the program is restarted");
        cleanup_and_exit(DEVICE_UNUSABLE_STATUS);
    }
    log_message(LOG_WARNING, "GPU call failed: %d (%s), trying again in 1 second", code, gpu_get_error_string(code));
    for (int i = 0; i < 20; i++) {
        if (exiting.load(std::memory_order_relaxed) ||
            (restart_flags && restart_flags[thr_id].flag.load(std::memory_order_relaxed)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
