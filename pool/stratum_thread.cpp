// The user's Stratum thread. The session loop is not built yet: the thread
// takes the pool URL handed to it at start-up and waits for the exit.
#include "pool/stratum_thread.h"

#include <cstdlib>

#include "pool/queue.h"

void *user_stratum_thread(void *arg)
{
    auto *slot = static_cast<thread_slot *>(arg);
    free(queue_pop(slot->q));
    return nullptr;
}
