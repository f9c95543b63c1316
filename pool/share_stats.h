// Share counters, the total hash rate and the difficulties, written by the
// pool threads and read by the miners, the report and the API.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> shares_accepted;
extern std::atomic<uint64_t> shares_rejected;
extern std::atomic<uint64_t> blocks_solved;
extern std::atomic<uint64_t> total_hashrate; // H/s, sum of the miners' rates at the last share answer

// Difficulties, written by the job conversion and read by the report and the API.
extern std::atomic<double> network_diff;     // from the job's compact target; 0 when unknown
extern std::atomic<double> current_job_diff; // the difficulty last reported by the pool
