// brindle: start-up in its fixed order, then wait for the work I/O thread.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <syslog.h>
#include <unistd.h>

#include "api/api_server.h"
#include "core/exit.h"
#include "core/host.h"
#include "core/log.h"
#include "core/msr.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "core/secrets.h"
#include "core/sensors.h"
#include "core/startup.h"
#include "core/thread_queue.h"
#include "mining/hoohash/hoohash_init.h"
#include "mining/miner.h"
#include "mining/work.h"
#include "pool/devfee.h"
#include "pool/queue.h"
#include "pool/stratum_proxy.h"
#include "pool/stratum_session.h"
#include "pool/stratum_thread.h"
#include "pool/workio.h"
#include "xelis/gpu.h"
#include "xelis/stage_timing.h"

namespace {

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Gives slot `index` its id and queue; false when the queue cannot be made.
bool prepare_slot(int index)
{
    thread_slots[index].id = index;
    thread_slots[index].q = queue_new();
    return thread_slots[index].q != nullptr;
}

// The user-name gate: only Hoosat addresses are mined.
void apply_user_gate()
{
    const char *user = opt_user.load();
    if (!user)
        user = "";
    if (starts_with(user, "xel:")) {
        log_message(LOG_ERR, "XELIS detected from username - not SUPPORTED");
        cleanup_and_exit(2);
    }
    if (!starts_with(user, "hoosat:")) {
        log_message(LOG_ERR, "UNSUPPORTED ALGO");
        cleanup_and_exit(2);
    }
    log_message(LOG_INFO, "HTN detected from username");
    opt_hoo = true;
    selected_algo = ALGO_HOOHASHV110;
}

// The signals that would end the program while the registers are changed.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, sig);
    return set;
}

// For exit() and a return from main after the registers were changed or the
// huge-page pool raised. The background parent ends with end_process(),
// which leaves them to the child.
void restore_registers_at_exit() { msr_restore_from_backup(); }
void restore_hugepages_at_exit() { hugepages_restore(); }

void daemonize()
{
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        end_process(0);
    if (setsid() < 0)
        log_message(LOG_ERR, "setsid() failed (errno = %d)", errno);
    if (chdir("/") < 0)
        log_message(LOG_ERR, "chdir() failed (errno = %d)", errno);
    catch_signal(SIGHUP);
    catch_signal(SIGTERM);
}

} // namespace

