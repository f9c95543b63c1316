// Pieces of the start-up sequence that are not main itself.
#include "core/startup.h"

#include <cstdio>
#include <pthread.h>

#include "core/thread_queue.h"

bool stats_sharing = false;

int start_thread(thread_slot *slot, void *(*routine)(void *))
{
    pthread_attr_init(&slot->attr);
    int rc = pthread_create(&slot->pth, &slot->attr, routine, slot);
    pthread_attr_destroy(&slot->attr);
    return rc;
}

void print_banner()
{
    const char *rule = "============================================";
    puts(rule);
    puts("  brindle : A CPU only Miner for HooHash V110");
    printf("%s\n\n", rule);
    puts("");
    puts("\x1b[01;36m**\x1b[01;33m brindle " BRINDLE_VERSION " \x1b[01;36m**\x1b[0m");
    printf("\x1b[01;36m              Built for X64 with a 1.5%% DevFee\n");
    const char *hashes = "######################################################################";
    printf("\x1b[0m%s\n\n", hashes);
    printf("\x1b[0m%s\n", hashes);
    fflush(stdout);
}
