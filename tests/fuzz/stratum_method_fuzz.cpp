// libFuzzer entry for the lines a pool sends: the dispatcher of server methods
// in the three dialects, and the test that tells a method from an answer.
// Built and run by scripts/fuzz. The first byte picks the dialect and the
// algorithm; the rest is the line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/stratum.h"


namespace {

void drop_line(const char *, std::size_t) {}
void drop_syslog(int, const char *) {}
const log_sink quiet_sink = {drop_line, drop_syslog};

int algo_index(const char *name)
{
    for (int i = 0; i < ALGO_COUNT; i++)
        if (std::string_view(algo_names[i]) == name)
            return i;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static stratum_session &session = *new stratum_session("Fuzz");
    static const int algos[] = {ALGO_HOOHASHV110, algo_index("lbry"), algo_index("phi2"), algo_index("sha256d")};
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
    selected_algo = algos[(mode >> 2) & 3];
    stats_sharing = mode & 0x10;
    opt_no_redirect = mode & 0x20;
    std::string_view line(reinterpret_cast<const char *>(data + 1), size - 1);

    line_is_server_method(line);
    dispatch_stratum_method(session, line);

    // What a notify stored must turn into work (or be refused) cleanly.
    mining_work work{};
    job_to_work(session, work);
    work_free(work);
    return 0;
}
