// Reads a text file of the host line by line, whole lines of any length, for
// the /proc parsers (a fixed-size read would cut cpuinfo's long "flags" lines
// and take their pieces for lines of their own).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

struct line_reader {
    FILE *file = nullptr;
    char *buffer = nullptr;
    std::size_t capacity = 0;

    explicit line_reader(const char *path) : file(fopen(path, "re")) {}
    ~line_reader()
    {
        free(buffer);
        if (file)
            fclose(file);
    }
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;

    bool is_open() const { return file != nullptr; }

    // The next line without its line end; false at the end of the file.
    bool next(std::string_view &line)
    {
        ssize_t n = getline(&buffer, &capacity, file);
        if (n < 0)
            return false;
        line = std::string_view(buffer, std::size_t(n));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        return true;
    }
};

// The decimal number after the first ':' of a line (blanks allowed before
// it), or -1 when there is no colon or no number.
inline long number_after_colon(std::string_view line)
{
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return -1;
    std::size_t i = colon + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    long value = 0;
    std::size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        if (value > (__LONG_MAX__ - 9) / 10)
            return -1;
        value = value * 10 + (line[i] - '0');
        i++;
        digits++;
    }
    return digits ? value : -1;
}
