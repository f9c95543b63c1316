// The one orderly end of the process, and the signals that lead to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <syslog.h>

// Set once the process is ending; every long-lived thread polls it (a single
// byte, read and written relaxed, without a lock).
extern std::atomic<uint8_t> exiting;

// Status of a run that ended because a pool (the user's or the developer
// fee's, Stratum or HTTP) could not be reached within the user's retries.
constexpr int POOL_GAVE_UP_STATUS = 3;

struct thread_queue;

// Sets `exiting`, wakes the miner threads' waits, restores the MSRs when they
// were changed and the huge-page pool when it was raised (before any line is
// logged), waits a second and ends the process with `status`. Its lines, and
// every line any thread logs once it has begun, never wait on output that no
// one reads. Runs once: a second caller, from any thread, gives the device
// back (exit_leave_gpu) and blocks until the first has ended the process.
[[noreturn]] void cleanup_and_exit(int status);

// cleanup_and_exit whose first line, after the host settings are back, says
// why the program ends.
[[noreturn]] void cleanup_and_exit_saying(int status, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// While it lives, the exit freezes `queue` (at once when the exit has already
// begun), so that the thread waiting on it wakes with nothing: held by a
// thread for as long as it pops its queue.
struct exit_wakes_queue {
    explicit exit_wakes_queue(thread_queue *queue);
    ~exit_wakes_queue();
    exit_wakes_queue(const exit_wakes_queue &) = delete;
    exit_wakes_queue &operator=(const exit_wakes_queue &) = delete;
    thread_queue *const queue;
};

// Flushes what standard output and standard error still buffer (where that
// cannot wait on a reader that stopped) and ends the process at once, without
// running static destructors while other threads still use what they would
// tear down.
[[noreturn]] void end_process(int status);

// What a signal means: SIGHUP is logged, the first SIGINT or SIGTERM starts the
// orderly exit with status 0, a second one is ignored. When host settings
// were changed, SIGHUP in the foreground ends the program the same way, and
// so does SIGQUIT (caught only then), so that they are put back. Runs on
// the signal watcher thread, never inside the signal handler itself.
void on_signal(int sig);

// The registers (use-msr) or the huge-page pool were changed: every end must
// pass through their restore.
bool host_settings_changed();

// Puts back what was changed on the host (the registers with use-msr, a
// raised huge-page pool), for the ends that do not pass through
// cleanup_and_exit; then logs `reason` (when given) and what the restore
// did, as the exit logs. Safe to call more than once.
void restore_host_settings(int level = LOG_WARNING, const char *reason = nullptr);

// Routes `sig` to on_signal: the handler only writes the signal number into a
// pipe, and a watcher thread reads it and does the logging and the clean-up,
// so a signal can never deadlock on the log lock or the allocator.
// Returns false when the pipe or the watcher thread cannot be made.
bool catch_signal(int sig);

extern std::atomic<int> exit_signal_seen;

// Set by the GPU start-up once it has made its context: releases it during
// the orderly exit.
extern void (*exit_release_gpu)();
// Set with it: lets the calling thread's hold on the device go, for a thread
// that calls the exit after another has begun it and then waits for ever.
extern void (*exit_leave_gpu)();
