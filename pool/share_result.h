// What becomes of a share once it has been sent: the pool's answer is read
// and counted, and the share line is shown with the running totals.
#pragma once

#include <atomic>
#include <string_view>

struct mining_work;
struct stratum_session;


// One line received on `session` that no server method claimed. Share
// answers (id 4 and above) on the user's session are counted for the fee
// ratio (the fee session's shares count when sent); every one is reported and
// followed by the developer-fee check, but only as many as shares were sent
// on the connection: an answer that no share awaits is logged (with debug)
// and dropped, like every other line.
void process_stratum_answer(stratum_session &session, std::string_view line);

// Called around the send of a share line: before it, so that an answer read
// at once finds it owed, and once more when the send failed.
void expect_share_answer(stratum_session &session);
void cancel_share_answer(stratum_session &session);

// Counts one answered share, recomputes total_hashrate and logs the share
// line, then the reason when there is one. `work` may be null (the user
// session's difficulty stands in, and the share is taken as the user's), and
// so may `reason`. A share made on a fee work is the fee session's.
void share_result(int accepted, const mining_work *work, const char *reason);

// The same for a pool's answer read on `session`, which tells whose share it
// was.
void share_result_on(const stratum_session &session, int accepted, const char *reason);
