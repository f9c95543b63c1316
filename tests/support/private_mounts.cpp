// A private mount namespace for binds over host files.
#include "support/private_mounts.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

// unshare gives the process its own copy of the mount table. The recursive MS_PRIVATE remount then
// keeps mounts made here from propagating to shared host mounts. A failure is only recorded in
// error, and bind and mount_fs refuse afterwards.
private_mounts::private_mounts()
{
    if (unshare(CLONE_NEWNS) != 0)
        error = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        error = std::string("making / private: ") + strerror(errno);
}

// MNT_DETACH unmounts even while files below are still open. Going newest first takes a mount made
// inside an earlier one off before its parent.
private_mounts::~private_mounts()
{
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

bool private_mounts::bind(const std::string &source, const std::string &target)
{
    if (!error.empty())
        return false;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error = "bind " + source + " over " + target + ": " + strerror(errno);
        return false;
    }
    targets.push_back(target);
    return true;
}

bool private_mounts::mount_fs(const std::string &type, const std::string &target, const std::string &options)
{
    if (!error.empty())
        return false;
    // The type string also serves as the source, which for tmpfs and overlay is only a label.
    if (mount(type.c_str(), target.c_str(), type.c_str(), 0, options.c_str()) != 0) {
        error = "mount " + type + " over " + target + ": " + strerror(errno);
        return false;
    }
    targets.push_back(target);
    return true;
}
