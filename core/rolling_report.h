// The rolling hash-rate report: turns the miners' hash counters into
// per-thread rates every 5 seconds and logs the summed rate beside the latest
// sensor readings.
#pragma once

// Called by the pool loops with the number of miner threads, as often as they
// like; acts at most once every 5 seconds. Stores each thread's rate in
// thread_stats_array[i].rate, which is the one per-thread rate of the program.
void print_rolling_hashrate(int threads);

// Wall clock in seconds used by the report; nullptr restores gettimeofday.
// For tests, as is the reset, which forgets the clock, the counts and the
// call counter.
void rolling_set_clock(double (*wall_seconds)());
void rolling_report_reset();
