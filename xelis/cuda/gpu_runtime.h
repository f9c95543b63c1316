// The thin layer between the program and the CUDA runtime: one function per
// runtime call the GPU code uses, with CUDA's numeric error codes and texts.
//
// Three implementations exist and exactly one is linked into a program:
//  - gpu_runtime_cuda.cu forwards every call to cudart (linked statically);
//  - gpu_runtime_none.cpp, when the build has no CUDA compiler, answers every
//    call with error 35, so the CPU roads still run;
//  - hostgpu_runtime.cpp, the host stand-in of the tests and of
//    brindle-hostgpu: fake devices, device memory in host memory, kernels run
//    on the host (see hostgpu.h).
#pragma once

#include <cstddef>
#include <cstdint>

// CUDA's error codes for the cases this program meets.
enum gpu_error_code : int {
    gpu_success = 0,
    gpu_error_invalid_value = 1,
    gpu_error_memory_allocation = 2,
    gpu_error_initialization = 3,
    gpu_error_invalid_configuration = 9,
    gpu_error_insufficient_driver = 35,
    gpu_error_devices_unavailable = 46,
    gpu_error_invalid_device_function = 98,
    gpu_error_no_device = 100,
    gpu_error_invalid_device = 101,
    gpu_error_no_kernel_image = 209,
    gpu_error_invalid_resource_handle = 400,
    gpu_error_not_ready = 600,
    gpu_error_illegal_address = 700,
    gpu_error_launch_out_of_resources = 701,
    gpu_error_context_is_destroyed = 709,
    gpu_error_unknown = 999,
};

// Opaque handles: a CUDA stream or event in the real layer.
typedef struct gpu_stream_st *gpu_stream_t;
typedef struct gpu_event_st *gpu_event_t;

// cudaMemcpyKind values.
enum gpu_memcpy_kind : int {
    gpu_memcpy_host_to_host = 0,
    gpu_memcpy_host_to_device = 1,
    gpu_memcpy_device_to_host = 2,
    gpu_memcpy_device_to_device = 3,
    gpu_memcpy_default = 4, // direction from the pointers (unified addressing)
};

// The device properties the program reads (a subset of cudaDeviceProp).
struct gpu_device_prop {
    char name[256];
    std::size_t total_global_mem;
    int major;
    int minor;
    int multi_processor_count;
};

struct gpu_dim3 {
    unsigned x = 1, y = 1, z = 1;
};

// The three kernels of the program, for occupancy queries.
enum gpu_kernel_id : int {
    gpu_kernel_blake3_batch = 0,
    gpu_kernel_xel_stage_1 = 1,
    gpu_kernel_xel_stage_3_hybrid = 2,
};

// cudaGetDeviceCount, cudaGetDeviceProperties, cudaSetDevice, cudaGetDevice,
// cudaDeviceReset,
// cudaDeviceSetLimit(cudaLimitStackSize, ...), cudaMemGetInfo.
int gpu_get_device_count(int *count);
int gpu_get_device_properties(gpu_device_prop *prop, int device);
int gpu_set_device(int device);
int gpu_get_device(int *device);
int gpu_device_reset();
int gpu_device_set_stack_limit(std::size_t bytes_per_thread);
int gpu_mem_get_info(std::size_t *free_bytes, std::size_t *total_bytes);

// cudaMalloc/cudaFree, cudaHostAlloc (default flags)/cudaMallocHost/cudaFreeHost.
int gpu_malloc(void **ptr, std::size_t bytes);
int gpu_free(void *ptr);
int gpu_host_alloc(void **ptr, std::size_t bytes);
int gpu_malloc_host(void **ptr, std::size_t bytes);
int gpu_free_host(void *ptr);

// cudaMemcpyAsync; a null stream is the default stream.
int gpu_memcpy_async(void *dst, const void *src, std::size_t bytes, gpu_memcpy_kind kind, gpu_stream_t stream);

// Streams and events.
int gpu_stream_create(gpu_stream_t *stream);
int gpu_stream_destroy(gpu_stream_t stream);
int gpu_stream_query(gpu_stream_t stream); // gpu_success or gpu_error_not_ready while work is pending
int gpu_stream_synchronize(gpu_stream_t stream);
int gpu_event_create(gpu_event_t *event);
int gpu_event_destroy(gpu_event_t event);
int gpu_event_record(gpu_event_t event, gpu_stream_t stream);
int gpu_event_synchronize(gpu_event_t event);
int gpu_event_elapsed_time(float *ms, gpu_event_t start, gpu_event_t end);

// cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags.
int gpu_occupancy_max_active_blocks(int *blocks, gpu_kernel_id kernel, int block_size, std::size_t dynamic_shared,
                                    unsigned flags);

// cudaGetLastError (returns and clears the calling thread's last error) and
// cudaGetErrorString.
int gpu_get_last_error();
const char *gpu_get_error_string(int code);

// Kernel launches, kernel<<<grid, block, shared, stream>>>(arguments): no
// result, a launch error is left for gpu_get_last_error, as with CUDA.
void gpu_launch_blake3_cuda_batch(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                  const uint8_t *inputs, uint64_t len, uint8_t *outputs, uint64_t n);
void gpu_launch_xel_stage_1_cuda(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                 const uint8_t *inputs, uint8_t *scratchpads, uint64_t n);
void gpu_launch_xel_stage_3_cuda_hybrid(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                        uint8_t *scratch, uint8_t *flags, uint8_t *hashes, int32_t n);
