// Start-up shared with other threads: the thread starter and the values main
// sets for the rest of the program.
#pragma once

struct thread_slot;

// Initialises the slot's attributes, creates the thread with the slot as its
// argument, destroys the attributes. 0 on success, else the pthread error.
int start_thread(thread_slot *slot, void *(*routine)(void *));

// The password contains "stats" or the user name is "benchmark": the pool may
// ask for statistics (client.get_stats).
extern bool stats_sharing;

// Banner printed first thing on standard output.
void print_banner();
