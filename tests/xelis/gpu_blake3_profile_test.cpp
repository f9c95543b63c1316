// The GPU-BLAKE3 pipeline's profile file: made by the first call of the
// process in the current directory (never through a link), one row per batch
// of that call with debug, nothing from later calls. Each case needs a fresh
// process, since only the first call opens the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "gpu_pipeline_env.h"
#include "support/temp_dir.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void two_calls(const std::string &dir)
{
    ASSERT_EQ(chdir(dir.c_str()), 0);
    pipeline_env env;
    opt_blake3gpu = true;
    opt_debug = true;
    opt_stage3_threads = 2;
    opt_batch_size = 1;
    gpu_batch_context ctx = {};
    ASSERT_EQ(gpu_blake3_ctx_init(&ctx, 1), 0);
    mining_work work = classic_work("profile", 300);
    uint64_t done = 0;
    scanhash_xelisv2_batch_gpu_blake3(0, &work, 302, &done, &ctx);
    scanhash_xelisv2_batch_gpu_blake3(0, &work, 303, &done, &ctx);
    gpu_blake3_ctx_free(&ctx);
    work_free(work);
}

TEST(Blake3ProfileDeathTest, HeaderAndOneRowPerBatchOfTheFirstCall)
{
    temp_dir dir;
    EXPECT_EXIT(
        {
            two_calls(dir.path);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::string text = read_file(dir.file("gpu_pipeline_profile.csv"));
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(lines, line))
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 3u) << text;
    EXPECT_EQ(rows[0], "batch,nonce_start,cpu_prep_ms,gpu_h2d_ms,gpu_kernel_ms,gpu_d2h_ms,gpu_sync_ms,result_ms,"
                       "total_batch_ms");
    EXPECT_EQ(rows[1].rfind("0,300,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("1,301,", 0), 0u) << rows[2];
    // Nine columns, times with three decimals; no next batch after the last.
    EXPECT_EQ(std::count(rows[1].begin(), rows[1].end(), ','), 8);
    EXPECT_EQ(rows[2].rfind("1,301,0.000,", 0), 0u) << rows[2];
}

TEST(Blake3ProfileDeathTest, ALinkInItsPlaceIsNotFollowed)
{
    temp_dir dir;
    std::string victim = dir.write("victim", "keep me\n");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("gpu_pipeline_profile.csv").c_str()), 0);
    EXPECT_EXIT(
        {
            two_calls(dir.path);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(victim), "keep me\n");
}

} // namespace
