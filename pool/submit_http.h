// The work I/O thread's HTTP JSON-RPC side: fetching getwork work and handing
// in a share by submitblock or getwork. The HTTP client is not built yet;
// until it is, both report failure, which the thread retries like any
// failed request.
#pragma once

#include <curl/curl.h>

struct mining_work;

// Fetches work for a miner in getwork mode into `work`; false on failure.
bool workio_fetch_work(CURL *curl, mining_work &work);

// Hands in a classic share over HTTP (mining-info check, then submitblock or
// getwork); same result as submit_upstream_work.
bool submit_http_work(CURL *curl, const mining_work &work);
