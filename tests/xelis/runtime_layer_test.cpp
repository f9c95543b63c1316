// The runtime layer the program itself links (cudart, or the no-device layer
// of a build without nvcc): CUDA's texts for the codes the stand-in also
// reports, and the answers without a driver.
#include <gtest/gtest.h>

#include "xelis/cuda/gpu_error_text.h"
#include "xelis/cuda/gpu_runtime.h"

namespace {

TEST(RuntimeLayer, ErrorTextsAreCudas)
{
    for (int code : {0, 1, 2, 9, 35, 98, 100, 101, 209, 400, 600, 700, 701})
        EXPECT_STREQ(gpu_get_error_string(code), gpu_error_text(code)) << code;
}

TEST(RuntimeLayer, WithoutADriverEveryCallSaysSo)
{
    int count = -1;
    int rc = gpu_get_device_count(&count);
    if (rc == gpu_success && count > 0)
        GTEST_SKIP() << "this machine has a CUDA device";
    EXPECT_TRUE(rc == gpu_error_insufficient_driver || rc == gpu_error_no_device) << rc;
    // A runtime that cannot start keeps saying so, also to cudaGetLastError.
    EXPECT_EQ(gpu_get_last_error(), rc);
    if (rc == gpu_error_insufficient_driver) {
        EXPECT_EQ(gpu_get_last_error(), rc);
    }

    gpu_device_prop p;
    EXPECT_EQ(gpu_get_device_properties(&p, 0), rc);
    void *ptr = nullptr;
    EXPECT_EQ(gpu_malloc(&ptr, 64), rc);
    EXPECT_EQ(ptr, nullptr);
    gpu_stream_t s = nullptr;
    EXPECT_EQ(gpu_stream_create(&s), rc);
    gpu_dim3 one;
    gpu_launch_xel_stage_1_cuda(one, one, 0, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(gpu_get_last_error(), rc);
}

} // namespace
