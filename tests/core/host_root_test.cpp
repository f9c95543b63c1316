// The host-path prefix: empty for the real host, set only by tests.
#include <gtest/gtest.h>

#include "core/host_root.h"

TEST(HostRoot, EmptyByDefaultAndPathsUnchanged)
{
    EXPECT_EQ(host_root(), "");
    EXPECT_EQ(host_path("/proc/meminfo"), "/proc/meminfo");
}

TEST(HostRoot, PrefixIsPutInFrontAndTrailingSlashesDropped)
{
    struct { const char *prefix; const char *root; const char *path; } cases[] = {
        {"/tmp/fake", "/tmp/fake", "/tmp/fake/proc/cpuinfo"},
        {"/tmp/fake/", "/tmp/fake", "/tmp/fake/proc/cpuinfo"},
        {"/tmp/fake//", "/tmp/fake", "/tmp/fake/proc/cpuinfo"},
        {"/", "", "/proc/cpuinfo"},
        {"", "", "/proc/cpuinfo"},
        {nullptr, "", "/proc/cpuinfo"},
    };
    for (auto &c : cases) {
        set_host_root(c.prefix);
        EXPECT_EQ(host_root(), c.root) << (c.prefix ? c.prefix : "(null)");
        EXPECT_EQ(host_path("/proc/cpuinfo"), c.path);
    }
    set_host_root(nullptr);
    EXPECT_EQ(host_path("/sys/devices"), "/sys/devices");
}
