// The long-option table, the command-line scanner and the one handler that
// applies an option to the settings, whether it comes from the command line,
// a configuration file or the API.
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/hex.h"
#include "core/host.h"
#include "core/log.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "core/secrets.h"

namespace ok = option_key;

// getopt_long scans this table, and the last field of each entry is the key that apply_option
// switches on. Several names share a key: "diff" with "diff-factor", and "protocol" with
// "protocol-dump". A second field of 1 means the option takes an argument. The all-null entry ends
// the table, and option_name searches only the first LONG_OPTION_COUNT entries.
const struct option long_option_table[LONG_OPTION_COUNT + 1] = {
    {"algo", 1, nullptr, ok::algo},
    {"api-bind", 1, nullptr, ok::api_bind},
    {"api-remote", 0, nullptr, ok::api_remote},
    {"background", 0, nullptr, ok::background},
    {"benchmark", 0, nullptr, ok::benchmark},
    {"cputest", 0, nullptr, ok::cputest},
    {"cert", 1, nullptr, ok::cert},
    {"coinbase-addr", 1, nullptr, ok::coinbase_addr},
    {"coinbase-sig", 1, nullptr, ok::coinbase_sig},
    {"config", 1, nullptr, ok::config},
    {"cpu-affinity", 1, nullptr, ok::cpu_affinity},
    {"cpu-priority", 1, nullptr, ok::cpu_priority},
    {"no-color", 0, nullptr, ok::no_color},
    {"debug", 0, nullptr, ok::debug},
    {"diff-factor", 1, nullptr, ok::diff_factor},
    {"diff", 1, nullptr, ok::diff_factor},
    {"diff-multiplier", 1, nullptr, ok::diff_multiplier},
    {"help", 0, nullptr, ok::help},
    {"nfactor", 1, nullptr, ok::nfactor},
    {"no-gbt", 0, nullptr, ok::no_gbt},
    {"no-getwork", 0, nullptr, ok::no_getwork},
    {"no-longpoll", 0, nullptr, ok::no_longpoll},
    {"no-redirect", 0, nullptr, ok::no_redirect},
    {"no-stratum", 0, nullptr, ok::no_stratum},
    {"no-extranonce", 0, nullptr, ok::no_extranonce},
    {"max-temp", 1, nullptr, ok::max_temp},
    {"max-diff", 1, nullptr, ok::max_diff},
    {"max-rate", 1, nullptr, ok::max_rate},
    {"pass", 1, nullptr, ok::pass},
    {"protocol", 0, nullptr, ok::protocol_dump},
    {"protocol-dump", 0, nullptr, ok::protocol_dump},
    {"proxy", 1, nullptr, ok::proxy},
    {"quiet", 0, nullptr, ok::quiet},
    {"retries", 1, nullptr, ok::retries},
    {"retry-pause", 1, nullptr, ok::retry_pause},
    {"randomize", 0, nullptr, ok::randomize},
    {"scantime", 1, nullptr, ok::scantime},
    {"show-diff", 0, nullptr, ok::show_diff},
    {"hide-diff", 0, nullptr, ok::hide_diff},
    {"max-log-rate", 1, nullptr, ok::max_log_rate},
    {"show-hash-meter", 0, nullptr, ok::show_hash_meter},
    {"use-gpu", 0, nullptr, ok::use_gpu},
    {"async-gpu", 0, nullptr, ok::async_gpu},
    {"list-gpu", 0, nullptr, ok::list_gpu},
    {"use-msr", 0, nullptr, ok::use_msr},
    {"gpu-id", 1, nullptr, ok::gpu_id},
    {"batch-size", 1, nullptr, ok::batch_size},
    {"cclock", 1, nullptr, ok::cclock},
    {"mclock", 1, nullptr, ok::mclock},
    {"stage3_threads", 1, nullptr, ok::stage3_threads},
    {"lut-size", 1, nullptr, ok::lut_size},
    {"numa", 0, nullptr, ok::numa},
    {"numa-never", 0, nullptr, ok::numa_never},
    {"detail-timing", 0, nullptr, ok::detail_timing},
    {"blake3gpu", 0, nullptr, ok::blake3gpu},
    {"bench", 0, nullptr, ok::bench},
    {"syslog", 0, nullptr, ok::syslog},
    {"time-limit", 1, nullptr, ok::time_limit},
    {"threads", 1, nullptr, ok::threads},
    {"timeout", 1, nullptr, ok::timeout},
    {"url", 1, nullptr, ok::url},
    {"user", 1, nullptr, ok::user},
    {"userpass", 1, nullptr, ok::userpass},
    {"version", 0, nullptr, ok::version},
    {nullptr, 0, nullptr, 0},
};

