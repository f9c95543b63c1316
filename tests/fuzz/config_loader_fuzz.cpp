// libFuzzer entry for the configuration loader: any bytes as a configuration
// file, parsed as the loader parses it and applied member by member through
// the option handlers. Built and run by scripts/fuzz.
//
// An option value the handlers refuse ends the process, as it must at
// start-up. Here the program is linked with exit() wrapped: during one input
// it jumps back to the entry instead, so that refusals are fuzzed as well.
// What such a jump leaves behind (copies of texts) is not freed, which is why
// this target runs without leak detection.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <jansson.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "core/log.h"
#include "core/options.h"

namespace {

void drop_line(const char *, std::size_t) {}
void drop_syslog(int, const char *) {}
const log_sink quiet_sink = {drop_line, drop_syslog};

sigjmp_buf back_to_entry;
bool in_input = false;

// Where documents that are no configuration are written, so that the file
// loader's own reports run too: an anonymous in-memory file, named through
// /proc/self/fd, which leaves nothing on disk.
int scratch_fd = -1;

std::string scratch_file()
{
    scratch_fd = memfd_create("config", MFD_CLOEXEC);
    return scratch_fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(scratch_fd);
}

} // namespace

extern "C" void __real_exit(int status);

extern "C" void __wrap_exit(int status)
{
    if (in_input)
        siglongjmp(back_to_entry, 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static const std::string file = [] {
        log_set_sink(&quiet_sink);
        num_processors = 4;
        return scratch_file();
    }();

    json_error_t error;
    json_t *document = json_loadb(reinterpret_cast<const char *>(data), size, 0, &error);
    if (!document || !json_is_object(document)) {
        // The loader's reports of a file that is no configuration: they never
        // apply anything, so nothing can end the process here.
        json_decref(document);
        if (!file.empty() && ftruncate(scratch_fd, 0) == 0 &&
            pwrite(scratch_fd, data, size, 0) == ssize_t(size))
            load_config_file(file.c_str());
        return 0;
    }
    // A nested file would be read from disk, which the fuzzer does not drive.
    json_object_del(document, "config");

    if (sigsetjmp(back_to_entry, 1) == 0) {
        in_input = true;
        apply_config_object(document, "fuzz input");
    }
    in_input = false;
    json_decref(document);
    return 0;
}
