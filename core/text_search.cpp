// Case-insensitive substring search.
#include <cctype>

#include "core/host.h"

const char *find_nocase(const char *text, const char *pattern)
{
    if (!text || !pattern)
        return nullptr;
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
        if (*t == '\0')
            return nullptr;
    }
    return nullptr;
}
