// The process-wide settings that the Stratum code reads, saved and restored
// around a test, with the miners' restart flags made for a few threads.
#pragma once

#include <cstdint>

struct stratum_env {
    stratum_env();
    ~stratum_env();
    stratum_env(const stratum_env &) = delete;
    stratum_env &operator=(const stratum_env &) = delete;

    // Flags of all miners raised, then lowered.
    bool all_flags_raised() const;
    void lower_flags() const;

private:
    bool hoo, xel, debug, quiet, no_redirect, dump, show_diff, sharing;
    int threads, algo;
    double max_diff, diff_factor;
    const char *user;
    uint8_t devfee;
};
