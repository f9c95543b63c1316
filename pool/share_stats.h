// Share counters, the total hash rate and the difficulties, written by the
// pool threads and read by the miners, the report and the API.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> shares_accepted;
extern std::atomic<uint64_t> shares_rejected;
// Accepted answers to the user's own shares: the first count of the share
// line. Fee shares are counted apart, when they are sent, whatever the fee
// pool then answers, so the user's count cannot be taken from the totals.
extern std::atomic<uint64_t> user_shares_accepted;
extern std::atomic<uint64_t> blocks_solved;
extern std::atomic<uint64_t> total_hashrate; // H/s, sum of the miners' rates at the last share answer

// Difficulties, written by the job conversion and read by the report and the API.
extern std::atomic<double> network_diff;     // from the job's compact target; 0 when unknown
extern std::atomic<double> current_job_diff; // the difficulty last reported by the pool