// getopt_long returns the letter itself for a short option, and that letter is the key handed to
// apply_option. A letter followed by ':' takes an argument.
const char short_options[] = "Sa:b:Bc:CDf:Hhm:n:p:Px:qr:R:Ss:t:T:o:u:O:V";

namespace {

const char *const gpu_warning = "GPU support is experimental, you will still needs lots of CPU";

// Only spaces, tabs and newlines may follow a number, so "12 " is accepted and "12x" is refused.
bool only_blanks(const char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n')
        text++;
    return *text == '\0';
}

// Numbers are read with glibc's conversions (leading blanks and a sign
// allowed), but of the whole text. A text that is no number of the option's
// kind is refused naming the option; a number beyond the option's limits gets
// the hint alone, as every range error does.

// nullopt: not a decimal integer. One too large for long long comes back
// saturated, which is beyond every limit here.
std::optional<long long> decimal_integer(const char *arg)
{
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(arg, &end, 10);
    // end == arg catches an empty text and one with no leading digits, such as "abc"; "7 " gives
    // 7, while "7a" gives nullopt. errno is not examined because of the saturation rule above.
    if (end == arg || !only_blanks(end))
        return std::nullopt;
    return value;
}

// These are the three outcomes read_real turns into a stored value, a refusal that names the
// option, or the bare range hint.
enum class real_text { number, malformed, out_of_range };

// Only finite numbers: a NaN fails every test a setting is later put
// through, and an infinite factor or its reciprocal is no difficulty.
real_text finite_real(const char *arg, double &value)
{
    errno = 0;
    char *end = nullptr;
    value = strtod(arg, &end);
    if (end == arg || !only_blanks(end))
        return real_text::malformed;
    // ERANGE is tested before finiteness. "1e999" overflows with ERANGE and counts as out of
    // range, while a spelled-out "inf" or "nan" parses without ERANGE and is refused as malformed
    // by the next test.
    if (errno == ERANGE)
        return real_text::out_of_range;
    if (!std::isfinite(value))
        return real_text::malformed;
    return real_text::number;
}

std::string format_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list measure;
    va_copy(measure, ap);
    // vsnprintf with no buffer only measures. It consumes the va_list it is given, so it measures
    // from a copy and keeps ap for the real write.
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // The string holds n characters, and vsnprintf writes n+1 bytes, the last being the terminator
    // that std::string keeps after size(). A negative n gives an empty text.
    std::string text(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size() + 1, format, ap);
    va_end(ap);
    return text;
}

const std::string out_of_memory = "out of memory\n";
// This is an engaged optional with no text. handle_option still treats it as a refusal, so only
// the usage hint appears.
const std::string range_error; // the hint alone

// At most the buffer size minus one bytes are copied, and the copy is always terminated, so an
// over-long name is cut rather than refused.
void set_user_copies(const char *user, std::size_t length)
{
    if (length > sizeof(opt_user_copies) - 1)
        length = sizeof(opt_user_copies) - 1;
    memcpy(opt_user_copies, user, length);
    opt_user_copies[length] = '\0';
}

int proxy_type(const char *text)
{
    struct { const char *prefix; int type; } kinds[] = {
        {"socks4://", 4}, {"socks5://", 5}, {"socks4a://", 6}, {"socks5h://", 7},
    };
    for (auto &kind : kinds)
        if (strncasecmp(text, kind.prefix, strlen(kind.prefix)) == 0)
            return kind.type;
    return 0;
}

