// Model-specific register presets: backup, write and restore.
#pragma once

// Writes back the registers saved in the backup file this process created.
// Returns false when there is nothing to restore or the file cannot be read.
bool msr_restore_from_backup();
