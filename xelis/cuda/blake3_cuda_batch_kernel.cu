// The BLAKE3 module: the default-length BLAKE3 hash of many equal-length
// inputs, one per thread (the final hash of a batch of scratchpads).
#include "xelis/cuda/xel_kernels.h"

// Tables of this module, in initialised global memory.
XG_GLOBAL_TABLE uint32_t CUDA_IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
XG_GLOBAL_TABLE uint8_t CUDA_MSG_SCHEDULE[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

#define BLAKE3_DEVICE_IV CUDA_IV
#define BLAKE3_DEVICE_SCHEDULE CUDA_MSG_SCHEDULE
#include "xelis/cuda/blake3_device.h"

XG_KERNEL void blake3_cuda_batch_kernel(const uint8_t *inputs, uint64_t len, uint8_t *outputs, uint64_t n)
{
    uint64_t t = XG_THREAD_INDEX;
    if (t >= n)
        return;
    xb3_hash(inputs + t * len, len, outputs + t * XEL_HASH_BYTES);
}
