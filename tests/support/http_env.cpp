// Saved settings for the HTTP JSON-RPC tests.
#include "support/http_env.h"

#include <csignal>
#include <cstdlib>

#include "core/options.h"
#include "mining/work.h"
#include "pool/http_work.h"
#include "pool/share_stats.h"

// Every value is saved before the constructor body changes any, and the destructor writes them all
// back.
http_env::http_env()
    : dump(opt_protocol_dump), debug(opt_debug), quiet(opt_quiet), no_stratum(opt_no_stratum),
      no_redirect(opt_no_redirect), no_gbt(opt_no_gbt), no_getwork(opt_no_getwork), show_diff(opt_show_diff),
      hoo(opt_hoo), xel(opt_xel), uses_stratum(pool_uses_stratum.load()), max_diff(opt_max_diff),
      proxy_type(opt_proxy_type), threads(opt_threads), algo(selected_algo), stratum_index(stratum_thread_index),
      workio_index(workio_thread_index), url(opt_url.load()), userpass(opt_userpass.load()), cert(opt_cert.load()),
      proxy(opt_proxy.load()), slots(thread_slots), settings(json_rpc_get_settings())
{
    // As in the program: a peer that closes its end gives a write error.
    signal(SIGPIPE, SIG_IGN);
    // Both spellings are unset, and the destructor does not put them back.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"})
        unsetenv(name);
    opt_protocol_dump = false;
    opt_debug = false;
    opt_quiet = false;
    opt_no_stratum = false;
    opt_no_redirect = false;
    opt_no_gbt = false;
    opt_no_getwork = false;
    opt_show_diff = false;
    opt_max_diff = 0;
    opt_hoo = false;
    opt_xel = false;
    opt_threads = 2;
    // The flags are allocated once for 8 threads and kept across tests; each test starts with all
    // 8 cleared.
    if (!restart_flags)
        alloc_restart_flags(8);
    for (int i = 0; i < 8; i++)
        restart_flags[i].flag.store(0);
    selected_algo = 49; // sha256d
    pool_uses_stratum = false;
    opt_cert = nullptr;
    opt_proxy = nullptr;
    opt_proxy_type = 0;
    // Each slot gets a fresh queue, and own_slots replaces the program's slot table until
    // destruction.
    for (thread_slot &slot : own_slots)
        slot.q = queue_new();
    thread_slots = own_slots;
    stratum_thread_index = 2;
    workio_thread_index = 0;
    // The HTTP work state is reset here and again in the destructor, so no test sees another's.
    http_work_reset();
    network_diff = 0;
    current_job_diff = 0;
}

http_env::~http_env()
{
    opt_protocol_dump = dump;
    opt_debug = debug;
    opt_quiet = quiet;
    opt_no_stratum = no_stratum;
    opt_no_redirect = no_redirect;
    opt_no_gbt = no_gbt;
    opt_no_getwork = no_getwork;
    opt_show_diff = show_diff;
    opt_hoo = hoo;
    opt_xel = xel;
    opt_max_diff = max_diff;
    opt_threads = threads;
    selected_algo = algo;
    pool_uses_stratum = uses_stratum;
    opt_proxy_type = proxy_type;
    opt_url = url;
    opt_userpass = userpass;
    opt_cert = cert;
    opt_proxy = proxy;
    thread_slots = slots;
    stratum_thread_index = stratum_index;
    workio_thread_index = workio_index;
    // The JSON-RPC settings go back through their setter rather than by assignment.
    json_rpc_set_settings(settings);
    http_work_reset();
    // Each queue is frozen and drained according to what its slot holds: work I/O requests in slot
    // 0, miner work in slot 1, and items released with free in slots 2 and 3, before the queue is
    // deleted.
    for (int i = 0; i < 4; i++) {
        thread_queue *q = own_slots[i].q;
        queue_freeze(q);
        while (void *item = queue_pop(q)) {
            if (i == 0)
                free_workio_request(static_cast<workio_request *>(item));
            else if (i == 1)
                work_release(static_cast<mining_work *>(item));
            else
                free(item);
        }
        delete q;
    }
}

std::optional<std::string> http_env::queued_stratum_url()
{
    thread_queue *q = own_slots[2].q;
    // Only the first queued item is returned; its text is copied, then released with free.
    queue_freeze(q);
    char *item = static_cast<char *>(queue_pop(q));
    if (!item)
        return std::nullopt;
    std::string url = item;
    free(item);
    return url;
}
