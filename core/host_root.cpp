// The one process-wide host-path prefix.
#include "core/host_root.h"

#include <mutex>

namespace {

// Guarded so that a test changing the prefix never races a reader building a
// path on another thread; the program itself never changes it.
std::mutex root_lock;
std::string root;

} // namespace

void set_host_root(const char *prefix)
{
    std::string value = prefix ? prefix : "";
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    std::lock_guard<std::mutex> hold(root_lock);
    root = std::move(value);
}

std::string host_root()
{
    std::lock_guard<std::mutex> hold(root_lock);
    return root;
}

std::string host_path(const char *abs_path)
{
    std::string path = host_root();
    if (abs_path)
        path += abs_path;
    return path;
}
