// The developer-fee Stratum threads, one per pool dialect.
#pragma once

#include <atomic>
#include <cstdint>

// Set once the fee session's first login succeeded.
extern std::atomic<uint8_t> devfee_ready;

void *devfee_thread_hoohash(void *slot);
void *devfee_thread_xelis(void *slot);
void *devfee_thread_pepepow(void *slot);