// The name a refusal shows: the first of the table's names for the key.
const char *option_name(int key)
{
    for (int i = 0; i < LONG_OPTION_COUNT; i++)
        if (long_option_table[i].val == key)
            return long_option_table[i].name;
    return "option";
}

// The text may come from a downloaded configuration: shown escaped.
std::string malformed(int key, const char *arg)
{
    return format_message("invalid %s -- '%s'\n", option_name(key), log_escape(arg).c_str());
}

// An integer option's value after its range test, or the refusal.
std::optional<std::string> read_ranged(int key, const char *arg, int &value, int low = INT_MIN, int high = INT_MAX)
{
    std::optional<long long> number = decimal_integer(arg);
    if (!number)
        return malformed(key, arg);
    if (*number < low || *number > high)
        return range_error;
    value = int(*number);
    return std::nullopt;
}

// Stores an integer option after its range test.
std::optional<std::string> set_ranged(int key, int &setting, const char *arg, int low = INT_MIN, int high = INT_MAX)
{
    int value;
    if (std::optional<std::string> refused = read_ranged(key, arg, value, low, high))
        return refused;
    setting = value;
    return std::nullopt;
}

// A real option's value, or the refusal; 0 is refused where it has no meaning.
std::optional<std::string> read_real(int key, const char *arg, double &value, bool zero_allowed = true)
{
    switch (finite_real(arg, value)) {
    case real_text::malformed: return malformed(key, arg);
    case real_text::out_of_range: return range_error;
    case real_text::number: break;
    }
    if (!zero_allowed && value == 0.0)
        return range_error;
    return std::nullopt;
}

// address:port, :port, an address (it holds a '.') or a port alone.
std::optional<std::string> set_api_bind(const char *arg)
{
    const char *colon = strchr(arg, ':');
    if (!colon && strchr(arg, '.')) {
        const char *address = keep_text(arg);
        if (!address)
            return out_of_memory;
        opt_api_bind.store(address);
        return std::nullopt;
    }
    std::optional<long long> port = decimal_integer(colon ? colon + 1 : arg);
    if (!port)
        return malformed(ok::api_bind, arg);
    if (*port < 0 || *port > 65535)
        return range_error;
    // colon == arg is the ":port" form: no address is stored and the earlier one stays.
    if (colon && colon != arg) {
        const char *address = keep_text(arg, std::size_t(colon - arg));
        if (!address)
            return out_of_memory;
        opt_api_bind.store(address);
    }
    opt_api_port = int(*port);
    return std::nullopt;
}

// "0x" and hexadecimal digits, or a decimal number (-1: no binding), with
// blanks around; a mask naming a CPU the host does not have binds nothing.
std::optional<std::string> set_affinity(const char *arg)
{
    const char *text = arg;
    // Leading blanks are skipped so that the "0x" test sees the prefix. A sign is allowed only in
    // the decimal form.
    while (*text == ' ' || *text == '\t' || *text == '\n')
        text++;
    const bool hex = strncmp(text, "0x", 2) == 0;
    if (hex)
        text += 2;
    const char *digits = text;
    if (!hex && (*digits == '-' || *digits == '+'))
        digits++;
    // strtoull alone would also take a second "0x" or a sign after the first.
    const std::size_t span = strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789");
    if (span == 0 || !only_blanks(digits + span))
        return malformed(ok::cpu_affinity, arg);
    errno = 0;
    // The sign is still part of text, and strtoull negates a signed value. "-1" therefore becomes
    // all 64 bits, which leads to -1 by either branch below. "0xff" gives 255.
    uint64_t mask = strtoull(text, nullptr, hex ? 16 : 10);
    // ERANGE covers a mask wider than 64 bits, such as seventeen hex digits or a decimal above the
    // unsigned 64-bit limit.
    if (errno == ERANGE)
        return range_error;
    // A CPU outside those the process was given counts as one it does not have.
    int processors = num_processors < 1 ? 1 : num_processors;
    // The mask is compared with allowed_cpu_mask() only when there are fewer than 64 processors;
    // with 64 or more, every bit can name a CPU. If the allowed mask is 0xf, "0x3" is kept and
    // "0x10" becomes -1.
    if (processors < 64 && (mask & ~allowed_cpu_mask()) != 0)
        opt_cpu_affinity = -1;
    else
        opt_cpu_affinity = int64_t(mask);
    return std::nullopt;
}

} // namespace

