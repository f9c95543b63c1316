// The session loop shared by the user's Stratum thread and the developer-fee
// threads: connection attempts with retries, each new job turned into the
// session's own work and, while the session is the one being mined, into
// current_work, and every received line handed to the server-method
// dispatcher or the share-answer reader.
#pragma once

#include <atomic>
#include <cstdint>

struct stratum_session;

// HooHash jobs built into current_work by either session thread.
extern std::atomic<uint32_t> current_job_count;

enum class block_step_form {
    user,      // the user's session
    fee,       // the HooHash and PEPEPOW fee sessions
    fee_xelis, // the XELIS fee session
};

// What differs between the threads that run the loop.
struct session_profile {
    bool rolling_report = true;  // print_rolling_hashrate at the top of each pass
    bool url_change = false;     // follows url_changed (the user's session only)
    bool hoohash_step = true;    // builds HooHash jobs
    block_step_form block_step = block_step_form::user;
    const char *user = nullptr;     // login name; null: opt_user, read at each attempt
    const char *password = nullptr; // null: opt_pass
    const char *hoo_job_line = nullptr;      // every 10th HooHash job built into current_work
    const char *updated_work_line = nullptr; // with debug, after the session's work was rebuilt
    const char *new_job_line = nullptr;      // a classic or XELIS job built into current_work
    const char *timeout_line = nullptr;
    const char *interrupted_line = nullptr;
};

// Runs the session until `exiting` is set or its connection attempts are used
// up; in the latter case the work I/O thread has been told to stop.
void run_session_loop(stratum_session &session, const session_profile &profile);

// One connection attempt: connect, subscribe, authorize. The session's job is
// forgotten first, so that the pool's next job is taken as new even when it
// reuses an id of the previous connection.
bool session_connect_attempt(stratum_session &session, const char *user, const char *password);

// Sleeps up to `seconds`, in short steps, returning early once `exiting` is
// set or `interrupted` (when given) says so. False when it returned early.
bool pause_unless_exiting(int seconds, bool (*interrupted)() = nullptr);

// Tells the work I/O thread to stop, which ends the process.
void stop_workio();
