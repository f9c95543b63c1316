// Orderly exit and signal handling.
#include "core/exit.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include "core/host.h"
#include "core/log.h"
#include "core/msr.h"
#include "core/options.h"

std::atomic<uint8_t> exiting{0};
std::atomic<int> exit_signal_seen{0};
void (*exit_release_gpu)() = nullptr;

namespace {

std::atomic<bool> cleanup_started{false};
int signal_pipe[2] = {-1, -1};
std::once_flag watcher_once;
bool watcher_ok = false;

void signal_to_pipe(int sig)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    // A full pipe means the watcher is already busy with earlier signals.
    ssize_t r = write(signal_pipe[1], &byte, 1);
    (void)r;
    errno = saved;
}

void *signal_watcher(void *)
{
    for (;;) {
        unsigned char byte;
        ssize_t r = read(signal_pipe[0], &byte, 1);
        if (r == 1)
            on_signal(byte);
        else if (r < 0 && errno != EINTR)
            return nullptr;
    }
}

void start_watcher()
{
    if (pipe2(signal_pipe, O_CLOEXEC) != 0)
        return;
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    // The watcher must not take the signals itself: they go to whichever
    // thread the kernel picks, whose handler only writes the pipe.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    watcher_ok = pthread_create(&tid, &attr, signal_watcher, nullptr) == 0;
    pthread_attr_destroy(&attr);
}

} // namespace

bool host_settings_changed() { return opt_use_msr || hugepages_raised(); }

void restore_host_settings()
{
    if (opt_use_msr)
        msr_restore_from_backup();
    hugepages_restore();
}

bool catch_signal(int sig)
{
    std::call_once(watcher_once, start_watcher);
    if (!watcher_ok)
        return false;
    struct sigaction sa = {};
    sa.sa_handler = signal_to_pipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr) == 0;
}

void on_signal(int sig)
{
    const char *name = "SIGINT";
    switch (sig) {
    case SIGHUP:
        // In the foreground a closed terminal ends the program; with changed
        // registers or a raised huge-page pool that end has to put them
        // back. A daemon goes on.
        if (!host_settings_changed() || opt_background) {
            log_message(LOG_WARNING, "SIGHUP received");
            return;
        }
        name = "SIGHUP";
        break;
    case SIGQUIT: name = "SIGQUIT"; break; // caught only when host settings changed
    case SIGINT: break;
    case SIGTERM: name = "SIGTERM"; break;
    default:
        return;
    }
    if (exit_signal_seen.exchange(1))
        return;
    log_message(LOG_WARNING, "%s received, exiting", name);
    cleanup_and_exit(0);
}

void end_process(int status)
{
    fflush(stdout);
    fflush(stderr);
    if (opt_syslog)
        closelog();
    _exit(status);
}

void cleanup_and_exit(int status)
{
    if (cleanup_started.exchange(true)) {
        // The first caller ends the process; this one waits for it.
        for (;;)
            pause();
    }
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    exiting.store(1, std::memory_order_relaxed);
    log_message(LOG_WARNING, "Cleaning up, please wait ...");
    if (opt_use_msr) {
        msr_restore_from_backup();
        log_message(LOG_HIGHLIGHT, "Restoring MSRs to pre miner state");
    }
    hugepages_restore();
    log_message(LOG_WARNING, "Cleaning up, please wait ...");
    sleep(1);
    if (exit_release_gpu)
        exit_release_gpu();
    end_process(status);
}
