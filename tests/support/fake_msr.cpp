// The in-memory register file and the seam functions that use it.
#include "support/fake_msr.h"

#include <cerrno>
#include <mutex>

namespace {

// One fake descriptor; its index in handles plus FD_BASE is the number handed out.
struct handle {
    int cpu;
    bool for_write;
    bool open;
};

std::mutex lock; // the restore may run on another thread than the test
fake_msr_file *file = nullptr;
std::vector<handle> handles;
constexpr int FD_BASE = 1000; // never a real descriptor of the test

// Maps a number back to its handle, giving null for unknown or closed descriptors.
handle *find(int fd)
{
    std::size_t i = std::size_t(fd - FD_BASE);
    if (fd < FD_BASE || i >= handles.size() || !handles[i].open)
        return nullptr;
    return &handles[i];
}

int fake_open(int cpu, bool for_write)
{
    std::lock_guard<std::mutex> hold(lock);
    // Every call is counted, failures included.
    file->opens++;
    if (cpu < 0 || cpu >= file->cpus) {
        errno = ENOENT;
        return -1;
    }
    if (file->open_fails.count(cpu)) {
        errno = EACCES;
        return -1;
    }
    // Handles are never reused, so the n-th successful open returns 1000 + n - 1.
    handles.push_back({cpu, for_write, true});
    return FD_BASE + int(handles.size()) - 1;
}

bool fake_read(int fd, uint32_t reg, uint64_t *value)
{
    std::lock_guard<std::mutex> hold(lock);
    handle *h = find(fd);
    // A handle opened for writing cannot read, and the reverse holds in fake_write.
    if (!h || h->for_write) {
        errno = EBADF;
        return false;
    }
    fake_msr_file::key k{h->cpu, reg};
    // Erasing from read_fails_once returns 1 only the first time, so that read fails once and
    // later ones succeed; a register missing from regs fails with EIO instead of reading 0.
    if (file->read_fails_once.erase(k) || file->read_fails.count(k) || !file->regs.count(k)) {
        errno = EIO;
        return false;
    }
    *value = file->regs[k];
    return true;
}

bool fake_write(int fd, uint32_t reg, uint64_t value)
{
    std::lock_guard<std::mutex> hold(lock);
    handle *h = find(fd);
    if (!h || !h->for_write) {
        errno = EBADF;
        return false;
    }
    fake_msr_file::key k{h->cpu, reg};
    // Writes reach only registers that already exist, and no new key is created.
    if (file->write_fails.count(k) || !file->regs.count(k)) {
        errno = EIO;
        return false;
    }
    file->regs[k] = value;
    file->writes.push_back({h->cpu, reg, value});
    return true;
}

void fake_close(int fd)
{
    std::lock_guard<std::mutex> hold(lock);
    if (handle *h = find(fd))
        h->open = false;
}

const msr_ops fake_ops = {fake_open, fake_read, fake_write, fake_close};

} // namespace

// Registers that are missing read as 0.
uint64_t fake_msr_file::at(int cpu, uint32_t reg) const
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = regs.find({cpu, reg});
    return it == regs.end() ? 0 : it->second;
}

int fake_msr_file::still_open() const
{
    std::lock_guard<std::mutex> hold(lock);
    int n = 0;
    for (const handle &h : handles)
        n += h.open;
    return n;
}

void fake_msr_file::fill(const std::vector<uint32_t> &registers, uint64_t value)
{
    // Overwrites existing values: with cpus 2 and {0x10}, it sets (0,0x10) and (1,0x10).
    for (int cpu = 0; cpu < cpus; cpu++)
        for (uint32_t reg : registers)
            regs[{cpu, reg}] = value;
}

fake_msr_ops::fake_msr_ops(fake_msr_file &f)
{
    std::lock_guard<std::mutex> hold(lock);
    file = &f;
    // Clearing handles makes numbering start again at 1000 for each installation.
    handles.clear();
    msr_set_ops(&fake_ops);
}

fake_msr_ops::~fake_msr_ops()
{
    // The real seam is restored first, then file and handles are cleared under the lock.
    msr_set_ops(nullptr);
    std::lock_guard<std::mutex> hold(lock);
    file = nullptr;
    handles.clear();
}
