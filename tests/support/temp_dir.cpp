// Temporary directories for tests, made with mkdtemp under $TMPDIR or /tmp.
#include "support/temp_dir.h"

#include <cstdlib>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

// mkdtemp replaces the six X's in place with a unique suffix, so the pattern is copied into a
// writable, zero-terminated buffer. An empty TMPDIR counts as unset.
temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/brindle-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    path = buffer.data();
    // Readable by the unprivileged user that runs the program under test.
    chmod(path.c_str(), 0755);
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // Failures are ignored: the error_code overload reports them instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(path, ignored);
}

std::string temp_dir::write(const std::string &relative, const std::string &content) const
{
    std::filesystem::path full = std::filesystem::path(path) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream file(full, std::ios::binary);
    file << content;
    file.close();
    // The stream state after close covers both the write and the close, so a failure at either
    // step gives "".
    return file ? full.string() : std::string();
}

std::string temp_dir::file(const std::string &name) const { return path + "/" + name; }

std::string temp_dir::copy(const std::string &source, const std::string &name) const
{
    std::string target = file(name);
    std::error_code error;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
    // The copy gets mode 0755 whatever the source's mode was; a failed copy or a failed chmod
    // gives "".
    if (error || chmod(target.c_str(), 0755) != 0)
        return {};
    return target;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves the stream failed, so the iterator range is empty and ""
    // is returned.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
