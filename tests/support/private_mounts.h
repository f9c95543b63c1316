// A mount namespace of the test process's own, for runs of the real program
// over stand-ins of host files: every mount in it is private, so a bind
// never reaches the host's namespace; the binds are undone (newest first)
// when the object ends.
#pragma once

#include <string>
#include <vector>

struct private_mounts {
    std::string error; // why the namespace or the last bind failed ("" when fine)
    std::vector<std::string> targets;

    private_mounts();
    ~private_mounts();
    private_mounts(const private_mounts &) = delete;
    private_mounts &operator=(const private_mounts &) = delete;

    // Binds `source` over `target`; false (error set) when that fails.
    bool bind(const std::string &source, const std::string &target);
};
