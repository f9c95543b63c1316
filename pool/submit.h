// Sending a found share to the pool in the form the pool speaks, and the
// texts those forms are made of.
#pragma once

#include <curl/curl.h>
#include <string>
#include <string_view>

struct mining_work;

// One attempt to hand in the share in `work`. True when the share is done
// with: sent, answered, or dropped as stale (with a line saying so); false
// when the attempt failed and is to be retried. `curl` is the work I/O
// thread's HTTP handle, used only when the pool is reached over HTTP.
bool submit_upstream_work(CURL *curl, const mining_work &work);

// The submit lines of the three Stratum dialects, without the newline.
std::string hoohash_submit_line(const mining_work &work);
std::string xelis_submit_line(const mining_work &work, const char *worker);
std::string classic_submit_line(const mining_work &work, const char *user);

// `text` made safe inside a JSON string.
std::string submit_json_text(std::string_view text);
