// The XELIS v2 kernels compiled as host code for the stand-in.
#include "xelis/cuda/xel_stage_1_cuda.cu"
