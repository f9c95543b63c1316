// Fields of /proc/meminfo.
#include <cerrno>
#include <cstring>
#include <string>

#include "core/host.h"
#include "core/host_root.h"
#include "core/line_reader.h"

int64_t read_meminfo_kb(const char *field)
{
    if (!field || !*field)
        return -1;
    line_reader meminfo(host_path("/proc/meminfo").c_str());
    if (!meminfo.is_open())
        return -1;
    const std::size_t name_len = strlen(field);
    std::string_view line;
    while (meminfo.next(line)) {
        // The whole name up to the colon: "HugePages_Total" must not be taken
        // for a field named "HugePages".
        if (!line.starts_with(field) || line.size() <= name_len || line[name_len] != ':')
            continue;
        std::string value(line.substr(name_len + 1));
        const char *start = value.c_str();
        char *end = nullptr;
        errno = 0;
        long long number = strtoll(start, &end, 10);
        if (end == start || errno == ERANGE)
            return -1;
        return int64_t(number);
    }
    return -1;
}
