// The BLAKE3 batch kernel compiled as host code for the stand-in.
#include "xelis/cuda/blake3_cuda_batch_kernel.cu"
