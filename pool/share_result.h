// What becomes of a share once it has been sent: the pool's answer is read
// and counted, and the share line is shown with the running totals.
#pragma once

#include <atomic>
#include <string_view>

struct mining_work;
struct stratum_session;

// The network difficulty, written where jobs and block templates are read.
extern std::atomic<double> network_diff;

// One line received on `session` that no server method claimed. Share
// answers (id 4 and above) are counted for that session, reported and
// followed by the developer-fee check; other lines are dropped.
void process_stratum_answer(stratum_session &session, std::string_view line);

// Counts one answered share, recomputes total_hashrate and logs the share
// line, then the reason when there is one. `work` may be null (the user
// session's difficulty stands in), and so may `reason`.
void share_result(int accepted, const mining_work *work, const char *reason);
