// Model-specific register presets: the vendor tables, the backup file, the
// writes at start-up and the restore at the orderly exit.
//
// Every register access goes through `msr_ops` (open, read and write one
// register of one CPU), which tests replace with an in-memory register file.
// Every path goes through host_path() (core/host_root.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One register change: only the bits set in `mask` take the bits of `value`.
struct msr_setting {
    uint32_t reg;
    uint64_t value;
    uint64_t mask;
};

struct msr_preset {
    const char *name; // logged as it is, its own line end included
    std::span<const msr_setting> settings;
};

enum msr_preset_id { MSR_PRESET_INTEL = 0, MSR_PRESET_ZEN12 = 1, MSR_PRESET_ZEN3 = 2, MSR_PRESET_ZEN45 = 3 };

// The four presets, indexed by msr_preset_id; settings in the order written.
extern const std::array<msr_preset, 4> msr_presets;

// Where the registers are saved before they are changed.
constexpr const char *MSR_BACKUP_PATH = "/tmp/msr_backup.txt";

// (old with the mask's bits cleared) | (value & mask).
constexpr uint64_t msr_merge(uint64_t old, const msr_setting &s) { return (old & ~s.mask) | (s.value & s.mask); }

// --- seam -------------------------------------------------------------------

struct msr_ops {
    // Opens CPU `cpu`'s register device for reading or for writing: a
    // descriptor, or -1 with errno set.
    int (*open)(int cpu, bool for_write);
    // 8 bytes of register `reg`; false with errno set.
    bool (*read)(int fd, uint32_t reg, uint64_t *value);
    bool (*write)(int fd, uint32_t reg, uint64_t value);
    void (*close)(int fd);
};

// The msr driver's /dev/cpu/N/msr, register number = file offset.
extern const msr_ops real_msr_ops;

// Replaces the seam (tests only); nullptr restores real_msr_ops.
void msr_set_ops(const msr_ops *ops);

// host_path("/dev/cpu/N/msr"), as opened and logged.
std::string msr_device_path(int cpu);

// --- probing ----------------------------------------------------------------

// The preset for the processor that /proc/cpuinfo describes: Intel, or AMD
// by family (26 Zen4/5, 25 Zen3, any other Zen1/2); -1 for neither vendor or
// an unreadable file.
int msr_choose_preset();

// The CPUs to handle: the directories of /dev/cpu named by a decimal number,
// in ascending order (numbering may have gaps); CPU 0 alone when there are
// none or the directory cannot be read.
std::vector<int> msr_cpu_numbers();

// --- start-up and exit ------------------------------------------------------

// The start-up step for use-msr: picks the preset, saves every register it
// will change into the backup file and writes the preset on every CPU. A
// register is changed only when its old value is safely in the backup file.
// Failures are logged; none stops the start-up.
void msr_apply_presets();

// Writes back the registers saved in the backup file this process created,
// read through the descriptor kept open since it was written (whatever now
// stands under its name). Lines stop at the first one that is not a saved
// register of this run. True when every saved register was read back;
// false when there was nothing to restore, or when the file had been cut
// short or changed, which is logged with the number of registers not
// restored. Callers from several threads take turns; a later call finds
// nothing left to restore. What it has to say goes into `said` when given
// (to be logged once every host setting is back), else it is logged as the
// exit logs, after the last register.
struct deferred_line;
bool msr_restore_from_backup(std::vector<deferred_line> *said = nullptr);

// Forgets what msr_apply_presets() recorded (tests only).
void msr_reset_state();
