// libFuzzer entry for the decoders of HTTP work: a pool's block template and
// getwork answer, parsed with the integer fix-up as the client does. Built
// and run by scripts/fuzz. The first byte picks the settings (payout script,
// signature, no-getwork); the rest is the answer's "result".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <jansson.h>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/http_work.h"
#include "pool/json_rpc.h"

namespace {

void drop_line(const char *, std::size_t) {}
void drop_syslog(int, const char *) {}
const log_sink quiet_sink = {drop_line, drop_syslog};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static bool ready = [] {
        log_set_sink(&quiet_sink);
        opt_threads = 2;
        alloc_restart_flags(2);
        for (std::size_t i = 0; i < 25; i++)
            opt_coinbase_script[i] = uint8_t(0x76 + i);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    opt_coinbase_script_len = (mode & 1) ? 25 : 0;
    std::memset(opt_coinbase_sig, 0, sizeof opt_coinbase_sig);
    if (mode & 2)
        std::memset(opt_coinbase_sig, 's', (mode >> 4) * 6 + 10); // 10 to 100 characters
    opt_no_getwork = mode & 4;
    opt_no_gbt = false;
    opt_show_diff = mode & 8;

    const std::string text = rpc_fix_integers(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    json_t *val = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr);
    if (!val)
        return 0;
    mining_work work{};
    if (gbt_work_decode(val, work)) {
        // A decoded template always carries its coinbase and header words.
        if (!work.txs || std::strlen(work.txs) < 2 * 61 || work.data[20] != 0x80000000u)
            __builtin_trap();
    }
    work_free(work);
    mining_work gw{};
    (void)getwork_decode(val, gw);
    work_free(gw);
    json_decref(val);
    return 0;
}
