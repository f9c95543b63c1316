// Every setting of the program (the opt_* values), the long-option table that
// drives both the command line and the JSON configuration file, and the
// functions that apply options.
//
// Texts are immutable C strings behind atomic pointers: the API's seturl may
// replace the URL (and the credentials in it) while pool threads read them, so
// a replaced text is never freed and a reader always sees a whole one.
// nullptr means "not given".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <optional>
#include <string>

using opt_text = std::atomic<const char *>;

// --- settings, with their defaults in options.cpp ---------------------------
extern bool opt_show_diff;
extern int64_t opt_cpu_affinity;
extern double opt_diff_factor;
extern int opt_retries;
extern int opt_retry_pause;
extern int opt_scantime;
extern int opt_timeout;
extern int opt_cpu_priority;
extern int opt_api_port;
extern int opt_batch_size;
extern int opt_threads;
extern int opt_time_limit;
extern int opt_gpu_id;
extern int opt_stage3_threads;
extern int opt_proxy_type;
extern double opt_max_diff;

extern bool opt_api_remote;
extern bool opt_background;
extern bool opt_benchmark;
extern bool opt_no_color;
extern bool opt_debug;
extern bool opt_no_gbt;
extern bool opt_no_getwork;
extern bool opt_no_redirect;
extern bool opt_no_stratum;
extern bool opt_protocol_dump;
extern bool opt_quiet;
extern bool opt_show_hash_meter;
extern bool opt_use_gpu;
extern bool opt_list_gpu;
extern bool opt_use_msr;
extern bool opt_numa;
extern bool opt_numa_never;
extern bool opt_detail_timing;
extern bool opt_blake3gpu;
extern bool opt_bench;
extern bool opt_syslog;

// Algorithm selected by the user-name gate at start-up.
extern bool opt_hoo;
extern bool opt_xel;

extern opt_text opt_url;      // scheme in lower case, then host part
extern opt_text opt_url_host; // points into *opt_url, just after "://"
extern opt_text opt_user;
extern opt_text opt_pass;
extern opt_text opt_userpass;
extern opt_text opt_cert;
extern opt_text opt_proxy;
extern opt_text opt_api_bind;

extern std::atomic<bool> pool_uses_stratum; // opt_url is a stratum+tcp(s) URL
extern std::atomic<bool> url_changed;       // raised by seturl, taken by the user Stratum thread

extern char opt_user_copies[128];
extern char opt_coinbase_sig[101];
extern unsigned char opt_coinbase_script[64];
extern std::size_t opt_coinbase_script_len;

// Number of configured processors, at least 1 (set by main before the command line).
extern int num_processors;

// --- algorithms -------------------------------------------------------------
constexpr int ALGO_COUNT = 94;
constexpr int ALGO_XELISV2 = 74;
constexpr int ALGO_HOOHASHV110 = 75;
extern const char *const algo_names[ALGO_COUNT];
extern int selected_algo;

// --- the option table -------------------------------------------------------
// Keys of options that have no short letter: 1001..1062, and four-character
// constants for the later additions (first character most significant).
constexpr int four_char_key(const char (&text)[5])
{
    return int((unsigned(text[0]) << 24) | (unsigned(text[1]) << 16) | (unsigned(text[2]) << 8) | unsigned(text[3]));
}

namespace option_key {
constexpr int algo = 'a';
constexpr int api_bind = 'b';
constexpr int api_remote = 1030;
constexpr int background = 'B';
constexpr int benchmark = 1005;
constexpr int cputest = 1006;
constexpr int cert = 1001;
constexpr int coinbase_addr = 1016;
constexpr int coinbase_sig = 1015;
constexpr int config = 'c';
constexpr int cpu_affinity = 1020;
constexpr int cpu_priority = 1021;
constexpr int no_color = 1002;
constexpr int debug = 'D';
constexpr int diff_factor = 'f';
constexpr int diff_multiplier = 'm';
constexpr int help = 'h';
constexpr int nfactor = 'n';
constexpr int no_gbt = 1011;
constexpr int no_getwork = 1010;
constexpr int no_longpoll = 1003;
constexpr int no_redirect = 1009;
constexpr int no_stratum = 1007;
constexpr int no_extranonce = 1012;
constexpr int max_temp = 1060;
constexpr int max_diff = 1062;
constexpr int max_rate = 1061;
constexpr int pass = 'p';
constexpr int protocol_dump = 'P';
constexpr int proxy = 'x';
constexpr int quiet = 'q';
constexpr int retries = 'r';
constexpr int retry_pause = 'R';
constexpr int randomize = 1024;
constexpr int scantime = 's';
constexpr int show_diff = 1013;
constexpr int hide_diff = 1014;
constexpr int max_log_rate = 1019;
constexpr int show_hash_meter = 'H';
constexpr int use_gpu = 'g';
constexpr int async_gpu = 'A';
constexpr int list_gpu = 'l';
constexpr int use_msr = 'M';
constexpr int gpu_id = 'G';
constexpr int batch_size = four_char_key("2001");
constexpr int cclock = four_char_key("2002");
constexpr int mclock = four_char_key("2003");
constexpr int stage3_threads = four_char_key("2004");
constexpr int lut_size = four_char_key("2005");
constexpr int numa = four_char_key("2006");
constexpr int numa_never = four_char_key("2007");
constexpr int detail_timing = four_char_key("2008");
constexpr int bench = four_char_key("2009");
constexpr int blake3gpu = 'Z';
constexpr int syslog = 'S';
constexpr int time_limit = 1008;
constexpr int threads = 't';
constexpr int timeout = 'T';
constexpr int url = 'o';
constexpr int user = 'u';
constexpr int userpass = 'O';
constexpr int version = 'V';
constexpr int no_effect = 'C'; // -C: accepted and ignored
} // namespace option_key

