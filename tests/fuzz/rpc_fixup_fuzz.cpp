// libFuzzer entry for the integer fix-up of JSON-RPC answers; built and run
// by scripts/fuzz. The output must be the input with nothing but ".0" pairs
// inserted, each right after a digit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pool/json_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const std::string out = rpc_fix_integers(in);
    std::size_t i = 0, j = 0;
    while (i < in.size()) {
        if (j < out.size() && out[j] == in[i]) {
            i++;
            j++;
            continue;
        }
        if (j + 1 >= out.size() || out[j] != '.' || out[j + 1] != '0' || j == 0 || out[j - 1] < '0' ||
            out[j - 1] > '9')
            __builtin_trap();
        j += 2;
    }
    // A number running to the end is never examined.
    if (j != out.size())
        __builtin_trap();
    return 0;
}
