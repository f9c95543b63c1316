// libFuzzer entry for the pool lines no server method claimed: the reading of
// share answers, the share report and the fee switch they lead to. Built and
// run by scripts/fuzz. The first byte picks the dialect, the session the line
// came on and a few display settings; the rest is the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/share_result.h"
#include "pool/share_stats.h"
#include "pool/stratum.h"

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
        opt_debug = true; // the debug lines format what was parsed: let them run
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    opt_hoo = (mode & 3) == 0;
    opt_xel = (mode & 3) == 1;
    opt_no_color = mode & 4;
    opt_show_diff = mode & 8;
    stratum_session &session = mode & 16 ? devfee_ctx : stratum;
    std::string_view line(reinterpret_cast<const char *>(data + 1), size - 1);

    const uint64_t before = shares_accepted.load() + shares_rejected.load();
    process_stratum_answer(session, line);
    const uint64_t after = shares_accepted.load() + shares_rejected.load();
    if (after < before || after > before + 1)
        __builtin_trap(); // one line is at most one share answer
    return 0;
}
