// JSON configuration files: loading one (the `config` option), applying its
// members through the option handler in table order, and seeking the default
// file at start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <jansson.h>

#include "core/json_ref.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// A file may name another through its own "config" member; the chain of files
// being read is kept so that a cycle or a runaway chain is refused.
constexpr std::size_t max_config_depth = 8;
std::vector<std::pair<dev_t, ino_t>> config_chain;

// Room for "%f" of any double: 309 integer digits, sign, point, 6 decimals.
constexpr std::size_t real_text_size = 512;

constexpr std::size_t path_buffer_size = 4096;

// The default file keeps the name ("delvmine-conf.json" in "~/.delvmine")
// under which users' existing configurations are found.
const char default_config_name[] = "delvmine-conf.json";

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

void apply_config_object(json_t *object)
{
    for (int i = 0; i < LONG_OPTION_COUNT; i++) {
        const struct option &entry = long_option_table[i];
        json_t *member = json_object_get(object, entry.name);
        if (!member)
            continue;

        if (!entry.has_arg) {
            if (json_is_true(member)) {
                char empty[1] = "";
                handle_option(entry.val, empty);
            }
            continue;
        }

        if (json_is_string(member)) {
            char *copy = strdup(json_string_value(member));
            if (!copy)
                return;
            handle_option(entry.val, copy);
            free(copy);
        } else if (json_is_integer(member)) {
            char text[16];
            snprintf(text, sizeof text, "%d", int(uint32_t(json_integer_value(member))));
            handle_option(entry.val, text);
        } else if (json_is_real(member)) {
            char text[real_text_size];
            snprintf(text, sizeof text, "%f", json_real_value(member));
            handle_option(entry.val, text);
        } else {
            log_message(LOG_ERR, "JSON option %s invalid", entry.name);
        }
    }
}

void load_config_file(const char *path)
{
    if (strstr(path, "://")) {
        fprintf(stderr, "%s\n", "remote configuration is not available yet");
        return;
    }

    struct stat st;
    if (stat(path, &st) == 0) {
        for (auto &link : config_chain) {
            if (link.first == st.st_dev && link.second == st.st_ino) {
                log_message(LOG_ERR, "config %s is already being read, skipped", path);
                return;
            }
        }
    }
    if (config_chain.size() >= max_config_depth) {
        log_message(LOG_ERR, "config %s nested more than %zu files deep, skipped", path, max_config_depth);
        return;
    }

    json_error_t error{};
    json_ref document(json_load_file(path, 0, &error));
    if (!document.value) {
        if (error.line < 1)
            fprintf(stderr, "%s\n", error.text);
        else
            fprintf(stderr, "%s:%d: %s\n", path, error.line, error.text);
        return;
    }
    if (!json_is_object(document.value)) {
        fprintf(stderr, "%s: the configuration is not a JSON object\n", path);
        return;
    }

    // Opened successfully, so the file exists and stat can name it.
    bool tracked = stat(path, &st) == 0;
    if (tracked)
        config_chain.emplace_back(st.st_dev, st.st_ino);
    apply_config_object(document.value);
    if (tracked)
        config_chain.pop_back();
}

void load_default_config(const char *argv0)
{
    std::string candidate;
    bool found = false;

    if (const char *home = getenv("HOME")) {
        candidate = std::string(home) + "/.delvmine/" + default_config_name;
        found = candidate.size() < path_buffer_size && file_exists(candidate);
    }

    if (!found) {
        std::string program = argv0 ? argv0 : "";
        std::size_t last = program.find_last_of("/\\");
        std::string directory = last == std::string::npos ? "" : program.substr(0, last);
        const char *separator = last == std::string::npos ? "" : directory.find('\\') != std::string::npos ? "\\" : "/";
        candidate = directory + separator + default_config_name;
        found = candidate.size() < path_buffer_size && file_exists(candidate);
    }

    if (!found)
        return;
    if (opt_debug)
        log_message(LOG_DEBUG, "Using config %s", candidate.c_str());
    handle_option(option_key::config, candidate.data());
}
