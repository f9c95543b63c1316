// Model-specific register presets. At start-up (use-msr) the registers a
// vendor preset changes are saved to the backup file and then written; the
// orderly exit writes the saved values back. The backup file is the only
// record of the old values, so a register is never changed before its line is
// on disk, and the restore trusts only the file this process created.
#include "core/msr.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/host_root.h"
#include "core/line_reader.h"
#include "core/log.h"

namespace {

constexpr uint64_t ALL_BITS = ~uint64_t(0);

constexpr msr_setting intel_settings[] = {
    {0x1A0, 0x400000, 0x400000},
    {0x199, 0x2400, 0xFFFF},
};
constexpr msr_setting zen12_settings[] = {
    {0xC0011020, 0x0, ALL_BITS},
    {0xC0011021, 0x40, ALL_BITS},
    {0xC0011022, 0x1510000, ALL_BITS},
    {0xC001102B, 0x2000CC16, ALL_BITS},
    {0xC0010015, 0x0, 0x2000000},
};
constexpr msr_setting zen3_settings[] = {
    {0xC0011020, 0x4480000000000, ALL_BITS},
    {0xC0011021, 0x1C000200000040, ALL_BITS},
    {0xC0011022, 0xC000000401570000, ALL_BITS},
    {0xC001102B, 0x2000CC10, ALL_BITS},
    {0xC0010015, 0x0, 0x2000000},
};
constexpr msr_setting zen45_settings[] = {
    {0xC0011020, 0x4400000000000, ALL_BITS},
    {0xC0011021, 0x4000000000040, ALL_BITS},
    {0xC0011022, 0x8680000401570000, ALL_BITS},
    {0xC001102B, 0x2040CC10, ALL_BITS},
    {0xC0010015, 0x0, 0x2000000},
};

// --- the msr driver ---------------------------------------------------------

int real_open(int cpu, bool for_write)
{
    return open(msr_device_path(cpu).c_str(), (for_write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}

bool real_read(int fd, uint32_t reg, uint64_t *value)
{
    uint64_t v = 0;
    ssize_t n = pread(fd, &v, sizeof v, off_t(reg));
    if (n != ssize_t(sizeof v)) {
        if (n >= 0)
            errno = EIO;
        return false;
    }
    *value = v;
    return true;
}

bool real_write(int fd, uint32_t reg, uint64_t value)
{
    ssize_t n = pwrite(fd, &value, sizeof value, off_t(reg));
    if (n != ssize_t(sizeof value)) {
        if (n >= 0)
            errno = EIO;
        return false;
    }
    return true;
}

void real_close(int fd) { close(fd); }

std::atomic<const msr_ops *> current_ops{&real_msr_ops};

// --- what the start-up did, for the restore ---------------------------------

struct msr_state {
    bool backup_created = false; // this run created the backup file
    // The backup file, open since it was created: the restore reads it
    // through this, so a file moved, removed or put in its place cannot
    // lose the saved values or bring in others.
    int held_fd = -1;
    std::size_t saved_lines = 0; // whole lines written to it
    std::size_t saved_bytes = 0; // and their length
    int preset = -1;             // applied preset
    std::vector<int> cpus;       // the CPUs handled
};

// Start-up and restore never overlap in practice; the lock makes a second
// restore (from another thread ending the process) wait for the first.
std::mutex state_lock;
msr_state state;

std::string error_text(int err)
{
    char buffer[128];
    return strerror_r(err, buffer, sizeof buffer);
}

// One register through the seam, with the failure messages of both passes.
bool read_register(const msr_ops &ops, int cpu, uint32_t reg, uint64_t *value)
{
    int fd = ops.open(cpu, false);
    if (fd < 0) {
        int err = errno;
        log_message(LOG_ERR, "Failed to open MSR for reading: %s (cpu %d msr 0x%X): %s\n", msr_device_path(cpu).c_str(),
                    cpu, reg, error_text(err).c_str());
        return false;
    }
    bool ok = ops.read(fd, reg, value);
    int err = errno;
    ops.close(fd);
    if (!ok)
        log_message(LOG_ERR, "Failed to read MSR 0x%X on CPU %d: %s\n", reg, cpu, error_text(err).c_str());
    return ok;
}

// A failure is logged, or kept in `said` when given.
bool write_register(const msr_ops &ops, int cpu, uint32_t reg, uint64_t value,
                    std::vector<deferred_line> *said = nullptr)
{
    auto fail = [said](std::string text) {
        if (said)
            said->push_back({LOG_ERR, std::move(text)});
        else
            log_message(LOG_ERR, "%s", text.c_str());
        return false;
    };
    char text[256];
    int fd = ops.open(cpu, true);
    if (fd < 0) {
        int err = errno;
        snprintf(text, sizeof text, "Failed to open MSR for writing: %s (cpu %d msr 0x%X): %s\n",
                 msr_device_path(cpu).c_str(), cpu, reg, error_text(err).c_str());
        return fail(text);
    }
    bool ok = ops.write(fd, reg, value);
    int err = errno;
    ops.close(fd);
    if (!ok) {
        snprintf(text, sizeof text, "Failed to write MSR 0x%X on CPU %d: %s\n", reg, cpu, error_text(err).c_str());
        return fail(text);
    }
    return true;
}

// Appends one backup line and makes sure it reached the disk; its length, or
// 0 when it did not.
std::size_t save_line(FILE *backup, int cpu, uint32_t reg, uint64_t value)
{
    static_assert(sizeof(unsigned long) == sizeof(uint64_t));
    int length = fprintf(backup, "%d 0x%X 0x%lX\n", cpu, reg, static_cast<unsigned long>(value));
    if (length <= 0 || fflush(backup) != 0 || fsync(fileno(backup)) != 0)
        return 0;
    return std::size_t(length);
}

// The old file is removed first; the new one is made exclusively, so a link
// or file planted under the name in between makes the creation fail instead
// of redirecting the writes.
FILE *create_backup(const std::string &path)
{
    unlink(path.c_str());
    // Readable too: the restore reads it back through a copy of this descriptor.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

bool preset_has_register(int preset, uint32_t reg)
{
    for (const msr_setting &s : msr_presets[std::size_t(preset)].settings)
        if (s.reg == reg)
            return true;
    return false;
}

// A backup line exactly as save_line() writes it, for a CPU and a register
// of this run. Widths keep every number within its type; the text is then
// compared with what the writer would have made of the numbers, so signs,
// leading zeros and trailing text are refused too.
bool parse_backup_line(const char *line, const msr_state &s, int *cpu, uint32_t *reg, uint64_t *value)
{
    int c = 0;
    unsigned r = 0;
    unsigned long v = 0;
    if (sscanf(line, "%9d 0x%8X 0x%16lX", &c, &r, &v) != 3)
        return false;
    char canonical[64];
    snprintf(canonical, sizeof canonical, "%d 0x%X 0x%lX\n", c, r, v);
    if (strcmp(canonical, line) != 0)
        return false;
    if (std::find(s.cpus.begin(), s.cpus.end(), c) == s.cpus.end() || !preset_has_register(s.preset, r))
        return false;
    *cpu = c;
    *reg = r;
    *value = v;
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A CPU number: the whole name in decimal digits, within int.
bool cpu_number(const char *name, int *cpu)
{
    if (*name < '0' || *name > '9')
        return false;
    long value = 0;
    for (const char *c = name; *c; c++) {
        if (*c < '0' || *c > '9' || value > (INT_MAX - 9) / 10)
            return false;
        value = value * 10 + (*c - '0');
    }
    *cpu = int(value);
    return true;
}

// The bytes of the backup written by this run, read through the held
// descriptor; fewer when the file was cut short.
std::string read_held_backup(int fd, std::size_t size, int *err)
{
    std::string text(size, '\0');
    std::size_t done = 0;
    *err = 0;
    while (done < size) {
        ssize_t n = pread(fd, text.data() + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *err = errno;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    text.resize(done);
    return text;
}

} // namespace

const std::array<msr_preset, 4> msr_presets = {{
    {"Setting INTEL MSRs\n", intel_settings},
    {"Setting Zen1/2 MSRs\n", zen12_settings},
    {"Setting Zen3 MSRs\n", zen3_settings},
    {"Setting Zen4/5 MSRs\n", zen45_settings},
}};

const msr_ops real_msr_ops = {real_open, real_read, real_write, real_close};

void msr_set_ops(const msr_ops *ops) { current_ops.store(ops ? ops : &real_msr_ops); }

std::string msr_device_path(int cpu)
{
    char dev[64];
    snprintf(dev, sizeof dev, "/dev/cpu/%d/msr", cpu);
    return host_path(dev);
}

int msr_choose_preset()
{
    // Whole lines: a piece of a long flags line must never pass for a line
    // of its own, nor a vendor name be cut in two.
    line_reader cpuinfo(host_path("/proc/cpuinfo").c_str());
    if (!cpuinfo.is_open())
        return -1;
    bool amd = false;
    long family = -1;
    std::string_view line;
    while (cpuinfo.next(line)) {
        if (line.find("GenuineIntel") != std::string_view::npos)
            return MSR_PRESET_INTEL;
        if (line.find("AuthenticAMD") != std::string_view::npos)
            amd = true;
        // Only a family that follows the vendor line counts; the last one wins.
        if (amd && starts_with(line, "cpu family")) {
            std::string_view rest = line.substr(10);
            std::size_t colon = rest.find_first_not_of(" \t");
            long value = number_after_colon(rest);
            if (colon != std::string_view::npos && rest[colon] == ':' && value >= 0)
                family = value;
        }
    }
    if (!amd)
        return -1;
    if (family == 26)
        return MSR_PRESET_ZEN45;
    if (family == 25)
        return MSR_PRESET_ZEN3;
    return MSR_PRESET_ZEN12;
}

std::vector<int> msr_cpu_numbers()
{
    std::vector<int> cpus;
    if (DIR *dir = opendir(host_path("/dev/cpu").c_str())) {
        while (struct dirent *e = readdir(dir)) {
            int cpu;
            if (!cpu_number(e->d_name, &cpu))
                continue;
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir)
                cpus.push_back(cpu);
        }
        closedir(dir);
    }
    if (cpus.empty())
        cpus.push_back(0);
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

void msr_apply_presets()
{
    std::lock_guard<std::mutex> hold(state_lock);
    const msr_ops &ops = *current_ops.load();

    int id = msr_choose_preset();
    if (id < 0)
        return;
    const msr_preset &preset = msr_presets[std::size_t(id)];
    log_message(LOG_HIGHLIGHT, "%s", preset.name);

    const std::vector<int> cpus = msr_cpu_numbers();
    const std::size_t per_cpu = preset.settings.size();

    std::string path = host_path(MSR_BACKUP_PATH);
    FILE *backup = create_backup(path);
    if (!backup) {
        int err = errno;
        log_message(LOG_ERR, "Failed to create MSR backup file %s: %s", path.c_str(), error_text(err).c_str());
        return;
    }
    int held = fcntl(fileno(backup), F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        int err = errno;
        log_message(LOG_ERR, "Failed to create MSR backup file %s: %s", path.c_str(), error_text(err).c_str());
        fclose(backup);
        return;
    }
    state = msr_state{true, held, 0, 0, id, cpus};

    // Which registers have their old value on disk; only these are changed.
    std::vector<bool> saved(cpus.size() * per_cpu, false);
    bool backup_ok = true;
    for (std::size_t k = 0; k < cpus.size() && backup_ok; k++) {
        const int cpu = cpus[k];
        for (std::size_t i = 0; i < per_cpu; i++) {
            const msr_setting &s = preset.settings[i];
            uint64_t old = 0;
            if (!read_register(ops, cpu, s.reg, &old))
                continue;
            std::size_t length = save_line(backup, cpu, s.reg, old);
            if (length == 0) {
                // A line may be half written: the restore stops there, so
                // nothing from here on may be changed.
                int err = errno;
                log_message(LOG_ERR, "Failed to write MSR backup file %s: %s", path.c_str(), error_text(err).c_str());
                backup_ok = false;
                break;
            }
            saved[k * per_cpu + i] = true;
            state.saved_lines++;
            state.saved_bytes += length;
        }
    }
    fclose(backup);

    for (std::size_t k = 0; k < cpus.size(); k++) {
        const int cpu = cpus[k];
        for (std::size_t i = 0; i < per_cpu; i++) {
            if (!saved[k * per_cpu + i])
                continue;
            const msr_setting &s = preset.settings[i];
            uint64_t old = 0;
            if (!read_register(ops, cpu, s.reg, &old))
                continue;
            write_register(ops, cpu, s.reg, msr_merge(old, s));
        }
    }
}

bool msr_restore_from_backup(std::vector<deferred_line> *said)
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (!state.backup_created)
        return false;
    const msr_state run = state;
    state = msr_state{}; // restored once; a later call has nothing to do
    const msr_ops &ops = *current_ops.load();

    int err = 0;
    const std::string text = read_held_backup(run.held_fd, run.saved_bytes, &err);
    close(run.held_fd);

    // Every register goes back before anything is logged: the lines of the
    // exit may wait (within a bound) on output no one reads.
    std::vector<deferred_line> lines;
    char note[512];
    std::size_t restored = 0;
    std::size_t at = 0;
    while (restored < run.saved_lines && at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(at, end + 1 - at);
        at = end + 1;
        int cpu = 0;
        uint32_t reg = 0;
        uint64_t value = 0;
        if (!parse_backup_line(line.c_str(), run, &cpu, &reg, &value))
            break;
        restored++;
        if (!write_register(ops, cpu, reg, value, &lines)) {
            snprintf(note, sizeof note, "Failed to restore MSR 0x%X on CPU %d to 0x%lX\n", reg, cpu,
                     static_cast<unsigned long>(value));
            lines.push_back({LOG_ERR, note});
        }
    }
    const bool whole = restored == run.saved_lines;
    if (!whole) {
        // Cut short or changed in place since it was written: what it lost
        // is said, never passed over.
        const std::string path = host_path(MSR_BACKUP_PATH);
        snprintf(note, sizeof note, "MSR backup file %s could not be read whole%s%s; %zu of %zu registers not restored",
                 path.c_str(), err ? ": " : "", err ? error_text(err).c_str() : "", run.saved_lines - restored,
                 run.saved_lines);
        lines.push_back({LOG_ERR, note});
    }
    keep_or_log_exit_lines(lines, said);
    return whole;
}

void msr_reset_state()
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (state.held_fd >= 0)
        close(state.held_fd);
    state = msr_state{};
}
