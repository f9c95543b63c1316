// Pieces of the start-up sequence that are not main itself.
#include "core/startup.h"

#include <cstdio>
#include <getopt.h>
#include <pthread.h>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/thread_queue.h"

bool stats_sharing = false;

int start_thread(thread_slot *slot, void *(*routine)(void *))
{
    pthread_attr_init(&slot->attr);
    int rc = pthread_create(&slot->pth, &slot->attr, routine, slot);
    pthread_attr_destroy(&slot->attr);
    return rc;
}

void colour_setting_from_command_line(int argc, char **argv)
{
    // The banner and the host report come before the options are read; a
    // scan of a copy (getopt reorders the words it is given) finds the
    // options that turn colours off, in every form getopt accepts (a unique
    // prefix, bundled short options). Nothing else is applied here.
    std::vector<char *> words(argv, argv + argc);
    words.push_back(nullptr);
    const int saved_opterr = opterr;
    opterr = 0;
    optind = 0;
    for (;;) {
        int key = getopt_long(argc, words.data(), short_options, long_option_table, nullptr);
        if (key == -1)
            break;
        if (key == option_key::no_color || key == option_key::background || key == option_key::syslog)
            opt_no_color = true;
    }
    opterr = saved_opterr;
    optind = 0;
}

std::string banner_text()
{
    const std::string rule = "============================================";
    const std::string hashes = "######################################################################";
    std::string text = rule + "\n";
    text += "  brindle : A CPU only Miner for HooHash V110\n";
    text += rule + "\n\n";
    text += "\n";
    text += "\x1b[01;36m**\x1b[01;33m brindle " BRINDLE_VERSION " \x1b[01;36m**\x1b[0m\n";
    text += "\x1b[01;36m              Built for X64 with a 1.5% DevFee\n";
    text += "\x1b[0m" + hashes + "\n\n";
    text += "\x1b[0m" + hashes + "\n";
    return colour_as_set(text);
}

void print_banner()
{
    const std::string text = banner_text();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void warn_when_pool_work_is_not_mined()
{
    // A URL without a scheme is read as an HTTP pool, and many pools write
    // their Stratum address that way: without this line such a miner starts
    // and then hashes nothing, silently, until its time-out.
    if (opt_benchmark || pool_uses_stratum.load() || !opt_url.load())
        return;
    if (opt_no_stratum)
        log_message(LOG_WARNING, "HTTP pool work is not mined: only HooHash Stratum jobs are "
                                 "(use stratum+tcp:// or stratum+tcps://)");
    else
        log_message(LOG_WARNING, "HTTP pool work is not mined: only HooHash Stratum jobs are "
                                 "(use stratum+tcp:// or stratum+tcps://); waiting for the pool to name a "
                                 "Stratum pool (X-Stratum)");
}
