// The work I/O thread's HTTP JSON-RPC side: fetching work for a miner in
// getwork mode, and handing in a share by submitblock or getwork.
#pragma once

#include <curl/curl.h>
#include <string>

struct mining_work;

// Fetches work for a miner in getwork mode into `work`; false on failure.
bool workio_fetch_work(CURL *curl, mining_work &work);

// Hands in a classic share over HTTP (mining-info check, then submitblock or
// getwork); same result as submit_upstream_work.
bool submit_http_work(CURL *curl, const mining_work &work);

// The request texts of the two HTTP forms, with their "\r\n"; empty when the
// request would exceed the transport limit (an error line says so).
std::string submitblock_request(const mining_work &work);
std::string getwork_submit_request(const mining_work &work);
