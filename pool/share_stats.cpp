// Process-wide share counters and difficulties.
#include "pool/share_stats.h"

std::atomic<uint64_t> shares_accepted{0};
std::atomic<uint64_t> shares_rejected{0};
std::atomic<uint64_t> user_shares_accepted{0};
std::atomic<uint64_t> blocks_solved{0};
// The rate is held in whole hashes per second, because share_result truncates the summed rate when
// it stores it.
std::atomic<uint64_t> total_hashrate{0};
std::atomic<double> network_diff{0.0};
std::atomic<double> current_job_diff{0.0};
