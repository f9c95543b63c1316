// The settings the HTTP JSON-RPC code reads, saved and set to quiet defaults
// around a test, proxies from the environment taken away, and a user Stratum
// thread slot whose queue the test can read. Slots: 0 the work I/O thread,
// 1 a miner, 2 the user Stratum thread.
#pragma once

#include <optional>
#include <string>

#include "pool/json_rpc.h"
#include "pool/queue.h"

struct http_env {
    http_env();
    ~http_env();
    http_env(const http_env &) = delete;
    http_env &operator=(const http_env &) = delete;

    // The URL the client queued for the user Stratum thread, if any; later
    // reads see nothing more (the queue is frozen by the first read).
    std::optional<std::string> queued_stratum_url();

private:
    bool dump, debug, quiet, no_stratum, no_redirect, no_gbt, no_getwork, show_diff, hoo, xel;
    bool uses_stratum;
    double max_diff;
    int proxy_type, threads, algo, stratum_index, workio_index;
    const char *url, *userpass, *cert, *proxy;
    thread_slot *slots;
    thread_slot own_slots[4] = {};
    json_rpc_settings settings;
};
