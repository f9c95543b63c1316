// Case-insensitive search and comparison.
#include <cctype>

#include "core/host.h"

const char *find_nocase(const char *text, const char *pattern)
{
    if (!text || !pattern)
        return nullptr;
    // An empty pattern matches at the start of text.
    if (*pattern == '\0')
        return text;
    for (const char *start = text; *start; start++) {
        const char *t = start, *p = pattern;
        while (*t && *p && tolower((unsigned char)*t) == tolower((unsigned char)*p)) {
            t++;
            p++;
        }
        if (*p == '\0')
            return start;
        // The text ran out in mid-match, so no later start can hold the whole pattern and the
        // search stops early.
        if (*t == '\0')
            return nullptr;
    }
    return nullptr;
}

bool same_nocase(std::string_view a, std::string_view b)
{
    // Folds only ASCII letters, whatever the locale; sizes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}
