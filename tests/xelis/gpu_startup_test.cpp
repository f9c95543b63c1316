// The GPU start-up step and the `bench` self-test, end to end: brindle on
// this machine (no driver), and brindle-hostgpu with fake devices and
// injected runtime failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/options.h"
#include "support/fake_host.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "xelis/cuda/hostgpu.h"
#include "xelis/gpu.h"

namespace {

using namespace std::chrono_literals;

// The 16 rows of the self-test: the first 512 bytes of stage 1 of item 0
// (76 bytes of 'B', nonce 1000 big-endian, 32 zero bytes).
const char *const self_test_rows[16] = {
    "a015a738b5fbf5b9b6860b9d2d8af5e6d6143d1801df32eb0520543ce2fcdb26",
    "7cc187b9681d0db4bb80f09cb1348edbd14d710268dc108a64cacb8074e4e1c2",
    "60a7463e42119f85b48d55b82f04c809f87fac4197e6d28428d0c918a357244e",
    "29e5d9e041292d390eb4b0bac25f79598cd275cd9dec9b701e0453bd7bdfdbde",
    "021960a875603b201a52e6ed76e225d6440543ff891f92128478f9a5dc2ecb4c",
    "e5598ceb7cad0c259779db1d7d7a08f0712b2e581bc8e524dad72fac232d2e9f",
    "4bf0a5ecca1cb48710e9fefa1d3cf02f81f78664505952dc7b9db188931b084b",
    "01ef8e261ccead71569dedea351394c5a0264fd314d1ccab961b6aa987f7b73b",
    "70f606984668213426198cb588f8077a47375ed5d6e401c8e04292e671716b8e",
    "4677281e564e8c7d1ead4c6ab3b4248d52e2fd7603e9a3fddf7956728e73da85",
    "963ce54d08add24b09c07f9249e76326f985613d4c2b92aa75d5314e2cd23e45",
    "d2397ef6c0b335fe16d40d67f8170785dfe7f8c1d15878bdc3654d94d3fe790a",
    "3404c8395e86562e4dc06516cc7465b5959f6217bfbc05295bdbc0cfa5dbf3f5",
    "652a56f780205c4cfb94523580869653e2602dadc0294cd1d6ccd8e195a1d61e",
    "0306e29cdb11291a2a498faa95d0af3aed2ce31cf0af45f0ecdb4a192c84ab32",
    "9507209af95f65e980db58d61e6277a2b55f397ec9c8de381038307bf3982186",
};

// Builds the exact stdout block the self-test prints: the header, sixteen rows, then the end
// marker. Indices use a width of two, so row 3 reads "  [ 3] ".
std::string expected_rows()
{
    std::string text = "[SYNC] GPU Output:\n";
    for (int j = 0; j < 16; j++) {
        char row[24];
        snprintf(row, sizeof row, "  [%2d] ", j);
        text += row;
        text += self_test_rows[j];
        text += "\n";
    }
    return text + "\n=== END OF TEST ===\n";
}

// Holds the exit status and both outputs. The standard output is taken through plain_out.
struct run {
    int status;
    std::string out, err;
};

// Every run gets an empty temporary HOME, so no configuration file is read. Without hostgpu the
// binary path is empty, leaving spawned_process to choose the program.
run start(const std::vector<std::string> &args, std::vector<std::string> env, bool hostgpu = true)
{
    temp_dir home; // no default configuration file
    env.push_back("HOME=" + home.path);
    spawned_process p(args, env, hostgpu ? BRINDLE_HOSTGPU_BINARY : "");
    EXPECT_TRUE(p.started());
    // A run that does not exit within 60 s still returns whatever status wait_exit gives.
    int status = p.wait_exit(60s);
    return run{status, p.plain_out(), p.err()};
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(GpuStartup, WithoutADriverNoDeviceIsFound)
{
    // Code 35 is what the runtime returns here with no driver. Listing the devices then ends the
    // program with status 1.
    run r = start({"--list-gpu", "-u", "hoosat:x"}, {}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Initialising GPU (CUDA) ...."));
    EXPECT_TRUE(has(r.out,
                    "No CUDA devices found or error: 35 (CUDA driver version is insufficient for CUDA runtime version)"))
        << r.out;
    EXPECT_TRUE(has(r.out, "... done"));

    // Without list-gpu the context cannot be made either.
    r = start({"--use-gpu", "-u", "hoosat:x", "--benchmark"}, {}, false);
    // The same code is reported from the device-properties query, and no miner thread starts.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Error getting CUDA device properties: 35 (CUDA driver version is insufficient for CUDA "
                           "runtime version)"))
        << r.out;
    EXPECT_FALSE(has(r.out, "miner threads started"));
}

struct startup_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> lines; // in this order in standard output
    std::vector<std::string> absent;
};

