// Case-insensitive substring search.
#include <gtest/gtest.h>

#include "core/host.h"

TEST(FindNocase, Cases)
{
    const char *meminfo_line = "Node 0 MemTotal:       16314064 kB";
    EXPECT_EQ(find_nocase(meminfo_line, "KB"), meminfo_line + strlen(meminfo_line) - 2);
    // The match starts after the seven bytes of "Node 0 ", even though the pattern's case differs
    // from "MemTotal".
    EXPECT_EQ(find_nocase(meminfo_line, "memtotal"), meminfo_line + 7);

    const char *text = "abcABCabc";
    // Offset -1 means no match. For example, "CAB" is found at 2 because 'c', 'A' and 'B' fold
    // together, while "abcabcabca" is ten bytes, longer than the nine-byte text.
    struct { const char *pattern; long offset; } cases[] = {
        {"", 0}, {"a", 0}, {"CAB", 2}, {"cabc", 2}, {"c", 2}, {"ABCABCABC", 0}, {"abcabcabca", -1}, {"x", -1}, {"bca", 1},
    };
    for (auto &c : cases) {
        const char *found = find_nocase(text, c.pattern);
        if (c.offset < 0)
            EXPECT_EQ(found, nullptr) << c.pattern;
        else
            EXPECT_EQ(found, text + c.offset) << c.pattern;
    }
}

TEST(FindNocase, EmptyTextAndNullArguments)
{
    const char *empty = "";
    EXPECT_EQ(find_nocase(empty, "kB"), nullptr);
    EXPECT_EQ(find_nocase(empty, ""), empty); // an empty pattern returns the text
    EXPECT_EQ(find_nocase(nullptr, "a"), nullptr);
    EXPECT_EQ(find_nocase("a", nullptr), nullptr);
}

TEST(FindNocase, BytesAboveAsciiCompareAsThemselves)
{
    const char text[] = "x\xC3\xA9y";
    EXPECT_EQ(find_nocase(text, "\xC3\xA9Y"), text + 1);
    // The second byte differs from the text's and is not case-folded, so no match.
    EXPECT_EQ(find_nocase(text, "\xC3\x89"), nullptr);
}
