// The user's Stratum thread: keeps the session with the user's pool.
#pragma once

void *user_stratum_thread(void *slot);

#include <atomic>

// The Stratum URL the user's thread took as its pool, null until it has one
// (with an HTTP pool, until the pool names one). Kept until the process ends.
extern std::atomic<const char *> user_stratum_url;
