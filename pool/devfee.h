// The developer-fee Stratum threads, one per pool dialect.
#pragma once

void *devfee_thread_hoohash(void *slot);
void *devfee_thread_xelis(void *slot);
void *devfee_thread_pepepow(void *slot);
