// A mount namespace of the test process's own, every mount in it private, so
// that a file bound over a host path (/etc/hosts, say) is seen only by this
// process and the programs it starts, never by the host. The binds are undone,
// newest first, when the object ends.
#pragma once

#include <string>
#include <vector>

struct private_mounts {
    std::string error; // why the namespace or a bind could not be made

    private_mounts();
    ~private_mounts();
    private_mounts(const private_mounts &) = delete;
    private_mounts &operator=(const private_mounts &) = delete;

    bool ready() const { return error.empty(); }
    // Binds `source` over `target`; false (and `error` set) on failure.
    bool bind(const std::string &source, const std::string &target);
    // Mounts a new file system of `type` ("tmpfs", "overlay") over `target`
    // with the mount `options`; false (and `error` set) on failure.
    bool mount_fs(const std::string &type, const std::string &target, const std::string &options);

private:
    std::vector<std::string> targets;
};
