// A private directory made with mkdtemp for one test, removed with its content.
#pragma once

#include <string>

struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    std::string path;                                   // empty when it could not be made
    std::string file(const std::string &name) const;    // path + "/" + name
    bool write(const std::string &name, const std::string &content) const;
};
