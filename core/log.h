// The one leveled logger of the program and the hash-rate formatter.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <syslog.h>
#include <vector>

// Level for lines that stand out (cyan on the terminal, notice in syslog).
constexpr int LOG_HIGHLIGHT = 16;

// The identity of the program's entries in the system log.
constexpr const char *SYSLOG_IDENTITY = "delvmine";

// Serialises whole lines on standard output. Statically initialised, so it
// exists before the first line of the banner.
extern std::mutex log_lock;

// printf-style; one time-stamped line on standard output, or one syslog entry
// with `syslog`, with the passwords the program was given hidden
// (hide_passwords, core/secrets.h). Callers decide whether a level is wanted
// at all.
void log_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Names the program's entries in the system log ("delvmine", with the pid,
// facility user). Called as soon as `syslog` is read, so that no entry goes
// out under another name.
void open_system_log();

// The exit's own lines (and what the exit logs while it puts the host back):
// as log_message, but never waiting on output that no one reads, a pipe whose
// reader stopped or a system log that stopped taking entries. A line that
// cannot be written within about a second is dropped, and so is every later
// one of these, at once.
void log_exit_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Called by the orderly exit as it begins: from then on every line, from
// whichever thread (a miner thread's teardown among them), goes as
// log_exit_message's do, so that none can hold the exit or a thread it waits
// for on output that no one reads.
void log_exit_begun();

// A line kept to be logged later: what a restore of host settings did, said
// once every setting is back.
struct deferred_line {
    int level;
    std::string text;
};

// Logs each of `lines` in order, as log_exit_message does.
void log_exit_lines(const std::vector<deferred_line> &lines);

// Appends `lines` to `kept` when given (the caller logs them once every host
// setting is back), else logs them as log_exit_lines does.
void keep_or_log_exit_lines(const std::vector<deferred_line> &lines, std::vector<deferred_line> *kept);

// Flushes what standard output and standard error still buffer, where that
// cannot wait on a stalled reader; for the last moment before _exit.
void flush_output_for_exit();

// Text that came from outside (a pool, a DNS or HTTP server, an API client)
// made safe to log: control characters, C1 controls (raw or in their UTF-8
// form), the bidirectional overrides U+202A-U+202E and U+2066-U+2069 and
// bytes that are not UTF-8 are written as \xNN, so that such text can neither
// drive the terminal, reorder what is shown, nor start a line of its own. Every log line that carries peer text passes it
// through this; the program's own colour codes never do.
std::string log_escape(std::string_view text);

// `text` without the colour sequences (ESC '[' digits and ';' ... 'm') that
// the program's own texts carry. With colours off every line passes through
// this, whichever writer prints it.
std::string strip_colour_codes(std::string_view text);

// `text` as the colour setting wants it: unchanged, or stripped with
// `no-color` (which `syslog` and `background` also set).
std::string colour_as_set(std::string_view text);

// "%.2f H/s" up to "%.2f TH/s"; `buffer` must hold 32 bytes.
void format_rate(char *buffer, double rate);

// Where finished lines go. Tests replace it to capture what would be printed;
// the default writes to standard output and to the system log.
struct log_sink {
    void (*write_line)(const char *text, std::size_t length); // called under log_lock
    void (*write_syslog)(int priority, const char *text);
};
void log_set_sink(const log_sink *sink); // nullptr restores the default
