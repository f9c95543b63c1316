// The API's five commands and their replies.
#include "api/api_server.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/host_root.h"
#include "core/log.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "mining/work.h"
#include "pool/queue.h"
#include "pool/share_stats.h"

// Looked up by api_find_command in table order; the third field marks a command as read-only,
// which api_command_allowed runs for any admitted client, while the others also need remote access
// to be enabled.
const api_command api_command_table[API_COMMAND_COUNT] = {
    {"summary", api_summary, true},
    {"threads", api_threads, true},
    {"seturl", api_seturl, false},
    {"quit", api_quit, false},
    {"help", api_help, true},
};

namespace {

// Formats in two passes: vsnprintf with no buffer measures the text, then writes it in place. The
// va_copy is needed because the first pass uses up `args`; the extra byte holds the NUL vsnprintf
// always writes and is trimmed off after. A failed or empty format leaves `out` unchanged.
__attribute__((format(printf, 2, 3))) void append_format(std::string &out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::size_t start = out.size();
        out.resize(start + std::size_t(length) + 1);
        vsnprintf(out.data() + start, std::size_t(length) + 1, format, again);
        out.resize(start + std::size_t(length));
    }
    va_end(again);
}

// The leading decimal integer of a small host file.
std::optional<long> read_integer(const char *abs_path, bool &opened)
{
    // `opened` lets a caller tell a missing file from one that exists but holds no number.
    opened = false;
    FILE *file = fopen(host_path(abs_path).c_str(), "r");
    if (!file)
        return std::nullopt;
    opened = true;
    long value = 0;
    bool ok = fscanf(file, "%ld", &value) == 1;
    fclose(file);
    if (!ok)
        return std::nullopt;
    return value;
}

float cpu_temperature()
{
    // The first path that opens wins even if it holds no number, which then reads as 0; values are
    // millidegrees, so 45000 gives 45.0.
    static const char *const paths[] = {
        "/sys/devices/platform/coretemp.0/hwmon/hwmon1/temp1_input",
        "/sys/class/hwmon/hwmon1/temp1_input",
        "/sys/class/hwmon/hwmon0/temp1_input",
        "/sys/devices/platform/coretemp.0/hwmon/hwmon0/temp2_input",
        "/sys/class/hwmon/hwmon0/temp2_input",
        "/sys/class/hwmon/hwmon0/device/temp1_input",
    };
    for (const char *path : paths) {
        bool opened = false;
        std::optional<long> value = read_integer(path, opened);
        if (opened)
            return value ? float(double(*value) / 1000.0) : 0.0f;
    }
    return 0.0f;
}

long cpu_frequency_khz()
{
    bool opened = false;
    // 0 when the file is missing or holds no number.
    return read_integer("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", opened).value_or(0);
}

} // namespace

const api_command *api_find_command(std::string_view name)
{
    for (const api_command &command : api_command_table)
        if (name == command.name)
            return &command;
    // An unknown name yields nullptr, which api_command_allowed answers by closing the connection.
    return nullptr;
}

std::string api_summary(const char *, uint32_t)
{
    time_t now = time(nullptr);
    double uptime = difftime(now, api_start_time);
    uint64_t accepted = shares_accepted.load(std::memory_order_relaxed);
    double network = network_diff.load(std::memory_order_relaxed);
    // DIFF falls back to the current job's difficulty while the network difficulty is not
    // positive.
    double diff = network > 0 ? network : current_job_diff.load(std::memory_order_relaxed);
    int algo = selected_algo;
    // An out-of-range algorithm index is reported as an empty name.
    const char *algo_name = algo >= 0 && algo < ALGO_COUNT ? algo_names[algo] : "";

    std::string reply;
    // ACCMN is accepted shares per minute of uptime, e.g. 30 over 600 s gives 3.000; a zero uptime
    // divides by 1. TS keeps only the low 32 bits of the time.
    append_format(reply,
                  "NAME=%s;VER=%s;API=%s;ALGO=%s;CPUS=%d;KHS=%.2f;SOLV=%" PRIu64 ";ACC=%" PRIu64 ";REJ=%" PRIu64
                  ";ACCMN=%.3f;DIFF=%.6f;TEMP=%.1f;FAN=%d;FREQ=%ld;UPTIME=%.0f;TS=%u|",
                  "brindle", BRINDLE_VERSION, "1.1", algo_name, opt_threads,
                  double(total_hashrate.load(std::memory_order_relaxed)) / 1000.0,
                  blocks_solved.load(std::memory_order_relaxed), accepted,
                  shares_rejected.load(std::memory_order_relaxed),
                  double(accepted) * 60.0 / (uptime > 0 ? uptime : 1.0), diff, double(cpu_temperature()), 0,
                  cpu_frequency_khz(), uptime, unsigned(uint32_t(now)));
    return reply;
}

std::string api_threads(const char *, uint32_t)
{
    std::string reply;
    if (!thread_stats_array)
        return reply;
    for (int i = 0; i < opt_threads; i++) {
        double khs = thread_stats_array[i].rate.load(std::memory_order_relaxed) / 1000.0;
        std::string entry;
        append_format(entry, "CPU=%d;KHS=%.2f|", i, khs);
        // Only whole entries are kept: the first entry that would pass API_REPLY_LIMIT ends the
        // reply.
        if (reply.size() + entry.size() > API_REPLY_LIMIT)
            break;
        reply += entry;
        if (thread_slots) {
            thread_slots[i].api_index = i;
            thread_slots[i].api_rate = khs;
        }
    }
    return reply;
}

std::string api_seturl(const char *param, uint32_t client)
{
    std::string from = api_address_text(client);
    if (!param) {
        log_message(LOG_WARNING, "API: seturl from %s refused", from.c_str());
        return std::string();
    }
    // The URL check rewrites a password in its argument: give it a copy.
    std::string url(param);
    // On refusal the reply is empty and nothing changes; url_changed is raised only after
    // validate_and_set_url accepts the copy.
    if (!is_usable_pool_url(param) || validate_and_set_url(url.data()) != url_error::none) {
        log_message(LOG_WARNING, "API: seturl from %s refused, bad URL %s", from.c_str(),
                    log_escape(url_without_password(param)).c_str());
        return std::string();
    }
    url_changed.store(true);
    log_message(LOG_WARNING, "API: seturl from %s, new pool URL %s", from.c_str(), log_escape(opt_url.load()).c_str());
    return "ok|";
}

std::string api_quit(const char *, uint32_t client)
{
    // Said by the exit as its first line (api_quit_reason), once the host
    // settings are back.
    api_quit_client.store(client);
    // The client is stored before the flag is raised, so api_quit_reason has it once the flag
    // shows; api_connection_step marks its connection as the quitting one by seeing this flag go
    // from false to true across the call.
    api_quit_requested.store(true);
    return "bye|";
}

std::string api_help(const char *, uint32_t)
{
    std::string reply;
    // Lists four names, one per line, then '|': "summary\nthreads\nseturl\nquit\n|".
    for (const char *name : {"summary", "threads", "seturl", "quit"})
        append_format(reply, "%s\n", name);
    reply += '|';
    return reply;
}
