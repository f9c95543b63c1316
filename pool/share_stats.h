// Share counters and the total hash rate, written by the pool threads and read
// by the miners, the report and the API.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> shares_accepted;
extern std::atomic<uint64_t> shares_rejected;
extern std::atomic<uint64_t> blocks_solved;
extern std::atomic<uint64_t> total_hashrate; // H/s, sum of the miners' rates at the last share answer
