// The common subset of CUDA and C++ that the kernel sources are written in.
// nvcc compiles them for the device; g++ compiles the same files as host code
// for the stand-in, where a launch calls the kernel once per block and thread
// with blockIdx/threadIdx set in these thread-local variables.
#pragma once

#include <cstdint>
#include <cmath>
#include <cstring>

#ifdef __CUDACC__

#define XG_DEVICE static __device__ __forceinline__
#define XG_DEVICE_NOINLINE static __device__ __noinline__
#define XG_KERNEL __global__
// Module tables keep external names, so the module image carries them.
#define XG_CONSTANT __constant__
#define XG_GLOBAL_TABLE static __device__

// Scratchpads and batch buffers are at least 8-byte aligned (cudaMalloc,
// cudaHostAlloc and every item offset are multiples of 64).
XG_DEVICE uint64_t xg_load64(const uint8_t *p) { return *reinterpret_cast<const uint64_t *>(p); }
XG_DEVICE void xg_store64(uint8_t *p, uint64_t v) { *reinterpret_cast<uint64_t *>(p) = v; }
XG_DEVICE uint32_t xg_load32(const uint8_t *p)
{
    if ((reinterpret_cast<uintptr_t>(p) & 3) == 0)
        return *reinterpret_cast<const uint32_t *>(p);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The stand-in's hooks (chosen hybrid items left to the CPU, the seed R at
// the start of each stage-3 pass) exist only on the host.
XG_DEVICE bool xel_item_forced_hard(uint64_t) { return false; }
XG_DEVICE void xel_stage_3_pass_seed(uint64_t, uint64_t) {}

#else

struct gpu_uint3 {
    unsigned x, y, z;
};
extern thread_local gpu_uint3 blockIdx, threadIdx, blockDim, gridDim;

#define XG_DEVICE static inline
#define XG_DEVICE_NOINLINE static
#define XG_KERNEL
#define XG_CONSTANT static const
#define XG_GLOBAL_TABLE static const

// memcpy keeps the host build free of type punning between word widths.
XG_DEVICE uint64_t xg_load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
XG_DEVICE void xg_store64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
XG_DEVICE uint32_t xg_load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Set by the stand-in (hostgpu.h); true makes the hybrid kernel leave item t
// to the CPU.
bool xel_item_forced_hard(uint64_t t);
// Tells the stand-in's pass hook the seed R that stage-3 pass `pass` starts from.
void xel_stage_3_pass_seed(uint64_t pass, uint64_t R);

#endif

// The item a thread handles: 64-bit, so no grid can wrap it.
#define XG_THREAD_INDEX (uint64_t(blockIdx.x) * uint64_t(blockDim.x) + uint64_t(threadIdx.x))