TEST(GpuStartup, Table)
{
    const std::string no_code = "this build has no machine code for compute capability";
    // Fields are name, capability and memory in MB, separated by commas, with ';' between devices.
    // In the failing-query cases, the property query returns the code given as the fifth field.
    const std::string two = "BRINDLE_HOSTGPU_DEVICES=Fake A,8.6,8192;Fake B,7.5,4096,40";
    std::vector<startup_case> cases = {
        {"no device", {"--list-gpu"}, {"BRINDLE_HOSTGPU_DEVICES="}, 1,
         {"No CUDA devices found or error: 100 (no CUDA-capable device is detected)", "... done"}, {"Found"}},
        {"count error", {"--list-gpu"}, {"BRINDLE_HOSTGPU_COUNT_ERROR=35"}, 1,
         {"No CUDA devices found or error: 35 (CUDA driver version is insufficient for CUDA runtime version)"}, {}},
        {"two devices", {"--list-gpu"}, {two}, 1,
         {"Found 2 CUDA device(s).", "    Device 0: Fake A, compute 8.6, 8192 MB global mem",
          "    Device 1: Fake B, compute 7.5, 4096 MB global mem", "... done"},
         {"Using"}},
        {"a failing property query", {"--list-gpu"}, {"BRINDLE_HOSTGPU_DEVICES=Fake A,8.6,8192,4,700;Fake B,8.9,2048"},
         1,
         {"Found 2 CUDA device(s).",
          "Error getting CUDA device properties: 700 (an illegal memory access was encountered)",
          "    Device 1: Fake B, compute 8.9, 2048 MB global mem"},
         {"No usable"}},
        {"no usable device", {"--use-gpu", "--benchmark"}, {"BRINDLE_HOSTGPU_DEVICES=Fake A,8.6,8192,4,101"}, 1,
         {"No usable CUDA GPU devices found.", "... done", "Error getting CUDA device properties: 101"},
         {"Using"}},
        {"gpu-id too large", {"--use-gpu", "--benchmark", "--gpu-id", "2"}, {two}, 1,
         {"... done", "Error getting CUDA device properties: 101 (invalid device ordinal)"}, {"Using"}},
        {"gpu-id negative", {"--bench", "--gpu-id", "-1"}, {}, 1,
         {"Error getting CUDA device properties: 101 (invalid device ordinal)"}, {"TEST HARNESS"}},
        {"second device selected", {"--bench", "--gpu-id", "1"}, {two}, 0,
         {"Using    Device 1: Fake B, compute 7.5, 4096 MB global mem", "=== END OF TEST ==="}, {no_code}},
        // The miner thread, which CUDA starts on device 0, allocates on the chosen one.
        {"miner thread on the chosen device",
         {"--use-gpu", "-D", "--gpu-id", "1", "--benchmark", "--time-limit", "1", "--api-bind", "0"},
         {"BRINDLE_HOSTGPU_DEVICES=Small,8.6,4096;Large,8.6,8192"}, 0,
         {"Using    Device 1: Large, compute 8.6, 8192 MB global mem",
          "Initial free GPU memory: 8589934592 bytes, total: 8589934592 bytes",
          "After all allocations: free GPU memory: ", "bytes, total: 8589934592 bytes"},
         {"total: 4294967296"}},
        {"stack limit", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaDeviceSetLimit:1:2"}, 1,
         {"Using    Device 0:", "Error setting CUDA stack size: 2 (out of memory)"}, {"TEST HARNESS"}},
        {"set device", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaSetDevice:1:101"}, 1,
         {"Failed to create GPU context!"}, {"TEST HARNESS"}},
        {"stream", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaStreamCreate:1:2"}, 1, {"Failed to create GPU context!"},
         {"TEST HARNESS"}},
        {"launch", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaLaunchKernel:1:701"}, 5,
         {"[SYNC] Running xel_stage_1_gpu_run..."}, {"GPU Output"}},
        {"device without machine code", {"--bench"}, {"BRINDLE_HOSTGPU_DEVICES=Fake H,9.0,8192"}, 5,
         {"Using    Device 0: Fake H, compute 9.0", "GPU device 0 (Fake H): " + no_code + " 9.0"}, {"GPU Output"}},
        // HooHash runs no kernel: the miner goes on, on the CPU, after saying so.
        {"device without machine code, mining",
         {"--use-gpu", "--benchmark", "--time-limit", "1", "--api-bind", "0"},
         {"BRINDLE_HOSTGPU_DEVICES=Fake H,9.0,8192"}, 0,
         {"Using    Device 0: Fake H, compute 9.0", "GPU device 0 (Fake H): " + no_code + " 9.0",
          "GPU miner instance started"},
         {}},
        // The self-test's device buffers are checked like its host buffer.
        {"self-test inputs on the device", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaMalloc:1:2"}, 1,
         {"[SYNC] Running xel_stage_1_gpu_run...", "[ERROR] Failed to allocate output buffer!"}, {"GPU Output"}},
        {"self-test scratchpads on the device", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaMalloc:2:2"}, 1,
         {"[SYNC] Running xel_stage_1_gpu_run...", "[ERROR] Failed to allocate output buffer!"}, {"GPU Output"}},
        {"upload", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaMemcpyAsync:1:2"}, 5,
         {"[SYNC] Running xel_stage_1_gpu_run..."}, {"GPU Output"}},
        {"copy back", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaMemcpyAsync:2:700"}, 1,
         {"[ERROR] Sync GPU run failed!"}, {"GPU Output"}},
        {"wait", {"--bench"}, {"BRINDLE_HOSTGPU_FAIL=cudaStreamSynchronize:1:700"}, 1,
         {"[ERROR] Sync GPU run failed!"}, {"GPU Output"}},
    };
    // Every case has the same pool user appended, so the arguments differ only in what the case
    // sets.
    for (const startup_case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-u", "hoosat:x"});
        run r = start(args, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        // Each expected line is searched for after the end of the previous match, which enforces
        // their order.
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = r.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": \"" << line << "\" (in order)\n" << r.out;
            if (found != std::string::npos)
                at = found + line.size();
        }
        for (const std::string &line : c.absent)
            EXPECT_FALSE(has(r.out, line)) << c.name << ": \"" << line << "\"\n" << r.out;
        // Status 5 marks a failed kernel launch. Only then must stderr carry the instrument
        // message and the batch-size hint.
        if (c.status == 5) {
            EXPECT_TRUE(has(r.err, "[INSTRUMENT][SYNC] Kernel launch failed: ")) << c.name << r.err;
            EXPECT_TRUE(has(r.err, "TRY PASSING A SMALLER VALUE TO --batch-size\n")) << c.name << r.err;
        } else {
            EXPECT_FALSE(has(r.err, "TRY PASSING")) << c.name << r.err;
        }
    }
}

