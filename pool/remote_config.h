// Downloading a JSON configuration file named by URL (the `config` option).
#pragma once

#include <jansson.h>

// GETs `url` (http or https only) and parses the answer into a new JSON
// value, or returns nullptr after logging why; a parse error is left in
// `error` for the caller to report. Only a 2xx answer is read.
json_t *fetch_remote_config(const char *url, json_error_t *error);

// Time allowed for the connection and for the whole download. Tests shorten
// them; the program never does.
struct remote_config_settings {
    int connect_timeout_s = 15;
    int total_timeout_s = 60;
};
remote_config_settings remote_config_get_settings();
void remote_config_set_settings(const remote_config_settings &settings);
