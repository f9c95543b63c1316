// What a failed device call means for the GPU miner thread. Some errors can
// never pass: the device has no machine code of this build (compute
// capability 9.0 and later), a sticky error has left the device unusable
// until the process ends, or the device fell off the bus; then every further
// call fails, so the program ends with a message instead of trying again for
// ever. So does any error that comes back unchanged ten tries in a row. Any
// other error is tried again after a pause.
#pragma once

// Notes the error of a failed device call in the calling thread. Until the
// next gpu_take_failure the first error is kept, unless a later one cannot
// pass.
void gpu_note_failure(int code);

// True, after one log line naming the pipeline and the copy, when a copy
// could not be queued; the error is noted as any failed call's is.
bool gpu_copy_failed(int rc, const char *pipeline, const char *what);

// The error noted in this thread (0 when none); clears it.
int gpu_take_failure();
// The same without clearing it.
int gpu_noted_failure();

// True for the errors after which no call on the device can succeed again.
bool gpu_failure_is_permanent(int code);

// Run by the miner thread after a pipeline call. Nothing without a noted
// error. An error that cannot pass, or the same error on the tenth call in a
// row, ends the program through the orderly exit with status 5, after a
// message naming the device and its compute capability. Any other pauses the
// thread for a second, less when its restart flag is raised or the process
// is ending.
void gpu_settle_failure(int thr_id);
