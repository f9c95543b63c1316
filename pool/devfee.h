// The developer-fee Stratum threads, one per pool dialect.
#pragma once

#include <atomic>
#include <cstdint>

// Set once the fee session's first login succeeded.
extern std::atomic<uint8_t> devfee_ready;

struct stratum_session;

// How the fee session's start-up ended.
enum class devfee_start {
    connected,
    required_failed, // a built-in fee pool refused five attempts: the miner may not run
    gave_up,         // the user's own pool: the user's retries are used up
    exiting,
};

// Start-up attempts of the fee session (its pool_url already set): a
// built-in fee pool gets five, one second apart; the user's own pool is
// tried as the user's session tries it, by `retries` and `retry-pause`.
devfee_start devfee_start_up(stratum_session &session, const char *user, bool built_in_pool);

void *devfee_thread_hoohash(void *slot);
void *devfee_thread_xelis(void *slot);
void *devfee_thread_pepepow(void *slot);
