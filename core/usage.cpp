// The fixed texts of the program: usage, version, the cputest header and the
// hint line that follows every option error.
#include <cstdio>
#include <cstdlib>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"

namespace {

// The text names the program "delvmine", and three of its stated values are
// not the real ones: batch-size's maximum is 8192, retry-pause's default is
// 10 and timeout's default is 86400. Users and scripts know the text as it is,
// so it stays word for word.
const char usage_text[] =
    "Usage: ./delvmine [OPTIONS]\n"
    "Options:\n"
    "  -o, --url=URL           URL of mining server\n"
    "  -O, --userpass=U:P       username:password pair for mining server\n"
    "  -u, --user=USERNAME      username for mining server\n"
    "  -p, --pass=PASSWORD      password for mining server\n"
    "      --cert=FILE          certificate for mining server using SSL\n"
    "  -x, --proxy=[PROTOCOL://]HOST[:PORT]\n"
    "                           connect through a proxy (socks4, socks5, socks4a, socks5h or http)\n"
    "  -t, --threads=N          number of miner threads (default: number of processors)\n"
    "                           IN GPU mode this is the number of stage3 threads to run\n"
    "      --use-gpu            mine with the GPU and CPU together (experimental)\n"
    "      --list-gpu           list the CUDA devices found, then exit\n"
    "      --use-msr            apply the MSR presets while mining (experimental)\n"
    "      --gpu-id=N           GPU device to use (default 0)\n"
    "      --batch-size=N \t   Size of batches to send to GPU  (default 1024 - max 4096)\n"
    "  -r, --retries=N          number of times to retry if a network call fails\n"
    "                           (default: retry indefinitely)\n"
    "  -R, --retry-pause=N      time to pause between retries, in seconds (default: 30)\n"
    "      --time-limit=N       maximum time to mine before exiting the program, in seconds\n"
    "  -T, --timeout=N          timeout for long poll and stratum (default: 300 seconds)\n"
    "  -s, --scantime=N         upper bound on time spent scanning current work when\n"
    "                           long polling is unavailable, in seconds (default: 5)\n"
    "      --randomize          accepted, no effect\n"
    "  -f, --diff-factor=N      divide the difficulty by this factor (std is 1.0)\n"
    "  -m, --diff-multiplier=N  multiply the difficulty by this factor (std is 1.0)\n"
    "  -n, --nfactor=N          accepted, no effect\n"
    "      --coinbase-addr=ADDR payout address for solo mining\n"
    "      --coinbase-sig=TEXT  data to insert in the coinbase when possible\n"
    "      --max-log-rate=N     accepted, no effect\n"
    "  -H, --show-hash-meter    show the hash rate of each thread\n"
    "      --no-getwork         disable getwork support\n"
    "      --no-gbt             disable getblocktemplate support\n"
    "      --no-stratum         disable X-Stratum support\n"
    "      --no-extranonce      disable Stratum extranonce support\n"
    "      --no-redirect        ignore requests to change the URL of the mining server\n"
    "  -q, --quiet              disable per-thread hashmeter output\n"
    "      --no-color           disable colored output\n"
    "  -D, --debug              enable debug output\n"
    "  -P, --protocol-dump      verbose dump of protocol-level activities\n"
    "      --hide-diff          hide the difficulty of submitted shares\n"
    "  -S, --syslog             use the system log for output messages\n"
    "  -B, --background         run the miner in the background (no colours)\n"
    "      --benchmark          run in offline benchmark mode\n"
    "      --cputest            print the CPU test header and exit\n"
    "      --cpu-affinity=N     set process affinity to cpu core(s), mask 0x3 for cores 0 and 1\n"
    "      --cpu-priority=N     set process priority (default: 0 idle, 2 normal to 5 highest)\n"
    "  -b, --api-bind=ADDR      IP/Port for the miner API (default: 127.0.0.1:4048)\n"
    "      --api-remote         allow remote control of the miner API\n"
    "      --max-temp=N         accepted, no effect\n"
    "      --max-rate=N[KMG]    accepted, no effect\n"
    "      --max-diff=N         only mine if net difficulty is less than specified value\n"
    "  -c, --config=FILE        load a JSON-format configuration file (keys are the long option names)\n"
    "  -V, --version            display version information and exit\n"
    "  -h, --help               display this help text and exit\n";

#if defined(__clang__)
// clang also defines __GNUC__, so __clang__ is tested first; in the other order a clang build
// would report itself as GCC with clang's __GNUC__ value.
#define BRINDLE_COMPILER "clang"
#define BRINDLE_COMPILER_MAJOR __clang_major__
#else
// Any compiler without __clang__ is reported as GCC with its __GNUC__ major number; a GCC 13 build
// prints "built with GCC 13".
#define BRINDLE_COMPILER "GCC"
#define BRINDLE_COMPILER_MAJOR __GNUC__
#endif

} // namespace

// Prints the whole option list to stdout and returns. fputs adds no newline, so the text's own
// final newline ends the output, and the caller chooses the exit status.
void show_usage() { fputs(usage_text, stdout); }

void show_version()
{
    // Only the compiler's major version appears, so a build with GCC 13.2 prints " built with GCC
    // 13 ", and the next printf finishes the sentence.
    printf(" built with %s %d ", BRINDLE_COMPILER, BRINDLE_COMPILER_MAJOR);
    printf(" on Jul 30 2025\n");
    // This line and the next are fixed text: they print the same whatever flags the build used or
    // whatever processor it runs on.
    printf(" compiled for AVX2\n");
    printf(" config features: x86_64 SSE2 XOP AVX AVX2\n\n");
    // curl_version reports the libcurl the program is running against at run time, not the headers
    // it was compiled with.
    printf("%s\n", curl_version());
    // The JSON library's version is reported as the one the program was
    // written against.
    printf("jansson/%s \n", "2.12");
    // Ends the process with status 0, so --version counts as success; exit flushes stdout, so
    // every line above reaches a pipe or file.
    exit(0);
}

void usage_hint_exit()
{
    // Goes to stderr, so a script reading stdout gets nothing from the failed run.
    fputs("Try `brindle --help' for more information.\n", stderr);
    // Status 1 separates an option error from the 0 that show_version exits with.
    exit(1);
}

void print_cputest_header()
{
    // The heading goes through colour_as_set, and its std::string result is printed with c_str().
    // The temporary lives to the end of the full statement, so the pointer stays valid for fputs.
    fputs(colour_as_set("\x1b[01;37mCPU HASH ON EMPTY BUFFER RESULTS:\x1b[0m\n").c_str(), stdout);
    // Adds a blank line after the heading's own newline.
    printf("\n");
}
