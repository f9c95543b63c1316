// Orderly exit and signal handling.
#include "core/exit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/host.h"
#include "core/log.h"
#include "core/msr.h"
#include "core/options.h"
#include "core/thread_queue.h"

std::atomic<uint8_t> exiting{0};
std::atomic<int> exit_signal_seen{0};
void (*exit_release_gpu)() = nullptr;
void (*exit_leave_gpu)() = nullptr;

namespace {

std::atomic<bool> cleanup_started{false};
int signal_pipe[2] = {-1, -1};
std::once_flag watcher_once;
bool watcher_ok = false;

// The queues the exit freezes; once it has, later ones are frozen at once.
std::mutex waking_lock;
std::vector<thread_queue *> waking_queues;
bool queues_woken = false;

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

namespace {

// Everything back first, in one go; what the restores did is said after.
struct restore_notes {
    std::vector<deferred_line> registers, pages;
};

restore_notes restore_quietly()
{
    restore_notes notes;
    if (opt_use_msr)
        msr_restore_from_backup(&notes.registers);
    hugepages_restore(&notes.pages);
    return notes;
}

} // namespace

void restore_host_settings(int level, const char *reason)
{
    const restore_notes notes = restore_quietly();
    if (reason)
        log_exit_message(level, "%s", reason);
    log_exit_lines(notes.registers);
    log_exit_lines(notes.pages);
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

exit_wakes_queue::exit_wakes_queue(thread_queue *q) : queue(q)
{
    std::lock_guard<std::mutex> hold(waking_lock);
    if (queues_woken)
        queue_freeze(queue);
    else
        waking_queues.push_back(queue);
}

exit_wakes_queue::~exit_wakes_queue()
{
    std::lock_guard<std::mutex> hold(waking_lock);
    waking_queues.erase(std::remove(waking_queues.begin(), waking_queues.end(), queue), waking_queues.end());
}

namespace {

// A miner thread may wait on its queue for work that no one brings any
// more (an HTTP pool that is down): frozen, the wait returns.
void wake_waiting_threads()
{
    std::lock_guard<std::mutex> hold(waking_lock);
    queues_woken = true;
    for (thread_queue *queue : waking_queues)
        queue_freeze(queue);
}

// The one orderly exit; `reason` (when not empty) is its first line. Host
// settings go back before anything is logged, and every line goes through
// log_exit_message, so that output no one reads cannot hold the exit up.
[[noreturn]] void run_exit(int status, int level, const std::string &reason)
{
    if (cleanup_started.exchange(true)) {
        // The first caller ends the process; this one waits for it, holding
        // nothing the first one waits for.
        if (exit_leave_gpu)
            exit_leave_gpu();
        for (;;)
            pause();
    }
    // A thread that logs on its way out (a miner's teardown) must not wait
    // on output either: the device is reset only once it has let go.
    log_exit_begun();
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    const restore_notes notes = restore_quietly();
    // Said before the threads are told, so that what they log on their way
    // out comes after it.
    if (!reason.empty())
        log_exit_message(level, "%s", reason.c_str());
    exiting.store(1, std::memory_order_relaxed);
    wake_waiting_threads();
    log_exit_message(LOG_WARNING, "Cleaning up, please wait ...");
    if (opt_use_msr) {
        log_exit_lines(notes.registers);
        log_exit_message(LOG_HIGHLIGHT, "Restoring MSRs to pre miner state");
    }
    log_exit_lines(notes.pages);
    log_exit_message(LOG_WARNING, "Cleaning up, please wait ...");
    sleep(1);
    if (exit_release_gpu)
        exit_release_gpu();
    end_process(status);
}

} // namespace

void on_signal(int sig)
{
    const char *name = "SIGINT";
    switch (sig) {
    case SIGHUP:
        // In the foreground a closed terminal ends the program; with changed
        // registers or a raised huge-page pool that end has to put them
        // back. A daemon goes on. Logged as the exit logs: this thread
        // must stay free for a SIGTERM that follows.
        if (!host_settings_changed() || opt_background) {
            log_exit_message(LOG_WARNING, "SIGHUP received");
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
    cleanup_and_exit_saying(0, LOG_WARNING, "%s received, exiting", name);
}

void end_process(int status)
{
    // Nothing waits in the system log's socket: closing it would only wait
    // on a send stuck on a log that stopped reading.
    flush_output_for_exit();
    _exit(status);
}

void cleanup_and_exit(int status) { run_exit(status, LOG_WARNING, std::string()); }

void cleanup_and_exit_saying(int status, int level, const char *format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    run_exit(status, level, n < 0 ? std::string() : std::string(text));
}
