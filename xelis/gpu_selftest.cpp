// The `bench` self-test: stage 1 of 16 fixed items on the device, and the
// first 512 bytes of item 0's scratchpad as 16 rows of hex.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/exit.h"
#include "xelis/cuda/xel_kernels.h"
#include "xelis/gpu.h"

int gpu_self_test()
{
    constexpr int items = 16;
    puts("=== XELISV2 GPU/SYNC TEST HARNESS (production-style) ===");
    printf("BATCH_SIZE=%d, INPUT_LEN=%d, OUTPUT_SIZE=%d\n", items, int(XEL_INPUT_BYTES), int(XEL_HASH_BYTES));
    if (!gpu_ctx) {
        puts("[FATAL] GPU context pointer is NULL!");
        return 0;
    }

    // Item k: 76 bytes of 'B', the nonce 1000 + k big-endian, 32 zero bytes.
    uint8_t inputs[items * XEL_INPUT_BYTES];
    memset(inputs, 0, sizeof inputs);
    for (int k = 0; k < items; k++) {
        uint8_t *item = inputs + k * XEL_INPUT_BYTES;
        memset(item, 0x42, 76);
        uint32_t nonce = 1000u + uint32_t(k);
        item[76] = uint8_t(nonce >> 24);
        item[77] = uint8_t(nonce >> 16);
        item[78] = uint8_t(nonce >> 8);
        item[79] = uint8_t(nonce);
    }

    uint8_t *output = static_cast<uint8_t *>(calloc(items, XEL_SCRATCHPAD_BYTES));
    if (!output) {
        puts("[ERROR] Failed to allocate output buffer!");
        end_process(1);
    }
    puts("[SYNC] Running xel_stage_1_gpu_run...");
    fflush(stdout);
    int rc = xel_stage_1_gpu_run(gpu_ctx, inputs, output, items);
    if (rc == -2) {
        // A device buffer is reported as the host one is.
        puts("[ERROR] Failed to allocate output buffer!");
        free(output);
        end_process(1);
    }
    if (rc != 0) {
        // A run whose copies or wait failed has no result to show.
        puts("[ERROR] Sync GPU run failed!");
        free(output);
        end_process(1);
    }
    printf("%s:\n", "[SYNC] GPU Output");
    for (int j = 0; j < 16; j++) {
        printf("  [%2d] ", j);
        for (int b = 0; b < 32; b++)
            printf("%02x", output[32 * j + b]);
        printf("\n");
    }
    free(output);
    puts("\n=== END OF TEST ===");
    fflush(stdout);
    return 0;
}
