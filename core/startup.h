// Start-up shared with other threads: the thread starter and the values main
// sets for the rest of the program.
#pragma once

#include <string>

struct thread_slot;

// Initialises the slot's attributes, creates the thread with the slot as its
// argument, destroys the attributes. 0 on success, else the pthread error.
int start_thread(thread_slot *slot, void *(*routine)(void *));

// The password contains "stats" or the user name is "benchmark": the pool may
// ask for statistics (client.get_stats).
extern bool stats_sharing;

// Turns colours off before anything is printed when the command line holds
// an option that does (`no-color`, `background`, `syslog`); applies nothing
// else. The full reading of the options comes later.
void colour_setting_from_command_line(int argc, char **argv);

// The banner, as the colour setting wants it; print_banner writes it first
// thing on standard output.
std::string banner_text();
void print_banner();

// Warns, once at start-up, that the user's pool is an HTTP one (written with
// http://, https:// or no scheme at all), whose work is not mined. Nothing in
// the benchmark, which takes no pool work.
void warn_when_pool_work_is_not_mined();
