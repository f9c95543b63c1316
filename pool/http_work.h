// HTTP work: block templates (getblocktemplate) and getwork answers turned
// into a mining_work, the mining-information query, and the miners' side of
// getwork mode (asking the work I/O thread for fresh work).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <jansson.h>
#include <optional>
#include <vector>

struct mining_work;
struct thread_slot;

// Set once the pool is known not to serve getmininginfo; never cleared.
extern std::atomic<bool> mininginfo_disabled;
extern std::atomic<int64_t> network_blocks;     // block count from getmininginfo
extern std::atomic<double> network_hashrate;    // H/s from getmininginfo; 0 when unknown
extern std::atomic<int> mininginfo_last_height; // last block height announced; only grows

// Fetches work from opt_url: a block template, or getwork once the pool has
// shown it serves no usable template (opt_no_gbt then stays set). True when
// `work` was filled, or when the pool moved the miner to Stratum meanwhile.
bool fetch_http_work(CURL *curl, mining_work &work);

// Reads the network difficulty, hash rate and block count; a new height
// raises the miners' restart flags and is announced once. May set the
// work's height.
void query_mining_info(CURL *curl, mining_work &work);

// The decoders of fetch_http_work, on the answer's "result" object.
bool gbt_work_decode(const json_t *result, mining_work &work);
bool getwork_decode(const json_t *result, mining_work &work);

// The block-height push that starts a built coinbase's scriptSig: a length
// byte n, then the height in n bytes, least significant first.
std::vector<uint8_t> coinbase_height_push(uint32_t height);

// The root of the merkle tree over `hashes` (double SHA-256 of each pair,
// the last one paired with itself on odd levels). At least one hash.
std::array<uint8_t, 32> merkle_root_of(std::vector<std::array<uint8_t, 32>> hashes);

// The miner side of getwork mode: asks the work I/O thread for work and,
// unless the pool has moved to Stratum meanwhile, makes it current_work.
// Only one miner asks at a time; the others go on with what they have.
// False when no work could be had (the miner then ends). When this miner
// renewed current_work, `nonce_word` (if given) receives its nonce word.
bool http_work_renew(thread_slot *slot, std::optional<uint32_t> *nonce_word = nullptr);

// Back to the start-of-process state (tests).
void http_work_reset();
