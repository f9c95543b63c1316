// Model-specific register presets. Writing presets is not built yet, so this
// process never changes a register and there is never anything to restore.
#include "core/msr.h"

bool msr_restore_from_backup() { return false; }