constexpr int LONG_OPTION_COUNT = 64;
// Both the command line and the JSON configuration walk this table, in order.
// One more all-zero entry ends it for getopt_long.
extern const struct option long_option_table[LONG_OPTION_COUNT + 1];
extern const char short_options[];

// --- applying options -------------------------------------------------------
// Applies one option. Errors write their message and the hint to standard
// error and end the process with status 1; help, version and cputest end it
// with status 0. Several options rewrite `arg` in place to hide a password,
// so it must be writable (or null for options without an argument).
void handle_option(int key, char *arg);

// The same without ending the process on an error: returns the message to
// write before the hint (possibly empty), or nothing when the option was
// applied. help, version and cputest still end the process.
std::optional<std::string> apply_option(int key, char *arg);

// Reads the whole command line through handle_option; no argument at all
// prints the usage text and ends with status 0.
void parse_command_line(int argc, char **argv);

// Applies a parsed configuration object, in table order, each member as
// its option would be on the command line. A member of the wrong type, or
// one the option handler refuses, stops it: the result is then the message
// to write before the hint, naming `source` (the file) and the member.
struct json_t;
std::optional<std::string> apply_config_object(json_t *object, const char *source);

// Loads a configuration file (the `config` option). A file that cannot be
// loaded is reported on standard error and then has no effect; a refused
// member gives the message of apply_config_object.
std::optional<std::string> load_config_file(const char *path);

// Seeks delvmine-conf.json in $HOME/.delvmine and then beside the program
// (`argv0` is the invocation name) and applies the first one that exists.
void load_default_config(const char *argv0);

// delvmine-conf.json in the folder of `argv0` when it names one (holds a
// '/'); for a bare name, in the folder of the running executable; nothing
// when that cannot be read.
std::optional<std::string> config_beside_program(const char *argv0);

// --- pool URL ---------------------------------------------------------------
enum class url_error { none, invalid_url, unknown_protocol, out_of_memory };

struct pool_url {
    std::string url;      // scheme in lower case + host part, credentials removed
    std::size_t host_offset = 0; // where the host part starts in `url`
    bool has_user = false;
    bool has_pass = false; // credentials had a colon: user:pass
    std::string user;
    std::string pass;
    std::string userpass;
};

// Splits a URL as given by the user. No side effect.
url_error parse_pool_url(const char *text, pool_url &out);

// Validates `arg` and, when it is good, replaces opt_url, opt_url_host,
// pool_uses_stratum and the credentials it carries. A password in `arg` is
// replaced by "x" in place whether or not the URL is good, so the error text
// built from it never shows the password. On error no setting is changed.
url_error validate_and_set_url(char *arg);

// "invalid URL -- '%s'\n" or "unknown protocol -- '%s'\n" for `arg` (or "out of memory\n").
std::string url_error_message(url_error error, const char *arg);

// --- fixed texts ------------------------------------------------------------
void show_usage();           // the usage text on standard output
[[noreturn]] void show_version();
[[noreturn]] void usage_hint_exit();
void print_cputest_header();

// A copy of `length` bytes of `text` (NUL added) that lives until the process
// ends: settings texts are replaced while other threads may still read the
// old one. Every copy stays reachable from one list, so nothing is lost.
// nullptr when memory runs out.
const char *keep_text(const char *text, std::size_t length);
const char *keep_text(const char *text);
