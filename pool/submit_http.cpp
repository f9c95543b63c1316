// Placeholder for the HTTP road of the work I/O thread: without an HTTP
// client every request fails, with the line a failed JSON-RPC call gives.
#include "pool/submit_http.h"

#include "core/log.h"

bool workio_fetch_work(CURL *, mining_work &) { return false; }

bool submit_http_work(CURL *, const mining_work &)
{
    log_message(LOG_ERR, "submit_upstream_work json_rpc_call failed");
    return false;
}
