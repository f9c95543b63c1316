// Owns one jansson reference and drops it at the end of the scope: every JSON
// value the program parses or builds is released through one of these.
#pragma once

#include <jansson.h>

struct json_ref {
    json_t *value;
    explicit json_ref(json_t *v) : value(v) {}
    ~json_ref() { json_decref(value); }
    json_ref(const json_ref &) = delete;
    json_ref &operator=(const json_ref &) = delete;
};
