// The runtime layer of a build without a CUDA compiler: there is no device,
// and every call says so the way cudart does on a machine without a driver.
#include "xelis/cuda/gpu_error_text.h"
#include "xelis/cuda/gpu_runtime.h"

namespace {
// Code 35, gpu_error_insufficient_driver, is what every call here returns.
int no_driver() { return gpu_error_insufficient_driver; }
} // namespace

// Writes 0 devices when count is non-null, so a caller that ignores the error still sees no device
// rather than an unset value.
int gpu_get_device_count(int *count)
{
    if (count)
        *count = 0;
    return no_driver();
}
int gpu_get_device_properties(gpu_device_prop *, int) { return no_driver(); }
int gpu_set_device(int) { return no_driver(); }
// Reports device 0.
int gpu_get_device(int *device)
{
    if (device)
        *device = 0;
    return no_driver();
}
int gpu_device_reset() { return no_driver(); }
int gpu_device_set_stack_limit(std::size_t) { return no_driver(); }
int gpu_mem_get_info(std::size_t *, std::size_t *) { return no_driver(); }
// Leaves *ptr null, so a failed allocation hands the caller no pointer.
int gpu_malloc(void **ptr, std::size_t)
{
    if (ptr)
        *ptr = nullptr;
    return no_driver();
}
int gpu_free(void *) { return no_driver(); }
// Both host allocations answer as gpu_malloc does.
int gpu_host_alloc(void **ptr, std::size_t bytes) { return gpu_malloc(ptr, bytes); }
int gpu_malloc_host(void **ptr, std::size_t bytes) { return gpu_malloc(ptr, bytes); }
int gpu_free_host(void *) { return no_driver(); }
int gpu_memcpy_async(void *, const void *, std::size_t, gpu_memcpy_kind, gpu_stream_t) { return no_driver(); }
int gpu_stream_create(gpu_stream_t *stream)
{
    if (stream)
        *stream = nullptr;
    return no_driver();
}
int gpu_stream_destroy(gpu_stream_t) { return no_driver(); }
int gpu_stream_query(gpu_stream_t) { return no_driver(); }
int gpu_stream_synchronize(gpu_stream_t) { return no_driver(); }
int gpu_event_create(gpu_event_t *event)
{
    if (event)
        *event = nullptr;
    return no_driver();
}
int gpu_event_destroy(gpu_event_t) { return no_driver(); }
int gpu_event_record(gpu_event_t, gpu_stream_t) { return no_driver(); }
int gpu_event_synchronize(gpu_event_t) { return no_driver(); }
int gpu_event_elapsed_time(float *, gpu_event_t, gpu_event_t) { return no_driver(); }
// Reports 0 active blocks.
int gpu_occupancy_max_active_blocks(int *blocks, gpu_kernel_id, int, std::size_t, unsigned)
{
    if (blocks)
        *blocks = 0;
    return no_driver();
}
// As with cudart, a runtime that cannot start reports it on every call,
// this one included.
int gpu_get_last_error() { return no_driver(); }
// The text comes from gpu_error_text, so no runtime is needed to describe an error.
const char *gpu_get_error_string(int code) { return gpu_error_text(code); }
// A launch has no result; the error is discarded here and surfaces through gpu_get_last_error,
// which answers 35 every time.
void gpu_launch_blake3_cuda_batch(gpu_dim3, gpu_dim3, std::size_t, gpu_stream_t, const uint8_t *, uint64_t, uint8_t *,
                                  uint64_t)
{
    no_driver();
}
void gpu_launch_xel_stage_1_cuda(gpu_dim3, gpu_dim3, std::size_t, gpu_stream_t, const uint8_t *, uint8_t *, uint64_t)
{
    no_driver();
}
void gpu_launch_xel_stage_3_cuda_hybrid(gpu_dim3, gpu_dim3, std::size_t, gpu_stream_t, uint8_t *, uint8_t *,
                                        uint8_t *, int32_t)
{
    no_driver();
}
