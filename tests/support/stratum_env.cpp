// Saved settings for Stratum tests.
#include "support/stratum_env.h"

#include "core/options.h"
#include "mining/work.h"
#include "pool/stratum.h"


namespace {
// The number of restart flags the fixture uses and checks.
constexpr int test_threads = 4;
}

// Each setting is copied here before the body changes it, and the destructor writes the copies
// back.
stratum_env::stratum_env()
    : hoo(opt_hoo), xel(opt_xel), debug(opt_debug), quiet(opt_quiet), no_redirect(opt_no_redirect),
      dump(opt_protocol_dump), show_diff(opt_show_diff), sharing(stats_sharing), threads(opt_threads),
      algo(selected_algo), max_diff(opt_max_diff), diff_factor(opt_diff_factor), user(opt_user.load()),
      devfee(devfee_active.load())
{
    // The flags are allocated only when none exist yet.
    if (!restart_flags)
        alloc_restart_flags(test_threads);
    opt_threads = test_threads;
    opt_hoo = true;
    opt_xel = false;
    opt_debug = false;
    opt_quiet = false;
    opt_no_redirect = false;
    opt_protocol_dump = false;
    opt_show_diff = false;
    stats_sharing = false;
    selected_algo = ALGO_HOOHASHV110;
    opt_user.store("hoosat:qtestuser.rig1");
    devfee_active.store(0);
    current_job_diff.store(0);
    // Each test starts with every flag at 0.
    lower_flags();
}

stratum_env::~stratum_env()
{
    opt_hoo = hoo;
    opt_xel = xel;
    opt_debug = debug;
    opt_quiet = quiet;
    opt_no_redirect = no_redirect;
    opt_protocol_dump = dump;
    opt_show_diff = show_diff;
    stats_sharing = sharing;
    opt_threads = threads;
    selected_algo = algo;
    opt_max_diff = max_diff;
    opt_diff_factor = diff_factor;
    // The saved user pointer is stored back as it was.
    opt_user.store(user);
    devfee_active.store(devfee);
}

bool stratum_env::all_flags_raised() const
{
    // Only a flag holding exactly 1 counts as raised.
    for (int i = 0; i < test_threads; i++)
        if (restart_flags[i].flag.load() != 1)
            return false;
    return true;
}

void stratum_env::lower_flags() const
{
    for (int i = 0; i < test_threads; i++)
        restart_flags[i].flag.store(0);
}
