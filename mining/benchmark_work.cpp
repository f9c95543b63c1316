// The synthetic work of benchmark mode.
#include "mining/benchmark_work.h"

#include <cstring>
#include <ctime>

#include "mining/work.h"

void fill_benchmark_work(mining_work &work)
{
    // bytes aliases work.data, so the stores to bytes 72 and 73 land in word 18; they must follow
    // its zeroing just below.
    uint8_t *bytes = reinterpret_cast<uint8_t *>(work.data);
    for (int i = 0; i < 64; i++)
        bytes[i] = uint8_t(i);
    const uint8_t word16[4] = {0x40, 0x41, 0x42, 0x43};
    memcpy(&work.data[16], word16, 4);
    uint32_t t = uint32_t(time(nullptr));
    // The time is stored byte-swapped, so the header differs from one run to the next.
    work.data[17] = __builtin_bswap32(t);
    work.data[18] = 0;
    bytes[72] = 0x48;
    bytes[73] = 0x49;
    // This loop zeroes words 19 to 30, so word 20 is set only after it.
    for (int i = 19; i <= 30; i++)
        work.data[i] = 0;
    work.data[20] = 0x80000000u;
    work.data[31] = 640;
    memset(work.target, 0, sizeof work.target);

    memcpy(work.hoo_header, benchmark_pre_pow_hash, 32);
    // The timestamp's 8 bytes are copied in host byte order.
    memcpy(work.hoo_header + 32, &benchmark_timestamp, 8);
    work.hoo_header_len = 40;
    work.hoo_start_nonce = benchmark_first_nonce;
    memset(work.hoo_target, 0, sizeof work.hoo_target);
}
