// Model-specific register presets. At start-up (use-msr) the registers a
// vendor preset changes are saved to the backup file and then written; the
// orderly exit writes the saved values back. The backup file is the only
// record of the old values, so a register is never changed before its line is
// on disk, and the restore trusts only the file this process created.
#include "core/msr.h"

#include <atomic>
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
    dev_t backup_dev = 0;        // and this is it
    ino_t backup_ino = 0;
    // Kept open until the restore: while the file lives, no other file can
    // get its inode number, so a replacement never passes for it.
    int held_fd = -1;
    int preset = -1;             // applied preset
    int cpus = 0;                // CPUs 0 .. cpus-1 were handled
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

bool write_register(const msr_ops &ops, int cpu, uint32_t reg, uint64_t value)
{
    int fd = ops.open(cpu, true);
    if (fd < 0) {
        int err = errno;
        log_message(LOG_ERR, "Failed to open MSR for writing: %s (cpu %d msr 0x%X): %s\n", msr_device_path(cpu).c_str(),
                    cpu, reg, error_text(err).c_str());
        return false;
    }
    bool ok = ops.write(fd, reg, value);
    int err = errno;
    ops.close(fd);
    if (!ok)
        log_message(LOG_ERR, "Failed to write MSR 0x%X on CPU %d: %s\n", reg, cpu, error_text(err).c_str());
    return ok;
}

// Appends one backup line and makes sure it reached the disk.
bool save_line(FILE *backup, int cpu, uint32_t reg, uint64_t value)
{
    static_assert(sizeof(unsigned long) == sizeof(uint64_t));
    if (fprintf(backup, "%d 0x%X 0x%lX\n", cpu, reg, static_cast<unsigned long>(value)) < 0)
        return false;
    if (fflush(backup) != 0)
        return false;
    return fsync(fileno(backup)) == 0;
}

// The old file is removed first; the new one is made exclusively, so a link
// or file planted under the name in between makes the creation fail instead
// of redirecting the writes.
FILE *create_backup(const std::string &path, struct stat *st)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = nullptr;
    if (fstat(fd, st) == 0)
        f = fdopen(fd, "w");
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
    if (c < 0 || c >= s.cpus || !preset_has_register(s.preset, r))
        return false;
    *cpu = c;
    *reg = r;
    *value = v;
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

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

int msr_cpu_count()
{
    DIR *dir = opendir(host_path("/dev/cpu").c_str());
    if (!dir)
        return 1;
    int count = 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir)
            count++;
    }
    closedir(dir);
    return count > 0 ? count : 1;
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

    const int cpus = msr_cpu_count();
    const std::size_t per_cpu = preset.settings.size();

    std::string path = host_path(MSR_BACKUP_PATH);
    struct stat st;
    FILE *backup = create_backup(path, &st);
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
    state = msr_state{true, st.st_dev, st.st_ino, held, id, cpus};

    // Which registers have their old value on disk; only these are changed.
    std::vector<bool> saved(std::size_t(cpus) * per_cpu, false);
    bool backup_ok = true;
    for (int cpu = 0; cpu < cpus && backup_ok; cpu++) {
        for (std::size_t i = 0; i < per_cpu; i++) {
            const msr_setting &s = preset.settings[i];
            uint64_t old = 0;
            if (!read_register(ops, cpu, s.reg, &old))
                continue;
            if (!save_line(backup, cpu, s.reg, old)) {
                // A line may be half written: the restore stops there, so
                // nothing from here on may be changed.
                int err = errno;
                log_message(LOG_ERR, "Failed to write MSR backup file %s: %s", path.c_str(), error_text(err).c_str());
                backup_ok = false;
                break;
            }
            saved[std::size_t(cpu) * per_cpu + i] = true;
        }
    }
    fclose(backup);

    for (int cpu = 0; cpu < cpus; cpu++) {
        for (std::size_t i = 0; i < per_cpu; i++) {
            if (!saved[std::size_t(cpu) * per_cpu + i])
                continue;
            const msr_setting &s = preset.settings[i];
            uint64_t old = 0;
            if (!read_register(ops, cpu, s.reg, &old))
                continue;
            write_register(ops, cpu, s.reg, msr_merge(old, s));
        }
    }
}

bool msr_restore_from_backup()
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (!state.backup_created)
        return false;
    const msr_state run = state;
    state = msr_state{}; // restored once; a later call has nothing to do
    struct held_closer {
        int fd;
        ~held_closer() { close(fd); }
    } closer{run.held_fd};
    const msr_ops &ops = *current_ops.load();

    // O_NONBLOCK: a FIFO put in the file's place must not hold up the exit.
    std::string path = host_path(MSR_BACKUP_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != run.backup_dev ||
        st.st_ino != run.backup_ino) {
        if (fd >= 0)
            close(fd);
        log_message(LOG_ERR, "MSR backup file %s is missing or was replaced; registers not restored", path.c_str());
        return false;
    }
    FILE *backup = fdopen(fd, "r");
    if (!backup) {
        close(fd);
        return false;
    }

    char line[128];
    while (fgets(line, sizeof line, backup)) {
        int cpu = 0;
        uint32_t reg = 0;
        uint64_t value = 0;
        if (!parse_backup_line(line, run, &cpu, &reg, &value))
            break;
        if (!write_register(ops, cpu, reg, value))
            log_message(LOG_ERR, "Failed to restore MSR 0x%X on CPU %d to 0x%lX\n", reg, cpu,
                        static_cast<unsigned long>(value));
    }
    fclose(backup);
    return true;
}

void msr_reset_state()
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (state.held_fd >= 0)
        close(state.held_fd);
    state = msr_state{};
}