TEST(GpuStartup, BenchPrintsTheSixteenRows)
{
    run r = start({"--bench", "-u", "hoosat:x"}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    // The header fixes the self-test's shape: 16 items with 112-byte inputs and 32-byte outputs.
    EXPECT_TRUE(has(r.out, "=== XELISV2 GPU/SYNC TEST HARNESS (production-style) ===\n"
                           "BATCH_SIZE=16, INPUT_LEN=112, OUTPUT_SIZE=32\n"
                           "[SYNC] Running xel_stage_1_gpu_run...\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, expected_rows())) << r.out;
    // main returns before any thread: no miner, no clean-up.
    EXPECT_FALSE(has(r.out, "miner"));
    EXPECT_FALSE(has(r.out, "Cleaning up"));
    // With debug, the kernel time.
    r = start({"--bench", "-D", "-u", "hoosat:x"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "[PROFILE] Kernel+Transfer: ")) << r.out;
    EXPECT_TRUE(has(r.out, " ms (batch size=16)\n")) << r.out;
}

// Every runtime call of start-up and self-test fails once in turn: each run
// ends with a known status and message, and when it ends with 0 (a failure
// that does not touch the result, such as the kernel timing), with the right rows.
TEST(GpuStartup, EveryCallFailingInTurn)
{
    // The same start-up and self-test in-process count the calls of a run.
    hostgpu_reset({hostgpu_device{}});
    // Runs start-up and the self-test in this process, only to count runtime calls.
    opt_use_gpu = opt_bench = true;
    opt_threads = 1;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpu_startup());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, expected_rows())) << out;
    // "*" counts every runtime call the run made.
    int calls = hostgpu_call_count("*");
    ASSERT_GT(calls, 15);
    // The global context is torn down and its flags cleared, so later in-process tests start
    // without one.
    xel_gpu_context_destroy(gpu_ctx);
    delete gpu_ctx;
    gpu_ctx = nullptr;
    gpu_ctx_ready = false;
    opt_use_gpu = opt_bench = false;
    EXPECT_TRUE(hostgpu_live_objects().empty());

    // Each call from the first to the last fails once, with code 2 (out of memory) and then with
    // 700 (illegal address), each in a fresh child process.
    for (int k = 1; k <= calls; k++) {
        for (int code : {2, 700}) {
            run r = start({"--bench", "-u", "hoosat:x"},
                          {"BRINDLE_HOSTGPU_FAIL=*:" + std::to_string(k) + ":" + std::to_string(code)});
            std::string name = "call " + std::to_string(k) + " code " + std::to_string(code);
            // Only statuses 0, 1 and 5 may occur. Each has its own check on the output.
            ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 5) << name << " " << r.status << r.err;
            if (r.status == 0) {
                EXPECT_TRUE(has(r.out, expected_rows())) << name << "\n" << r.out;
            } else if (r.status == 1) {
                EXPECT_TRUE(has(r.out, "No CUDA devices found") || has(r.out, "Error getting CUDA device") ||
                            has(r.out, "Error setting CUDA stack size") ||
                            has(r.out, "Failed to create GPU context!") ||
                            has(r.out, "[ERROR] Sync GPU run failed!") ||
                            has(r.out, "[ERROR] Failed to allocate output buffer!"))
                    << name << "\n" << r.out;
            } else {
                EXPECT_TRUE(has(r.err, "TRY PASSING A SMALLER VALUE TO --batch-size")) << name << r.err;
            }
        }
    }
}

