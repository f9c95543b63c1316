// A private temporary directory (mkdtemp) removed with its contents at the end
// of the scope, and small file helpers for tests.
#pragma once

#include <string>

struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    // path + "/" + name
    std::string file(const std::string &name) const;
    // Writes `content` to `relative` (parent directories are made); returns the
    // full path, or "" when the file could not be written.
    std::string write(const std::string &relative, const std::string &content) const;
    // Copies the file at `source` to `name` here, readable and runnable by
    // every user: for a child that opens a program by name as user 65534 (an
    // emulator, say), which the checkout's own folders may keep out. Returns
    // the copy's path, or "" when it could not be made.
    std::string copy(const std::string &source, const std::string &name) const;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string file_text(const std::string &path);
