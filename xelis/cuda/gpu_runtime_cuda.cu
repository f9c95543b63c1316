// The runtime layer of a CUDA build: every call forwards to cudart, which is
// linked statically. Without a driver cudart itself answers 35.
#include <cuda_runtime.h>

#include "xelis/cuda/gpu_runtime.h"
#include "xelis/cuda/xel_kernels.h"

namespace {
cudaStream_t cs(gpu_stream_t s) { return reinterpret_cast<cudaStream_t>(s); }
cudaEvent_t ce(gpu_event_t e) { return reinterpret_cast<cudaEvent_t>(e); }
dim3 d3(gpu_dim3 d) { return dim3(d.x, d.y, d.z); }
} // namespace

int gpu_get_device_count(int *count) { return cudaGetDeviceCount(count); }

int gpu_get_device_properties(gpu_device_prop *prop, int device)
{
    cudaDeviceProp p;
    cudaError_t rc = cudaGetDeviceProperties(&p, device);
    if (rc != cudaSuccess)
        return rc;
    static_assert(sizeof prop->name == sizeof p.name, "device name size");
    for (size_t i = 0; i < sizeof p.name; i++)
        prop->name[i] = p.name[i];
    prop->total_global_mem = p.totalGlobalMem;
    prop->major = p.major;
    prop->minor = p.minor;
    prop->multi_processor_count = p.multiProcessorCount;
    return cudaSuccess;
}

int gpu_set_device(int device) { return cudaSetDevice(device); }
int gpu_get_device(int *device) { return cudaGetDevice(device); }
int gpu_device_reset() { return cudaDeviceReset(); }
int gpu_device_set_stack_limit(std::size_t bytes) { return cudaDeviceSetLimit(cudaLimitStackSize, bytes); }
int gpu_mem_get_info(std::size_t *free_bytes, std::size_t *total_bytes) { return cudaMemGetInfo(free_bytes, total_bytes); }
int gpu_malloc(void **ptr, std::size_t bytes) { return cudaMalloc(ptr, bytes); }
int gpu_free(void *ptr) { return cudaFree(ptr); }
int gpu_host_alloc(void **ptr, std::size_t bytes) { return cudaHostAlloc(ptr, bytes, cudaHostAllocDefault); }
int gpu_malloc_host(void **ptr, std::size_t bytes) { return cudaMallocHost(ptr, bytes); }
int gpu_free_host(void *ptr) { return cudaFreeHost(ptr); }

int gpu_memcpy_async(void *dst, const void *src, std::size_t bytes, gpu_memcpy_kind kind, gpu_stream_t stream)
{
    return cudaMemcpyAsync(dst, src, bytes, static_cast<cudaMemcpyKind>(kind), cs(stream));
}

int gpu_stream_create(gpu_stream_t *stream)
{
    cudaStream_t s = nullptr;
    cudaError_t rc = cudaStreamCreate(&s);
    *stream = reinterpret_cast<gpu_stream_t>(s);
    return rc;
}
int gpu_stream_destroy(gpu_stream_t stream) { return cudaStreamDestroy(cs(stream)); }
int gpu_stream_query(gpu_stream_t stream) { return cudaStreamQuery(cs(stream)); }
int gpu_stream_synchronize(gpu_stream_t stream) { return cudaStreamSynchronize(cs(stream)); }

int gpu_event_create(gpu_event_t *event)
{
    cudaEvent_t e = nullptr;
    cudaError_t rc = cudaEventCreate(&e);
    *event = reinterpret_cast<gpu_event_t>(e);
    return rc;
}
int gpu_event_destroy(gpu_event_t event) { return cudaEventDestroy(ce(event)); }
int gpu_event_record(gpu_event_t event, gpu_stream_t stream) { return cudaEventRecord(ce(event), cs(stream)); }
int gpu_event_synchronize(gpu_event_t event) { return cudaEventSynchronize(ce(event)); }
int gpu_event_elapsed_time(float *ms, gpu_event_t start, gpu_event_t end)
{
    return cudaEventElapsedTime(ms, ce(start), ce(end));
}

int gpu_occupancy_max_active_blocks(int *blocks, gpu_kernel_id kernel, int block_size, std::size_t dynamic_shared,
                                    unsigned flags)
{
    switch (kernel) {
    case gpu_kernel_blake3_batch:
        return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, blake3_cuda_batch_kernel, block_size,
                                                                      dynamic_shared, flags);
    case gpu_kernel_xel_stage_1:
        return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, xel_stage_1_cuda, block_size,
                                                                      dynamic_shared, flags);
    case gpu_kernel_xel_stage_3_hybrid:
        return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, xel_stage_3_cuda_hybrid, block_size,
                                                                      dynamic_shared, flags);
    }
    return cudaErrorInvalidDeviceFunction;
}

int gpu_get_last_error() { return cudaGetLastError(); }
const char *gpu_get_error_string(int code) { return cudaGetErrorString(static_cast<cudaError_t>(code)); }

void gpu_launch_blake3_cuda_batch(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                  const uint8_t *inputs, uint64_t len, uint8_t *outputs, uint64_t n)
{
    blake3_cuda_batch_kernel<<<d3(grid), d3(block), shared, cs(stream)>>>(inputs, len, outputs, n);
}

void gpu_launch_xel_stage_1_cuda(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                 const uint8_t *inputs, uint8_t *scratchpads, uint64_t n)
{
    xel_stage_1_cuda<<<d3(grid), d3(block), shared, cs(stream)>>>(inputs, scratchpads, n);
}

void gpu_launch_xel_stage_3_cuda_hybrid(gpu_dim3 grid, gpu_dim3 block, std::size_t shared, gpu_stream_t stream,
                                        uint8_t *scratch, uint8_t *flags, uint8_t *hashes, int32_t n)
{
    xel_stage_3_cuda_hybrid<<<d3(grid), d3(block), shared, cs(stream)>>>(scratch, flags, hashes, n);
}
