// The settings and their defaults, the algorithm table, and the store that
// keeps every settings text for the life of the process.
#include "core/options.h"

#include <cstdlib>
#include <cstring>

// Defaults that the command line and the configuration file may overwrite; the text settings below
// start as nullptr.
bool opt_show_diff = true;
int64_t opt_cpu_affinity = -1;
double opt_diff_factor = 1.0;
int opt_retries = -1;
int opt_retry_pause = 10;
int opt_scantime = 5;
int opt_timeout = 86400;
int opt_cpu_priority = 2;
int opt_api_port = 4048;
int opt_batch_size = 1024;
int opt_threads = 0;
int opt_time_limit = 0;
int opt_gpu_id = 0;
int opt_stage3_threads = 0;
int opt_proxy_type = 0;
double opt_max_diff = 0.0;

bool opt_api_remote = false;
bool opt_background = false;
bool opt_benchmark = false;
bool opt_no_color = false;
bool opt_debug = false;
bool opt_no_gbt = false;
bool opt_no_getwork = false;
bool opt_no_redirect = false;
bool opt_no_stratum = false;
bool opt_protocol_dump = false;
bool opt_quiet = false;
bool opt_show_hash_meter = false;
bool opt_use_gpu = false;
bool opt_list_gpu = false;
bool opt_use_msr = false;
bool opt_numa = false;
bool opt_numa_never = false;
bool opt_detail_timing = false;
bool opt_blake3gpu = false;
bool opt_bench = false;
bool opt_syslog = false;

bool opt_hoo = false;
bool opt_xel = false;

opt_text opt_url{nullptr};
opt_text opt_url_host{nullptr};
opt_text opt_user{nullptr};
opt_text opt_pass{nullptr};
opt_text opt_userpass{nullptr};
opt_text opt_cert{nullptr};
opt_text opt_proxy{nullptr};
opt_text opt_api_bind{nullptr};

std::atomic<bool> pool_uses_stratum{false};
std::atomic<bool> url_changed{false};

char opt_user_copies[128];
char opt_coinbase_sig[101];
unsigned char opt_coinbase_script[64];
std::size_t opt_coinbase_script_len = 0;

int num_processors = 1;

// Indexed by algorithm number, so the order is fixed: index 74 must stay "xelisv2" and 75
// "hoohashv110" to match ALGO_XELISV2 and ALGO_HOOHASHV110.
const char *const algo_names[ALGO_COUNT] = {
    "keccak", "keccakc", "heavy", "neoscrypt", "quark", "allium", "anime", "axiom", "bastion", "blake",
    "blakecoin", "blake2b", "blake2s", "bmw", "bmw512", "c11", "cpupower", "curve", "decred", "dedal",
    "dmd-gr", "drop", "fresh", "geek", "gr", "groestl", "jha", "lbry", "luffa", "lyra2re",
    "lyra2rev2", "lyra2v3", "megabtx", "meme", "myr-gr", "mike", "minotaur", "minotaurx", "nist5", "pentablake",
    "phi1612", "phi2", "pluck", "power2b", "qubit", "rainforest", "scrypt", "scrypt-jane", "shavite3", "sha256d",
    "sia", "sib", "skein", "skein2", "skunk", "sonoa", "s3", "timetravel", "bitcore", "tribus",
    "vanilla", "veltor", "x11evo", "x11", "x12", "x13", "x14", "x15", "x16r", "x16rv2",
    "x16s", "x17", "0x10", "x20r", "xelisv2", "hoohashv110", "xevan", "yescrypt", "yescryptR8", "yescryptR16",
    "yescryptR32", "yespower", "yespowerR16", "yespowerIC", "yespowerIOTS", "yespowerITC", "yespowerLITB", "yespowerLNC", "yespowerMGPC", "yespowerSUGAR",
    "yespowerTIDE", "yespowerURX", "zr5", "",
};
static_assert(sizeof(algo_names) / sizeof(algo_names[0]) == ALGO_COUNT);

int selected_algo = 0;

namespace {
// Never destroyed, not even at exit: threads may still be reading.
struct kept_text {
    // Links to the entry pushed just before this one, so the head reaches every copy.
    kept_text *next;
    char *text;
};
// Head of a lock-free push-only list; entries are only ever added, never removed.
std::atomic<kept_text *> kept_texts{nullptr};
} // namespace

const char *keep_text(const char *text, std::size_t length)
{
    // The node and the text are allocated separately. If either allocation fails, both are freed
    // (free on nullptr does nothing) and nothing is pushed, so the list never holds a half-built
    // entry.
    auto *node = static_cast<kept_text *>(malloc(sizeof(kept_text)));
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!node || !copy) {
        free(node);
        free(copy);
        return nullptr;
    }
    // Exactly `length` bytes are copied and a NUL is appended, so `text` need not be terminated;
    // for example, length 3 of "abcdef" keeps "abc".
    memcpy(copy, text, length);
    copy[length] = '\0';
    node->text = copy;
    node->next = kept_texts.load();
    // On failure, compare_exchange_weak loads the current head into node->next, so the retry links
    // to whatever another thread pushed meanwhile; a spurious failure just loops again.
    while (!kept_texts.compare_exchange_weak(node->next, node)) {
    }
    return copy;
}

// Needs a non-null, NUL-terminated `text`, since its length comes from strlen.
const char *keep_text(const char *text) { return keep_text(text, strlen(text)); }
