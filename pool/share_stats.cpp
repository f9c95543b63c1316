// Process-wide share counters.
#include "pool/share_stats.h"

std::atomic<uint64_t> shares_accepted{0};
std::atomic<uint64_t> shares_rejected{0};
std::atomic<uint64_t> blocks_solved{0};
std::atomic<uint64_t> total_hashrate{0};
