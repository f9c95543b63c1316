// libFuzzer entry for the DNS answer reader; built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>

#include "pool/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    dns_answer a = dns_parse_answer(std::span<const uint8_t>(data, size));
    if (a.status == dns_answer_status::found && size < 12 + 1 + 4 + 1 + 10 + 4)
        __builtin_trap(); // an address cannot come from fewer bytes than one record holds
    return 0;
}
