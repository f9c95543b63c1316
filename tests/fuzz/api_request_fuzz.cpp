// libFuzzer entry for the API's request reader and allow-list reader; built
// and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/api_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // The server reads up to a header block's limit of a request; the reader
    // must cope with any bytes, longer ones included.
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    for (bool ended : {false, true}) {
        api_read_progress progress = api_request_progress(bytes, ended);
        if (progress.length > size || progress.length > API_HEADER_LIMIT)
            __builtin_trap();
        if (progress.state == api_read_state::more && (ended || size >= API_HEADER_LIMIT))
            __builtin_trap(); // a request that can no longer grow is decided
        if (progress.state == api_read_state::complete)
            api_parse_request(bytes.substr(0, progress.length));
    }
    std::optional<api_request> request = api_parse_request(bytes);
    if (request) {
        if (request->command.size() > size || request->key.size() > 91)
            __builtin_trap();
        if (request->command.find('|') != std::string::npos)
            __builtin_trap(); // the command ends at the first '|'
        if (!request->websocket && !request->key.empty())
            __builtin_trap();
        // The command is read where the request starts (a GET's path), never
        // from text further on.
        auto starts = [&](std::size_t at) { return bytes.substr(at, request->command.size()) == request->command; };
        if (!starts(0) && !(bytes.substr(0, 5) == "GET /" && starts(5)))
            __builtin_trap();
    }

    std::string text(bytes.substr(0, bytes.find('\0')));
    for (const api_allow_entry &entry : api_parse_allow_list(text.c_str())) {
        if ((entry.address & ~entry.mask) != 0)
            __builtin_trap(); // stored masked
        if (entry.mask != 0 && (~entry.mask & (~entry.mask + 1)) != 0)
            __builtin_trap(); // leading ones only
    }
    return 0;
}
