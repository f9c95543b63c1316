// JSON configuration files: loading one (the `config` option), applying its
// members through the option handler in table order, and seeking the default
// file at start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <jansson.h>

#include "core/host_root.h"
#include "core/json_ref.h"
#include "core/log.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "pool/remote_config.h"

namespace {

// A file may name another through its own "config" member; the chain of files
// being read is kept so that a cycle or a runaway chain is refused.
constexpr std::size_t max_config_depth = 8;
std::vector<std::pair<dev_t, ino_t>> config_chain;

// Room for "%.17g" of any double.
constexpr std::size_t real_text_size = 32;

constexpr std::size_t path_buffer_size = 4096;

// The default file keeps the name ("delvmine-conf.json" in "~/.delvmine")
// under which users' existing configurations are found.
const char default_config_name[] = "delvmine-conf.json";

// URLs being read, for the same two checks.
std::vector<std::string> remote_chain;

// Names, values and parser messages may hold what a file or a server sent:
// every message shows them escaped.
std::string shown(const char *text) { return log_escape(text); }

// The loader's message for a document that could not be read: with the
// line when the parser gives one.
void report_load_error(const char *name, const json_error_t &error)
{
    if (error.line < 1)
        fprintf(stderr, "%s\n", shown(error.text).c_str());
    else
        fprintf(stderr, "%s:%d: %s\n", shown(name).c_str(), error.line, shown(error.text).c_str());
}

void report_not_an_object(const char *name)
{
    fprintf(stderr, "%s: the configuration is not a JSON object\n", shown(name).c_str());
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool config_nesting_allowed(const char *name)
{
    if (config_chain.size() + remote_chain.size() < max_config_depth)
        return true;
    log_message(LOG_ERR, "config %s nested more than %zu files deep, skipped", shown(name).c_str(), max_config_depth);
    return false;
}

std::optional<std::string> load_remote_config(const char *url)
{
    // Every message names the URL without its password.
    const std::string name = url_without_password(url);
    for (const std::string &link : remote_chain) {
        if (link == url) {
            log_message(LOG_ERR, "config %s is already being read, skipped", shown(name.c_str()).c_str());
            return std::nullopt;
        }
    }
    if (!config_nesting_allowed(name.c_str()))
        return std::nullopt;
    json_error_t error{};
    error.line = -1;
    json_ref document(fetch_remote_config(url, &error));
    if (!document.value) {
        // Transfer failures are logged by the fetch; parse errors are told here.
        if (error.text[0])
            report_load_error(name.c_str(), error);
        return std::nullopt;
    }
    if (!json_is_object(document.value)) {
        report_not_an_object(name.c_str());
        return std::nullopt;
    }
    remote_chain.emplace_back(url);
    std::optional<std::string> refused = apply_config_object(document.value, name.c_str());
    remote_chain.pop_back();
    return refused;
}

} // namespace

std::optional<std::string> apply_config_object(json_t *object, const char *source)
{
    for (int i = 0; i < LONG_OPTION_COUNT; i++) {
        const struct option &entry = long_option_table[i];
        json_t *member = json_object_get(object, entry.name);
        if (!member)
            continue;

        // Each member goes through the option handler as its text would from
        // the command line, so that the same values are refused; a member of
        // another type is refused too, never read as something else.
        std::optional<std::string> refused;
        if (!entry.has_arg) {
            char empty[1] = "";
            if (json_is_true(member))
                refused = apply_option(entry.val, empty);
            else if (!json_is_false(member))
                refused = std::string();
        } else if (json_is_string(member)) {
            char *copy = strdup(json_string_value(member));
            if (!copy)
                return std::nullopt;
            refused = apply_option(entry.val, copy);
            free(copy);
        } else if (json_is_integer(member)) {
            char text[32];
            snprintf(text, sizeof text, "%" JSON_INTEGER_FORMAT, json_integer_value(member));
            refused = apply_option(entry.val, text);
        } else if (json_is_real(member)) {
            // Exact: read back, the text gives the same double.
            char text[real_text_size];
            snprintf(text, sizeof text, "%.17g", json_real_value(member));
            refused = apply_option(entry.val, text);
        } else {
            refused = std::string();
        }
        if (refused)
            return shown(source) + ": JSON option " + entry.name + " invalid\n" + *refused;
    }
    return std::nullopt;
}

std::optional<std::string> load_config_file(const char *path)
{
    if (strstr(path, "://")) {
        return load_remote_config(path);
    }

    struct stat st;
    if (stat(path, &st) == 0) {
        for (auto &link : config_chain) {
            if (link.first == st.st_dev && link.second == st.st_ino) {
                log_message(LOG_ERR, "config %s is already being read, skipped", shown(path).c_str());
                return std::nullopt;
            }
        }
    }
    if (!config_nesting_allowed(path))
        return std::nullopt;

    json_error_t error{};
    json_ref document(json_load_file(path, 0, &error));
    if (!document.value) {
        report_load_error(path, error);
        return std::nullopt;
    }
    if (!json_is_object(document.value)) {
        report_not_an_object(path);
        return std::nullopt;
    }

    // Opened successfully, so the file exists and stat can name it.
    bool tracked = stat(path, &st) == 0;
    if (tracked)
        config_chain.emplace_back(st.st_dev, st.st_ino);
    std::optional<std::string> refused = apply_config_object(document.value, path);
    if (tracked)
        config_chain.pop_back();
    return refused;
}

std::optional<std::string> config_beside_program(const char *argv0)
{
    // An invocation name with a folder names where the program was started
    // from, a link's folder included: the file beside it is the one its user
    // put there.
    std::string program = argv0 ? argv0 : "";
    if (program.find('/') != std::string::npos) {
        std::size_t last = program.find_last_of("/\\");
        std::string directory = program.substr(0, last);
        const char *separator = directory.find('\\') != std::string::npos ? "\\" : "/";
        return directory + separator + default_config_name;
    }

    // A bare name was found through PATH: the running executable names the
    // folder. When it cannot, there is no candidate; the current folder is
    // never one.
    std::string exe_link = host_path("/proc/self/exe");
    char target[path_buffer_size];
    ssize_t length = readlink(exe_link.c_str(), target, sizeof target);
    if (length <= 0 || std::size_t(length) >= sizeof target || target[0] != '/')
        return std::nullopt;
    std::string executable(target, std::size_t(length));
    return executable.substr(0, executable.rfind('/') + 1) + default_config_name;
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
        if (std::optional<std::string> beside = config_beside_program(argv0)) {
            candidate = *beside;
            found = candidate.size() < path_buffer_size && file_exists(candidate);
        }
    }

    if (!found)
        return;
    if (opt_debug)
        log_message(LOG_DEBUG, "Using config %s", shown(candidate.c_str()).c_str());
    handle_option(option_key::config, candidate.data());
}
