// Every setting of the program (the opt_* values), the long-option table that
// drives both the command line and the JSON configuration file, and the
// functions that apply options.
//
// Texts are immutable C strings behind atomic pointers: the API's seturl may
// replace the URL (and the credentials in it) while pool threads read them, so
// a replaced text is never freed and a reader always sees a whole one.
// nullptr means "not given".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <string>

using opt_text = std::atomic<const char *>;

// --- settings, with their defaults in options.cpp ---------------------------
extern bool opt_show_diff;
extern int64_t opt_cpu_affinity;
extern double opt_diff_factor;
extern int opt_retries;
extern int opt_retry_pause;
extern int opt_scantime;
extern int opt_timeout;
extern int opt_cpu_priority;
extern int opt_api_port;
extern int opt_batch_size;
extern int opt_threads;
extern int opt_time_limit;
extern int opt_gpu_id;
extern int opt_stage3_threads;
extern int opt_proxy_type;
extern double opt_max_diff;

extern bool opt_api_remote;
extern bool opt_background;
extern bool opt_benchmark;
extern bool opt_no_color;
extern bool opt_debug;
extern bool opt_no_gbt;
extern bool opt_no_getwork;
extern bool opt_no_redirect;
extern bool opt_no_stratum;
extern bool opt_protocol_dump;
extern bool opt_quiet;
extern bool opt_show_hash_meter;
extern bool opt_use_gpu;
extern bool opt_list_gpu;
extern bool opt_use_msr;
extern bool opt_numa;
extern bool opt_numa_never;
extern bool opt_detail_timing;
extern bool opt_blake3gpu;
extern bool opt_bench;
extern bool opt_syslog;

// Algorithm selected by the user-name gate at start-up.
extern bool opt_hoo;
extern bool opt_xel;

extern opt_text opt_url;      // scheme in lower case, then host part
extern opt_text opt_url_host; // points into *opt_url, just after "://"
extern opt_text opt_user;
extern opt_text opt_pass;
extern opt_text opt_userpass;
extern opt_text opt_cert;
extern opt_text opt_proxy;
extern opt_text opt_api_bind;

extern std::atomic<bool> pool_uses_stratum; // opt_url is a stratum+tcp(s) URL
extern std::atomic<bool> url_changed;       // raised by seturl, taken by the user Stratum thread

extern char opt_user_copies[128];
extern char opt_coinbase_sig[101];
extern unsigned char opt_coinbase_script[64];
extern std::size_t opt_coinbase_script_len;

// Number of configured processors, at least 1 (set by main before the command line).
extern int num_processors;

// --- algorithms -------------------------------------------------------------
constexpr int ALGO_COUNT = 94;
constexpr int ALGO_XELISV2 = 74;
constexpr int ALGO_HOOHASHV110 = 75;
extern const char *const algo_names[ALGO_COUNT];
extern int selected_algo;
