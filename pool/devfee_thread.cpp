// The developer-fee Stratum threads. The fee session is not built yet; the
// threads end at once.
#include "pool/devfee.h"

void *devfee_thread_hoohash(void *) { return nullptr; }
void *devfee_thread_xelis(void *) { return nullptr; }
void *devfee_thread_pepepow(void *) { return nullptr; }
