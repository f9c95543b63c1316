// The work I/O thread: submits shares and fetches HTTP work for the miners.
#pragma once

// Thread start routine; `slot` is its thread_slot. Serves the slot's queue
// until a null item, an unknown command or exhausted retries; then freezes
// the queue, which ends the process through start-up's wait.
void *workio_thread(void *slot);
