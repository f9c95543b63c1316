// The synthetic work of benchmark mode, which the benchmarks under bench/
// hash too, so that the program's figure and theirs can be set side by side.
#pragma once

#include <cstdint>

struct mining_work;

// A real job of the network, so the matrix and the mix of nonlinear bands
// are typical.
inline constexpr uint8_t benchmark_pre_pow_hash[32] = {
    0x1a, 0x15, 0xbf, 0xf2, 0x4e, 0xb2, 0x72, 0xda, 0x4a, 0xdc, 0x88, 0x0d, 0xba, 0x1d, 0xd1, 0x7c,
    0xee, 0x20, 0x4d, 0xc1, 0x2d, 0x03, 0x9e, 0x92, 0xe7, 0x6b, 0x2d, 0xc7, 0x34, 0xe1, 0x7c, 0x73};
inline constexpr uint64_t benchmark_timestamp = 1791717730261ull;
inline constexpr uint64_t benchmark_first_nonce = 81001670438518223ull;

// Benchmark work: the classic synthetic header (the current time in word
// 17), and the HooHash job above from its first nonce with a zero target,
// which no hash meets, so nothing is ever submitted.
void fill_benchmark_work(mining_work &work);