int main(int argc, char **argv)
{
    // A peer that closes a socket, or a closed standard output, must give a
    // write error, never a dead process.
    signal(SIGPIPE, SIG_IGN);
    // Before any line: libcurl may quote these whole.
    remember_proxy_environment();

    colour_setting_from_command_line(argc, argv);
    print_banner();
    report_numa_and_cpus();
    report_core_census();
    report_simd_features();

    if (!cpu_has_sse41()) {
        log_message(LOG_ERR, "Fatal: Sorry, SSE41 support is currently mandatory. Exiting.");
        end_process(1);
    }
    if (!cpu_has_avx2()) {
        log_message(LOG_ERR, "Fatal: Sorry, AVX2 support is currently mandatory. Exiting.");
        end_process(1);
    }

    stratum.session_label = "User";
    devfee_ctx.session_label = "DevFee";
    opt_user = "";
    opt_pass = "";
    opt_api_bind = "127.0.0.1";
    srand(unsigned(time(nullptr)) ^ unsigned(getpid()));
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    num_processors = configured < 2 ? 1 : int(configured);
    read_allowed_cpus();

    parse_command_line(argc, argv);
    // Before the gate, so that it judges the user the file may name; the
    // file's options still come after the command line's.
    if (!opt_benchmark && !opt_url.load())
        load_default_config(argv[0]);

    apply_user_gate();

    // A Stratum pool behind an https:// proxy could never be reached without
    // its session going out in clear: better no start than retries that
    // cannot succeed. Nothing on the host has been changed yet.
    if (pool_uses_stratum.load() && !opt_no_stratum) {
        if (std::optional<std::string> refusal = stratum_proxy_refusal(stratum_proxy_for(opt_url.load()))) {
            log_message(LOG_ERR, "%s", log_escape(*refusal).c_str());
            end_process(1);
        }
    }

    if (opt_debug)
        log_message(LOG_DEBUG, "SET xelis_ready to false in stratum ctx");
    stratum.xelis_ready = false;

    apply_numa_decision();

    // CUDA does not work in a child forked after its parent used it: a daemon
    // sets the device up after the fork. list-gpu and bench end here, before
    // any fork.
    const bool gpu_step = opt_use_gpu || opt_list_gpu || opt_blake3gpu;
    const bool gpu_after_fork = gpu_step && opt_background && !opt_list_gpu && !opt_bench;
    if (gpu_after_fork)
        gpu_take_thread_counts();
    else if (gpu_step && gpu_startup())
        return 0;

    // With use-msr the registers are changed here, and every end below
    // restores them: cleanup_and_exit, the restores before end_process, and
    // the exit handler for the rest. The ending signals wait until their
    // handlers are in place (after the background fork, which the signal
    // watcher thread would not survive); one that comes meanwhile is taken then.
    const sigset_t held_signals = ending_signals();
    if (opt_use_msr) {
        pthread_sigmask(SIG_BLOCK, &held_signals, nullptr);
        msr_apply_presets();
        atexit(restore_registers_at_exit);
    }

    // One miner per CPU the process may run on (taskset, a cpuset).
    if (opt_threads == 0)
        opt_threads = int(allowed_cpus().size());
    const int n = opt_threads;

    // A raised huge-page pool is put back on every end, as the registers
    // are: the ending signals wait for their handlers from here too.
    pthread_sigmask(SIG_BLOCK, &held_signals, nullptr);
    check_memory_and_hugepages(n);
    if (hugepages_raised())
        atexit(restore_hugepages_at_exit);
    const bool host_changed = host_settings_changed();
    if (!host_changed)
        pthread_sigmask(SIG_UNBLOCK, &held_signals, nullptr);
    stage_timing_start(n);

    if (!opt_benchmark && !opt_url.load()) {
        restore_host_settings();
        fprintf(stderr, "%s: no URL supplied\n", argv[0]);
        fprintf(stderr, "Try `brindle --help' for more information.\n");
        end_process(1);
    }

    if (!opt_userpass.load()) {
        const char *user = opt_user.load(), *pass = opt_pass.load();
        size_t len = strlen(user) + strlen(pass) + 2;
        char *userpass = static_cast<char *>(malloc(len));
        if (!userpass)
            return 1;
        snprintf(userpass, len, "%s:%s", user, pass);
        opt_userpass = userpass;
    }

    if (!alloc_thread_stats(n)) {
        log_message(LOG_ERR, "Failed to allocate thread stats array");
        cleanup_and_exit(1);
    }

    const char *url = opt_url.load();
    long curl_flags = (opt_benchmark || (url && url_scheme_of(url) == url_scheme::https)) ? CURL_GLOBAL_ALL
                                                                                   : CURL_GLOBAL_NOTHING;
    if (curl_global_init(curl_flags) != CURLE_OK) {
        log_message(LOG_ERR, "CURL initialization failed");
        return 1;
    }

    if (opt_background)
        daemonize();
    if (gpu_after_fork)
        gpu_prepare_device();

    catch_signal(SIGINT);
    // The foreground keeps the default actions of SIGTERM, SIGHUP and
    // SIGQUIT, except when host settings were changed: then every end must
    // pass through the restore. (A daemon already catches SIGHUP and goes on.)
    if (host_changed) {
        catch_signal(SIGTERM);
        catch_signal(SIGQUIT);
        if (!opt_background)
            catch_signal(SIGHUP);
        pthread_sigmask(SIG_UNBLOCK, &held_signals, nullptr);
    }

    apply_process_affinity();
    warn_when_pool_work_is_not_mined();

    if (!alloc_restart_flags(n))
        return 1;
    thread_slots = static_cast<thread_slot *>(calloc(size_t(thread_slot_count(n)), sizeof(thread_slot)));
    if (!thread_slots)
        return 1;

    workio_thread_index = workio_slot(n);
    if (!prepare_slot(workio_thread_index))
        return 1;
    const char *pass = opt_pass.load();
    stats_sharing = (pass && strstr(pass, "stats")) || strcmp(opt_user.load(), "benchmark") == 0;
    if (start_thread(&thread_slots[workio_thread_index], workio_thread) != 0) {
        log_message(LOG_ERR, "work thread create failed");
        return 1;
    }

    if (!opt_no_stratum) {
        stratum_thread_index = user_stratum_slot(n);
        if (!prepare_slot(stratum_thread_index))
            return 1;
        if (start_thread(&thread_slots[stratum_thread_index], user_stratum_thread) != 0) {
            log_message(LOG_ERR, "stratum thread create failed");
            return 1;
        }
        if (pool_uses_stratum.load()) {
            char *copy = strdup(opt_url.load());
            if (copy && !queue_push(thread_slots[stratum_thread_index].q, copy))
                free(copy);
        }
        if (opt_debug)
            log_message(LOG_INFO, "MAIN stratum thread started");

        const int fee_slot = devfee_stratum_slot(n);
        if (!prepare_slot(fee_slot))
            return 1;
        if (opt_xel) {
            if (start_thread(&thread_slots[fee_slot], devfee_thread_xelis) != 0) {
                log_message(LOG_ERR, "DevFee stratum thread create failed");
                return 1;
            }
        } else if (opt_hoo) {
            if (start_thread(&thread_slots[fee_slot], devfee_thread_hoohash) != 0) {
                log_message(LOG_ERR, "HooHash DevFee stratum thread create failed");
                cleanup_and_exit(12);
            }
        } else if (start_thread(&thread_slots[fee_slot], devfee_thread_pepepow) != 0) {
            log_message(LOG_ERR, "PEPEPOW DevFee stratum thread create failed");
            cleanup_and_exit(12);
        }
    }

    if (opt_api_port != 0) {
        if (!prepare_slot(api_slot(n)))
            return 1;
        if (start_thread(&thread_slots[api_slot(n)], api_server_thread) != 0) {
            log_message(LOG_ERR, "api thread create failed");
            return 1;
        }
    }

    if (!prepare_slot(sensor_slot(n)))
        return 1;
    if (start_thread(&thread_slots[sensor_slot(n)], sensor_thread) != 0) {
        log_message(LOG_ERR, "sensor thread create failed");
        return 1;
    }

    hoohash_global_init();
    for (int i = 0; i < n; i++) {
        if (!prepare_slot(i))
            return 1;
        if (start_thread(&thread_slots[i], mining_thread) != 0) {
            log_message(LOG_ERR, "thread %d create failed", i);
            return 1;
        }
    }

    if (opt_use_gpu || opt_blake3gpu)
        log_message(LOG_INFO, "\x1b[01;33m%d \x1b[01;32mGPU miner instance started, using \x1b[01;33m%s\x1b[01;32m algorithm.",
                    n, algo_names[selected_algo]);
    else
        log_message(LOG_INFO, "\x1b[01;33m%d \x1b[01;32mCPU miner threads started, using \x1b[01;33m%s\x1b[01;32m algorithm.",
                    n, algo_names[selected_algo]);

    pthread_join(thread_slots[workio_thread_index].pth, nullptr);
    restore_host_settings(LOG_WARNING, "workio thread dead, exiting.");
    end_process(workio_end_status());
}
