// The user's Stratum thread: keeps the session with the user's pool.
#pragma once

void *user_stratum_thread(void *slot);
