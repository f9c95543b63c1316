// Release of a miner thread's hybrid batch context.
#include <cstdlib>

#include "xelis/gpu.h"

namespace {

// Frees a device buffer only when it is non-null, then nulls the caller's pointer through the
// reference, so releasing the same field twice frees nothing.
template <typename T> void release_device(T *&p)
{
    if (p)
        gpu_free(p);
    p = nullptr;
}

template <typename T> void release_pinned(T *&p)
{
    if (p)
        gpu_free_host(p);
    p = nullptr;
}

template <typename T> void release_heap(T *&p)
{
    // free does nothing with a null pointer, so no check is needed here.
    free(p);
    p = nullptr;
}

} // namespace

void free_async_batch_ctx(gpu_batch_context *ctx)
{
    if (!ctx)
        return;
    for (int s = 0; s < 2; s++) {
        release_device(ctx->d_inputs[s]);
        release_device(ctx->d_outputs[s]);
        release_device(ctx->flags[s]);
        release_device(ctx->hashes[s]);
        release_pinned(ctx->scratchpads[s]);
        release_heap(ctx->cpu_outputs[s]);
        release_heap(ctx->packed[s]);
        // The size goes to zero with its buffer, so a released slot reads as holding nothing.
        ctx->packed_size[s] = 0;
        release_pinned(ctx->batchdata[s]);
        release_pinned(ctx->flags_host[s]);
        release_pinned(ctx->hashes_host[s]);
        if (ctx->stream[s])
            gpu_stream_destroy(ctx->stream[s]);
        ctx->stream[s] = nullptr;
        if (ctx->event[s])
            gpu_event_destroy(ctx->event[s]);
        ctx->event[s] = nullptr;
    }
}
