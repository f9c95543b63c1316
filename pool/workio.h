// The work I/O thread: submits shares and fetches HTTP work for the miners.
#pragma once

// Thread start routine; `slot` is its thread_slot. Serves the slot's queue
// until a null item, an unknown command or exhausted retries; then freezes
// the queue, which ends the process through start-up's wait.
void *workio_thread(void *slot);

// The process status the last run of workio_thread ended with:
// POOL_GAVE_UP_STATUS when it ended by giving up on a pool (its own retries
// used up, or the null item a Stratum thread sends when its retries are),
// else 0.
int workio_end_status();