// The argument may come from a configuration file or a download: every
// message that shows it shows it through log_escape.
std::optional<std::string> apply_option(int key, char *arg)
{
    // An option without an argument arrives as null and is turned into empty text, so every case
    // may read arg without a null test.
    char empty[1] = "";
    if (!arg)
        arg = empty;

    switch (key) {
    // The algorithm option is accepted and ignored, with only a warning.
    case ok::algo:
        log_message(LOG_WARNING, "It is not longer possible to specify the algo ignoring -a parameter: '%s'",
                    log_escape(arg).c_str());
        break;
    case ok::api_bind:
        return set_api_bind(arg);
    case ok::api_remote: opt_api_remote = true; break;
    case ok::background:
        opt_background = true;
        opt_no_color = true;
        break;
    // A benchmark switches off stratum in both the option and the pool state.
    case ok::benchmark:
        opt_benchmark = true;
        opt_no_stratum = true;
        pool_uses_stratum = false;
        break;
    case ok::cputest:
        print_cputest_header();
        exit(0);
    case ok::cert: {
        const char *copy = keep_text(arg);
        if (!copy)
            return out_of_memory;
        opt_cert.store(copy);
        break;
    }
    case ok::coinbase_addr: {
        std::size_t length = payout_address_script(arg);
        // payout_address_script gives the script length; a length of 0 refuses the address. The
        // length is stored only on success.
        if (length == 0)
            return format_message("invalid address -- '%s'\n", log_escape(arg).c_str());
        opt_coinbase_script_len = length;
        break;
    }
    case ok::coinbase_sig:
        // A signature that would not fit with its terminator is refused, not cut short.
        if (strlen(arg) > sizeof(opt_coinbase_sig) - 1)
            return std::string("coinbase signature too long\n");
        strcpy(opt_coinbase_sig, arg);
        break;
    case ok::config: {
        // A value without "://" is a local path. The loader's result is returned as it is, so a
        // refusal from the file reaches the caller.
        if (!strstr(arg, "://"))
            return load_config_file(arg);
        // A URL may carry a password: read from a copy, leave the masked
        // form in the argument.
        std::string url = arg;
        // The password is kept from the full URL before the argument is overwritten, and the file
        // is read through the unmasked copy.
        remember_url_password(url);
        mask_argument(arg, url_without_password(url));
        return load_config_file(url.c_str());
    }
    case ok::cpu_affinity: return set_affinity(arg);
    case ok::cpu_priority: return set_ranged(key, opt_cpu_priority, arg, 0, 5);
    case ok::no_color: opt_no_color = true; break;
    case ok::debug: opt_debug = true; break;
    case ok::diff_factor: {
        double value;
        if (std::optional<std::string> refused = read_real(key, arg, value, false))
            return refused;
        opt_diff_factor = value;
        break;
    }
    case ok::diff_multiplier: {
        double value;
        if (std::optional<std::string> refused = read_real(key, arg, value, false))
            return refused;
        // The multiplier is stored as its reciprocal in the same setting, so "--diff-multiplier 4"
        // gives 0.25. read_real refuses 0 before this division, and of the three difficulty
        // options the last one given wins.
        opt_diff_factor = 1.0 / value;
        break;
    }
    case ok::help:
        show_usage();
        exit(0);
    // These keys are accepted and have no effect; their arguments are not examined.
    case ok::nfactor:
    case ok::no_longpoll:
    case ok::no_extranonce:
    case ok::randomize:
    case ok::no_effect:
        break;
    case ok::no_gbt: opt_no_gbt = true; break;
    case ok::no_getwork: opt_no_getwork = true; break;
    case ok::no_redirect: opt_no_redirect = true; break;
    case ok::no_stratum: opt_no_stratum = true; break;
    case ok::max_temp:
    // The value is checked as a finite number and then discarded.
    case ok::max_rate: {
        double unused;
        return read_real(key, arg, unused);
    }
    case ok::max_diff: {
        double value;
        if (std::optional<std::string> refused = read_real(key, arg, value))
            return refused;
        opt_max_diff = value;
        break;
    }
    case ok::pass: {
        const char *copy = keep_text(arg);
        if (!copy)
            return out_of_memory;
        // The stored copy is taken before masking, so it keeps the real password. Only a non-empty
        // argument is overwritten with "x".
        opt_pass.store(copy);
        remember_password(arg);
        if (*arg)
            mask_argument(arg, "x");
        break;
    }
    case ok::protocol_dump: opt_protocol_dump = true; break;
    case ok::proxy: {
        const char *copy = keep_text(arg);
        if (!copy)
            return out_of_memory;
        // The proxy type is read before masking, while the scheme is still in the argument.
        opt_proxy_type = proxy_type(arg);
        opt_proxy.store(copy);
        remember_url_password(arg);
        mask_argument(arg, url_without_password(arg));
        break;
    }
    case ok::quiet: opt_quiet = true; break;
    case ok::retries: return set_ranged(key, opt_retries, arg, -1, 9999);
    case ok::retry_pause: return set_ranged(key, opt_retry_pause, arg, 1, 9999);
    case ok::scantime: return set_ranged(key, opt_scantime, arg, 1, 9999);
    case ok::show_diff: opt_show_diff = true; break;
    case ok::hide_diff: opt_show_diff = false; break;
    // The value is checked as an int and then discarded.
    case ok::max_log_rate: {
        int unused;
        return read_ranged(key, arg, unused);
    }
    case ok::show_hash_meter: opt_show_hash_meter = true; break;
    case ok::use_gpu:
        log_message(LOG_WARNING, "%s", gpu_warning);
        opt_use_gpu = true;
        // The thread count is forced to 1. Options apply in order, so a later --threads replaces
        // it.
        opt_threads = 1;
        break;
    case ok::async_gpu:
        log_message(LOG_WARNING, "ASYNC GPU support is experimental!!");
        opt_use_gpu = true;
        break;
    case ok::list_gpu:
        log_message(LOG_WARNING, "%s", gpu_warning);
        opt_list_gpu = true;
        break;
    case ok::use_msr:
        log_message(LOG_WARNING, "MSR support is experimental");
        opt_use_msr = true;
        break;
    case ok::gpu_id:
        log_message(LOG_WARNING, "%s", gpu_warning);
        return set_ranged(key, opt_gpu_id, arg);
    case ok::batch_size: {
        int value;
        if (std::optional<std::string> refused = read_ranged(key, arg, value))
            return refused;
        // A larger batch size is lowered to 8192 with a warning instead of being refused.
        if (value > 8192) {
            log_message(LOG_WARNING, "BATCH SIZE set to max of 8192");
            value = 8192;
        }
        log_message(LOG_INFO, "BATCH SIZE set to %d", value);
        opt_batch_size = value;
        break;
    }
    case ok::cclock:
        log_message(LOG_WARNING, "%s", gpu_warning);
        log_message(LOG_WARNING, "Trying to lock Core clock");
        break;
    case ok::mclock:
        log_message(LOG_WARNING, "%s", gpu_warning);
        log_message(LOG_WARNING, "Trying to lock Memory clock");
        break;
    case ok::stage3_threads:
        if (std::optional<std::string> error = set_ranged(key, opt_stage3_threads, arg))
            return error;
        log_message(LOG_INFO, "Setting Stage3 threads to %d", opt_stage3_threads);
        break;
    // The size is checked and logged only; it is not stored here.
    case ok::lut_size: {
        int megabytes;
        if (std::optional<std::string> refused = read_ranged(key, arg, megabytes))
            return refused;
        log_message(LOG_WARNING, "LUT SUPPORT IS EXPERIMENTAL allocating %d MB of RAM to the LUT", megabytes);
        break;
    }
    case ok::numa:
        log_message(LOG_WARNING, "NUMA memory allocation may actually slow things down - please benchmark");
        opt_numa = true;
        break;
    case ok::numa_never:
        log_message(LOG_WARNING, "Totally disabling NUMA awareness");
        // apply_numa_decision reads this flag and never turns NUMA allocation on once it is set.
        opt_numa_never = true;
        break;
    case ok::detail_timing:
        log_message(LOG_WARNING, "Detailed stats will marginally decreased hashrate");
        opt_detail_timing = true;
        break;
    case ok::blake3gpu:
        log_message(LOG_WARNING, "%s", gpu_warning);
        log_message(LOG_WARNING, "Doing Final Blake3 only on GPU");
        opt_blake3gpu = true;
        break;
    case ok::bench:
        log_message(LOG_WARNING, "%s", gpu_warning);
        log_message(LOG_WARNING, "Starting Benchmark");
        opt_bench = true;
        opt_use_gpu = true;
        break;
    case ok::syslog:
        // The system log is opened before the flag is set, and colour is turned off for it.
        open_system_log();
        opt_syslog = true;
        opt_no_color = true;
        break;
    case ok::time_limit: return set_ranged(key, opt_time_limit, arg, 0);
    case ok::threads: return set_ranged(key, opt_threads, arg, 0, 9999);
    case ok::timeout: return set_ranged(key, opt_timeout, arg, 1, 99999);
    case ok::url: {
        url_error error = validate_and_set_url(arg);
        if (error != url_error::none)
            return url_error_message(error, log_escape(arg).c_str());
        break;
    }
    case ok::user: {
        const char *copy = keep_text(arg);
        if (!copy)
            return out_of_memory;
        opt_user.store(copy);
        set_user_copies(arg, strlen(arg));
        break;
    }
    case ok::userpass: {
        // The split is at the first colon, so "u:p:w" gives user "u" and password "p:w". All three
        // copies are made before anything is stored, so out of memory leaves the earlier settings
        // in place.
        char *colon = strchr(arg, ':');
        if (!colon)
            return format_message("invalid username:password pair -- '%s'\n", log_escape(arg).c_str());
        const char *whole = keep_text(arg);
        const char *user = keep_text(arg, std::size_t(colon - arg));
        const char *pass = keep_text(colon + 1);
        if (!whole || !user || !pass)
            return out_of_memory;
        opt_userpass.store(whole);
        opt_user.store(user);
        opt_pass.store(pass);
        set_user_copies(arg, std::size_t(colon - arg));
        remember_password(colon + 1);
        // Only the password part is masked, and only when it is not empty.
        if (colon[1])
            mask_argument(colon + 1, "x");
        break;
    }
    case ok::version:
        show_version();
    // Keys with no case here, including the '?' that getopt_long returns for an unknown option or
    // a missing argument, get the hint alone.
    default:
        return range_error;
    }
    return std::nullopt;
}

// Any refusal prints its text to stderr and ends in usage_hint_exit; success simply returns.
void handle_option(int key, char *arg)
{
    if (std::optional<std::string> error = apply_option(key, arg)) {
        fputs(error->c_str(), stderr);
        usage_hint_exit();
    }
}

void parse_command_line(int argc, char **argv)
{
    // Running with no arguments at all shows the usage and exits with status 0.
    if (argc <= 1) {
        show_usage();
        exit(0);
    }
    optind = 0; // full re-initialisation of getopt's state
    for (;;) {
        int key = getopt_long(argc, argv, short_options, long_option_table, nullptr);
        if (key == -1)
            break;
        // Options are applied in command-line order, so a later one overrides an earlier one that
        // sets the same value.
        handle_option(key, optarg);
    }
    // getopt_long moves non-option arguments behind the options, so any argument left at optind is
    // refused.
    if (optind < argc) {
        fprintf(stderr, "%s: unsupported non-option argument -- '%s'\n", argv[0], argv[optind]);
        usage_hint_exit();
    }
}
