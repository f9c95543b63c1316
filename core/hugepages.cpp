// Free memory and huge pages at start-up, and every miner's scratch area.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <syslog.h>
#include <unistd.h>

#include "core/host.h"
#include "core/host_root.h"
#include "core/log.h"
#include "mining/work.h"

std::atomic<bool> hugepages_announced{false};

namespace {

constexpr int64_t MIN_AVAILABLE_KB = 2097152; // 2 GiB
constexpr int MIN_AVAILABLE_MB = 2048;

// Every scratch area handed out, linked from a global for the life of the
// process: the stage record that points at an area is released at thread
// end, the area itself never, and a leak checker must see it as kept, not as
// lost.
struct kept_scratch {
    void *area;
    kept_scratch *next;
};
std::atomic<kept_scratch *> kept_scratch_areas{nullptr};

void keep_scratch(kept_scratch *node, void *area)
{
    node->area = area;
    node->next = kept_scratch_areas.load(std::memory_order_relaxed);
    while (!kept_scratch_areas.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
    }
}

// Writes the whole text to a kernel setting; false on any failure.
bool write_setting(const char *abs_path, const char *text)
{
    // No O_CREAT: a setting that does not exist is a failure, not a new file.
    int fd = open(host_path(abs_path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t length = strlen(text), done = 0;
    bool ok = true;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    int saved = errno;
    if (close(fd) != 0) {
        saved = ok ? errno : saved;
        ok = false;
    }
    errno = saved;
    return ok;
}

constexpr const char *NR_HUGEPAGES = "/proc/sys/vm/nr_hugepages";

// What the raise found, for the write-back at the end. The lock makes a
// second restorer (another thread ending the process) wait for the first.
std::mutex raise_lock;
bool raised = false;
int64_t found_pages = 0;

// The number the setting holds; -1 when it cannot be read.
int64_t read_setting(const char *abs_path)
{
    FILE *f = fopen(host_path(abs_path).c_str(), "re");
    if (!f)
        return -1;
    long long value = -1;
    if (fscanf(f, "%lld", &value) != 1 || value < 0)
        value = -1;
    fclose(f);
    return value;
}

} // namespace

bool hugepages_raised()
{
    std::lock_guard<std::mutex> hold(raise_lock);
    return raised;
}

bool hugepages_restore(std::vector<deferred_line> *said)
{
    std::lock_guard<std::mutex> hold(raise_lock);
    if (!raised)
        return false;
    raised = false;
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 "\n", found_pages);
    const bool ok = write_setting(NR_HUGEPAGES, text);
    const int err = errno;
    char note[128];
    if (ok)
        snprintf(note, sizeof note, "Restored nr_hugepages to %ld", long(found_pages));
    else
        snprintf(note, sizeof note, "Failed to restore nr_hugepages to %ld: %s", long(found_pages), strerror(err));
    keep_or_log_exit_lines({{ok ? LOG_HIGHLIGHT : LOG_ERR, note}}, said);
    return ok;
}

void hugepages_forget_raise()
{
    std::lock_guard<std::mutex> hold(raise_lock);
    raised = false;
}

void check_memory_and_hugepages(int threads)
{
    int64_t available = read_meminfo_kb("MemAvailable");
    if (available < 0)
        available = read_meminfo_kb("MemFree");
    if (available < 0) {
        log_message(LOG_ERR, "Failed to read free memory from /proc/meminfo\n");
        return;
    }
    int64_t free_pages = read_meminfo_kb("HugePages_Free");
    int64_t total_pages = read_meminfo_kb("HugePages_Total");
    if (free_pages < 0 || total_pages < 0) {
        log_message(LOG_ERR, "Failed to read hugepages info from /proc/meminfo\n");
        return;
    }
    log_message(LOG_INFO, "Available RAM: %ld MB", long(available / 1024));
    log_message(LOG_INFO, "HugePages Total: %ld, Free: %ld", long(total_pages), long(free_pages));

    if (available < MIN_AVAILABLE_KB) {
        log_message(LOG_ERR, "Not enough free memory (need %d MB)", MIN_AVAILABLE_MB);
        return;
    }
    const int64_t needed = int64_t(threads < 0 ? 0 : threads) + 1;
    if (free_pages >= needed) {
        log_message(LOG_HIGHLIGHT, "Enough hugepages available.");
        return;
    }
    log_message(LOG_INFO, "Not enough hugepages (need %ld, have %ld). Attempting to increase...", long(needed),
                long(free_pages));

    // The pool is grown by the shortfall and never set below what it holds:
    // pages in use by other programs stay theirs.
    int64_t target = total_pages;
    int64_t grown;
    if (!__builtin_add_overflow(total_pages, needed - free_pages, &grown) && grown > target)
        target = grown;
    // The setting's own value is what the end writes back; the meminfo total
    // stands in when it cannot be read.
    int64_t before = read_setting(NR_HUGEPAGES);
    if (before < 0)
        before = total_pages;
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 "\n", target);
    if (!write_setting(NR_HUGEPAGES, text)) {
        log_message(LOG_ERR, "Failed to set nr_hugepages (try running as root)");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(raise_lock);
        raised = true;
        found_pages = before;
    }
    log_message(LOG_HIGHLIGHT, "Increased hugepages. Check /proc/meminfo to verify.");
}

int current_numa_node()
{
    const host_ops &ops = host_get_ops();
    int cpu = ops.current_cpu();
    int node = cpu >= 0 ? ops.numa_node_of_cpu(cpu) : 0;
    return node < 0 ? 0 : node;
}

thread_stage *alloc_thread_stage(int node)
{
    const host_ops &ops = host_get_ops();
    const bool on_node = node >= 0;
    // numa_alloc_onnode gives whole pages, so 64-byte alignment holds either way.
    void *record =
        on_node ? ops.numa_alloc_on_node(sizeof(thread_stage), node) : aligned_alloc(64, sizeof(thread_stage));
    if (!record)
        return nullptr;
    memset(record, 0, sizeof(thread_stage));
    auto *stage = static_cast<thread_stage *>(record);
    auto *kept = new (std::nothrow) kept_scratch{};
    if (!kept) {
        free_thread_stage(stage, node);
        return nullptr;
    }

    void *scratch = ops.map_huge_2mb(THREAD_SCRATCH_BYTES);
    if (scratch) {
        if (on_node && ops.numa_bind(scratch, THREAD_SCRATCH_BYTES, node) != 0) {
            perror("mbind failed for hugepages");
            log_message(LOG_ERR, "Hugepages NUMA bind failed, but will continue");
        }
        memset(scratch, 0, THREAD_SCRATCH_BYTES);
        if (!hugepages_announced.exchange(true, std::memory_order_relaxed))
            log_message(LOG_HIGHLIGHT, "Using HugePages");
    } else {
        perror("mmap hugepages failed");
        log_message(LOG_ERR, "NOT Using HugePages");
        scratch =
            on_node ? ops.numa_alloc_on_node(THREAD_SCRATCH_BYTES, node) : aligned_alloc(64, THREAD_SCRATCH_BYTES);
        if (!scratch) {
            delete kept;
            free_thread_stage(stage, node);
            return nullptr;
        }
        memset(scratch, 0, THREAD_SCRATCH_BYTES);
    }
    keep_scratch(kept, scratch);
    stage->scratchpad = static_cast<uint8_t *>(scratch);
    return stage;
}

void free_thread_stage(thread_stage *stage, int node)
{
    if (!stage)
        return;
    if (node >= 0)
        host_get_ops().numa_free(stage, sizeof *stage);
    else
        free(stage);
}
