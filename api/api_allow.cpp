// Which clients the API admits, and which requests may change the miner.
#include "api/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "core/log.h"
#include "core/options.h"

std::vector<api_allow_entry> api_allow_list;
int api_allow_count = 0;

void api_build_allow_list(const char *text)
{
    api_allow_list = api_parse_allow_list(text);
    api_allow_count = int(api_allow_list.size());
    if (api_allow_count == 0)
        log_message(LOG_WARNING, "API not running (no valid IPs specified)%s", " - API will not be available");
}

std::optional<uint32_t> api_bind_address(const char *text, int allow_count)
{
    in_addr single{};
    if (inet_pton(AF_INET, text, &single) == 1)
        return ntohl(single.s_addr);
    // A list cannot be bound as it stands: listen everywhere and let the
    // allow list pick the clients.
    if (allow_count > 0)
        return INADDR_ANY;
    return std::nullopt;
}

bool api_client_admitted(uint32_t client)
{
    for (const api_allow_entry &entry : api_allow_list)
        if ((client & entry.mask) == entry.address)
            return true;
    return false;
}

api_decision api_command_allowed(const api_command *command, const api_request &request, uint32_t client)
{
    if (std::string foreign = api_foreign_header(request, api_machine_name()); !foreign.empty())
        return {api_verdict::closed, std::move(foreign)};
    const api_decision run{api_verdict::run, {}}, refused{api_verdict::refused, {}};
    if (!command)
        return {api_verdict::closed, {}};
    if (command->read_only)
        return run;
    if (!opt_api_remote)
        return refused;
    // A list that admits everyone must not hand control of the miner to the
    // network: then only clients on this machine may change or stop it.
    bool open_to_all = false;
    for (const api_allow_entry &entry : api_allow_list)
        open_to_all |= entry.mask == 0;
    bool loopback = (client >> 24) == 127;
    if (open_to_all && !loopback)
        return refused;
    // Only these forms are beyond a web page: it cannot open a WebSocket
    // without its Origin (any Origin is a page's, as the API serves none), nor
    // send anything but an HTTP request.
    if (request.websocket)
        return request.origins.empty() ? run : refused;
    return request.http_version ? refused : run;
}
