// The prefix put in front of every absolute host path the program reads or
// writes (/proc, /sys, /dev, fixed files in /tmp). It is empty in the program;
// tests point it at a scratch directory so that probes read a fake host and
// writes (huge pages, MSRs, backups) land in that directory, never on the
// machine itself.
#pragma once

#include <string>

// Replaces the prefix. Only test code calls this, before the threads that
// build host paths start; nullptr or "" means the real host again. A trailing
// '/' is dropped.
void set_host_root(const char *prefix);

// The current prefix ("" for the real host).
std::string host_root();

// `abs_path` (which starts with '/') with the prefix in front of it.
std::string host_path(const char *abs_path);
