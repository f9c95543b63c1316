// brindle-hostgpu's stand-in set-up, read from the environment before main:
//   BRINDLE_HOSTGPU_DEVICES  devices separated by ';', each
//                            "name,major.minor,MiB[,multiprocessors[,property error]]";
//                            set but empty: no device; unset: one default device
//   BRINDLE_HOSTGPU_COUNT_ERROR  the code cudaGetDeviceCount fails with
//   BRINDLE_HOSTGPU_FAIL     failures "call:nth:code" separated by ';'
//   BRINDLE_HOSTGPU_HARD     every item is left to the CPU by the hybrid kernel
//   BRINDLE_HOSTGPU_RESETS   a file that gets one line per cudaDeviceReset,
//                            "reset with N live" (allocations, streams and
//                            events not yet freed), for a test that cannot
//                            read the program's output
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "xelis/cuda/hostgpu.h"

namespace {

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

__attribute__((constructor)) void hostgpu_from_environment()
{
    if (const char *devices = getenv("BRINDLE_HOSTGPU_DEVICES")) {
        std::vector<hostgpu_device> list;
        for (const std::string &entry : split(devices, ';')) {
            std::vector<std::string> f = split(entry, ',');
            hostgpu_device d;
            if (f.size() > 0)
                d.name = f[0];
            if (f.size() > 1 && sscanf(f[1].c_str(), "%d.%d", &d.major, &d.minor) != 2) {
                fprintf(stderr, "BRINDLE_HOSTGPU_DEVICES: bad capability \"%s\"\n", f[1].c_str());
                exit(64);
            }
            if (f.size() > 2)
                d.total_mem = std::size_t(strtoull(f[2].c_str(), nullptr, 10)) << 20;
            if (f.size() > 3)
                d.multiprocessors = atoi(f[3].c_str());
            if (f.size() > 4)
                d.properties_error = atoi(f[4].c_str());
            list.push_back(d);
        }
        hostgpu_reset(list);
    }
    if (const char *code = getenv("BRINDLE_HOSTGPU_COUNT_ERROR"))
        hostgpu_set_device_count_error(atoi(code));
    if (const char *fail = getenv("BRINDLE_HOSTGPU_FAIL"))
        for (const std::string &entry : split(fail, ';')) {
            std::vector<std::string> f = split(entry, ':');
            if (f.size() != 3) {
                fprintf(stderr, "BRINDLE_HOSTGPU_FAIL: expected call:nth:code, got \"%s\"\n", entry.c_str());
                exit(64);
            }
            hostgpu_fail_call(f[0], atoi(f[1].c_str()), atoi(f[2].c_str()));
        }
    if (getenv("BRINDLE_HOSTGPU_HARD"))
        hostgpu_set_hard_items([](uint64_t) { return true; });
    if (const char *resets = getenv("BRINDLE_HOSTGPU_RESETS")) {
        std::string path = resets;
        hostgpu_set_reset_hook([path](std::size_t live) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            std::string line = "reset with " + std::to_string(live) + " live\n";
            ssize_t n = write(fd, line.data(), line.size());
            (void)n;
            close(fd);
        });
    }
}

} // namespace