TEST(GpuStartup, OrderlyExitReleasesTheContext)
{
    run r = start({"--use-gpu", "-u", "hoosat:x", "--benchmark", "--time-limit", "1", "--api-bind", "0"}, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // rfind takes the last cleanup line. "...  done" with two spaces is the cleanup's line and
    // cannot match the "... done" printed after the device listing.
    size_t ctx = r.out.find("Using    Device 0: "), cleaning = r.out.rfind("Cleaning up, please wait ..."),
           done = r.out.find("...  done"), complete = r.out.find("Cleaning up complete");
    EXPECT_NE(ctx, std::string::npos) << r.out;
    EXPECT_NE(complete, std::string::npos) << r.out;
    EXPECT_LT(ctx, cleaning);
    EXPECT_LT(cleaning, done);
    EXPECT_LT(done, complete);
}

// The thread counts of the GPU modes, in-process.
TEST(GpuStartup, OneMinerThreadAndTheStageWorkers)
{
    struct counts {
        int threads, stage3, want_stage3;
    };
    // opt_threads ends at 1 in each case. The stage-3 count becomes the requested thread count
    // when one is given, and the processor count when the thread count is 0, whatever was asked.
    for (counts c : {counts{4, 8, 4}, counts{0, 10000, num_processors}, counts{0, 0, num_processors}}) {
        // Drops any CPU set left by an earlier test, so num_processors is the machine's.
        forget_allowed_cpus();
        hostgpu_reset({hostgpu_device{}});
        opt_threads = c.threads;
        opt_stage3_threads = c.stage3;
        opt_blake3gpu = true;
        // Without --bench, start-up returns false and builds the context. The self-test run above
        // got true instead.
        EXPECT_FALSE(gpu_startup());
        EXPECT_EQ(opt_threads, 1);
        EXPECT_EQ(opt_stage3_threads, c.want_stage3);
        ASSERT_TRUE(gpu_ctx_ready);
        ASSERT_NE(gpu_ctx, nullptr);
        EXPECT_EQ(gpu_ctx->device, 0);
        EXPECT_EQ(xel_gpu_context_destroy(gpu_ctx), gpu_success);
        delete gpu_ctx;
        gpu_ctx = nullptr;
        gpu_ctx_ready = false;
        EXPECT_TRUE(hostgpu_live_objects().empty());
    }
    // Started on two CPUs (taskset, a cpuset): two stage workers.
    {
        // The fake host allows two CPUs, and read_allowed_cpus takes them, so stage 3 gets 2
        // workers.
        fake_host_state state;
        fake_host_ops ops{state};
        state.allowed_cpus = {1, 2};
        read_allowed_cpus();
        hostgpu_reset({hostgpu_device{}});
        opt_threads = 0;
        opt_blake3gpu = true;
        EXPECT_FALSE(gpu_startup());
        EXPECT_EQ(opt_stage3_threads, 2);
        // Forgets the fake CPU set so later tests see the real processors.
        forget_allowed_cpus();
        EXPECT_EQ(xel_gpu_context_destroy(gpu_ctx), gpu_success);
        delete gpu_ctx;
        gpu_ctx = nullptr;
        gpu_ctx_ready = false;
    }
    opt_blake3gpu = false;
}

TEST(GpuStartup, StackLimitIsSetOnTheChosenDevice)
{
    hostgpu_reset({hostgpu_device{}, hostgpu_device{}});
    opt_use_gpu = true;
    opt_gpu_id = 1;
    EXPECT_FALSE(gpu_startup());
    // The stack limit is set only on device 1, the chosen device; device 0 is left at 1024.
    EXPECT_EQ(hostgpu_stack_limit(1), 65536u);
    EXPECT_EQ(hostgpu_stack_limit(0), 1024u);
    ASSERT_NE(gpu_ctx, nullptr);
    EXPECT_EQ(gpu_ctx->device, 1);
    EXPECT_EQ(xel_gpu_context_destroy(gpu_ctx), gpu_success);
    delete gpu_ctx;
    gpu_ctx = nullptr;
    gpu_ctx_ready = false;
    opt_use_gpu = false;
    opt_gpu_id = 0;
}

// With --background the device is set up in the daemon, after the fork:
// CUDA does not work in a child forked after its parent used it. The parent
// ends at once with 0; the daemon lists and selects the device with the same
// lines, its miner thread allocates on it, and its exit releases it.
TEST(GpuStartup, BackgroundSetsTheDeviceUpAfterTheFork)
{
    temp_dir home;
    spawned_process p({"--background", "--use-gpu", "-u", "hoosat:x", "--benchmark", "--time-limit", "1",
                       "--api-bind", "0"},
                      {"HOME=" + home.path}, BRINDLE_HOSTGPU_BINARY);
    ASSERT_TRUE(p.started());
    // The parent returns 0 right away. The daemon's output is then waited for separately.
    EXPECT_EQ(p.wait_exit(30s), 0);
    EXPECT_TRUE(p.wait_for("Cleaning up complete", 30s)) << p.plain_out() << p.err();
    std::string out = p.plain_out();
    size_t at = 0;
    // The device listing, selection, allocation and cleanup lines must appear in this order in the
    // daemon's output.
    for (const char *line : {"Initialising GPU (CUDA) ....", "Found 1 CUDA device(s).", "... done",
                             "Using    Device 0: ", "Hybrid memory allocation done", "Cleaning up complete"}) {
        size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "\"" << line << "\" (in order)\n" << out;
        if (found != std::string::npos)
            at = found + strlen(line);
    }
    EXPECT_TRUE(has(out, "GPU miner instance started")) << out;
    EXPECT_FALSE(has(p.err(), "initialization error")) << p.err();
}

} // namespace
