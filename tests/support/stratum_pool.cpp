// The HooHash Stratum pool fixture.
#include "support/stratum_pool.h"

#include <chrono>
#include <cstring>
#include <gmp.h>
#include <jansson.h>
#include <memory>
#include <thread>

#include "mining/hoohash/hoohash.h"

namespace {

using clock_type = std::chrono::steady_clock;

// splitmix64: a fixed sequence per seed, so runs are repeatable.
uint64_t next_random(uint64_t &state)
{
    // Each call advances state by a fixed step and mixes the result, so the same seed gives the
    // same job ids and words in each run.
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Needs exactly 2n digits of either case: "0a" gives 10, while "0g" or an odd length fails,
// possibly after some bytes of out were written.
bool decode_hex(const std::string &text, uint8_t *out, std::size_t n)
{
    if (text.size() != 2 * n)
        return false;
    for (std::size_t i = 0; i < n; i++) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

std::string format_double(double d)
{
    char text[64];
    // %.17g gives enough digits for the client to read back the same double, e.g. 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", d);
    return text;
}

std::string submit_answer(json_t *id, share_verdict verdict)
{
    // JSON_ENCODE_ANY lets a bare number or string id be encoded; a missing id is echoed as null.
    char *id_text = json_dumps(id ? id : json_null(), JSON_ENCODE_ANY);
    std::string out = std::string("{\"id\":") + (id_text ? id_text : "null");
    free(id_text);
    switch (verdict) {
    case share_verdict::accepted: return out + ",\"result\":true,\"error\":null}";
    case share_verdict::low_difficulty: return out + ",\"result\":false,\"error\":[23,\"Low difficulty share\",null]}";
    case share_verdict::bad_hash: return out + ",\"result\":false,\"error\":[20,\"Invalid proof of work\",null]}";
    case share_verdict::unknown_job: return out + ",\"result\":null,\"error\":[21,\"Job not found\",null]}";
    case share_verdict::duplicate: return out + ",\"result\":null,\"error\":[22,\"Duplicate share\",null]}";
    case share_verdict::malformed: break;
    }
    // A malformed submit breaks out of the switch to this answer.
    return out + ",\"result\":null,\"error\":[20,\"Malformed submit\",null]}";
}

// The predicate is checked before the deadline, so a state already true is found even with a
// time-out of 0; otherwise it is polled every 10 ms.
template <typename Pred> bool wait_until(int timeout_ms, Pred pred)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

bool stratum_pool::start(const stratum_pool_options &options)
{
    opts = options;
    difficulty = opts.difficulty;
    rng = opts.seed;
    line_server_options o;
    o.tls = opts.tls;
    o.cert_file = opts.cert_file;
    o.key_file = opts.key_file;
    o.tls_max_version = opts.tls_max_version;
    o.ipv6 = opts.ipv6;
    o.max_clients = opts.max_clients;
    o.port = opts.port;
    // The handler is set before the server starts, so lines from the first client reach on_line().
    server.on_client_line([this](line_server &, int client, const std::string &line) { on_line(client, line); });
    return server.start(o);
}

void stratum_pool::stop() { server.stop(); }

std::string stratum_pool::url(const std::string &host) const
{
    return std::string(opts.tls ? "stratum+tcps://" : "stratum+tcp://") + host + ":" + std::to_string(port());
}

stratum_pool_job stratum_pool::make_job_locked()
{
    stratum_pool_job job;
    char id[32];
    // Called with lock held: job count in hex, then four random hex digits, so count 1 with random
    // 0x00ab gives "100ab".
    std::snprintf(id, sizeof id, "%x%04x", ++job_count, unsigned(next_random(rng) & 0xffff));
    job.id = id;
    for (uint64_t &w : job.words)
        w = next_random(rng);
    job.words[0] |= uint64_t(1) << 63; // one word always above what a signed reader takes
    // Each job's timestamp is 1000 past the one before.
    job.timestamp = 1791717730261u + uint64_t(job_count) * 1000;
    job.difficulty = difficulty;
    return job;
}

std::string stratum_pool::notify_line(const stratum_pool_job &job)
{
    // Parameters: job id, the words as unsigned decimals, then the timestamp.
    std::string line = "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"" + job.id + "\",[";
    for (std::size_t i = 0; i < job.words.size(); i++)
        line += (i ? "," : "") + std::to_string(job.words[i]);
    return line + "]," + std::to_string(job.timestamp) + "]}";
}

bool stratum_pool::set_difficulty(double d)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Jobs pushed after this carry the new difficulty; jobs already sent keep theirs.
        difficulty = d;
    }
    return server.send_line("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" + format_double(d) + "]}");
}

stratum_pool_job stratum_pool::push_job()
{
    stratum_pool_job job;
    {
        std::lock_guard<std::mutex> guard(lock);
        job = make_job_locked();
    }
    // Whether sending the job succeeded is not passed on here.
    push_job(job);
    return job;
}

bool stratum_pool::push_job(stratum_pool_job job)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // A job made by the caller is still checked against the pool's current difficulty; a job
        // with an id already known replaces the old one.
        job.difficulty = difficulty;
        jobs[job.id] = job;
        newest = job;
    }
    return server.send_line(notify_line(job));
}

bool stratum_pool::ping(int id)
{
    return server.send_line("{\"id\":" + std::to_string(id) + ",\"method\":\"mining.ping\",\"params\":[]}");
}

bool stratum_pool::send_line(const std::string &line) { return server.send_line(line); }

void stratum_pool::forget_jobs()
{
    std::lock_guard<std::mutex> guard(lock);
    // Only jobs is cleared: submits for the old jobs get unknown_job, while seen_shares and newest
    // stay.
    jobs.clear();
}

void stratum_pool::close_connections() { server.drop_client(); }

std::optional<int> stratum_pool::client_of(const std::string &worker)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = client_by_worker.find(worker);
    if (it == client_by_worker.end())
        return std::nullopt;
    return it->second;
}

bool stratum_pool::send_line_to_worker(const std::string &worker, const std::string &line)
{
    // False for a worker that never authorized.
    std::optional<int> client = client_of(worker);
    return client && server.send_line_to(*client, line);
}

bool stratum_pool::drop_worker(const std::string &worker)
{
    std::optional<int> client = client_of(worker);
    return client && server.drop_client(*client);
}

std::vector<std::string> stratum_pool::received() { return server.received(); }

std::optional<std::string> stratum_pool::wait_line(const std::string &text, int timeout_ms)
{
    std::optional<std::string> found;
    // Every poll scans all received lines and takes the first match in received()'s order.
    wait_until(timeout_ms, [&] {
        for (const std::string &line : server.received())
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<stratum_pool_share> stratum_pool::shares()
{
    std::lock_guard<std::mutex> guard(lock);
    return share_log;
}

bool stratum_pool::wait_shares(std::size_t count, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return shares().size() >= count; });
}

int stratum_pool::logins()
{
    std::lock_guard<std::mutex> guard(lock);
    return login_count;
}

bool stratum_pool::wait_logins(int count, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return logins() >= count; });
}

std::optional<stratum_pool_job> stratum_pool::newest_job()
{
    std::lock_guard<std::mutex> guard(lock);
    return newest;
}

// floor((2^224 - 1) / d) as 32 big-endian bytes: d = 1 gives four zero bytes then 0xff, d = 2
// gives four zero bytes, 0x7f, then 0xff; d not above 0 (NaN included) leaves every byte 0xff.
std::array<uint8_t, 32> stratum_pool::target_for(double d)
{
    std::array<uint8_t, 32> out{};
    out.fill(0xff);
    if (!(d > 0))
        return out;
    // Exact rational arithmetic: the pool's own reading of the difficulty.
    mpq_t q, dq;
    mpz_t limit, result;
    mpq_inits(q, dq, nullptr);
    mpz_inits(limit, result, nullptr);
    mpz_ui_pow_ui(limit, 2, 224);
    mpz_sub_ui(limit, limit, 1);
    mpq_set_z(q, limit);
    // mpq_set_d takes the double's exact value, so no rounding enters the quotient.
    mpq_set_d(dq, d);
    mpq_div(q, q, dq);
    mpz_fdiv_q(result, mpq_numref(q), mpq_denref(q));
    // A quotient wider than 256 bits (a tiny d) keeps the all-0xff target; a quotient of zero
    // exports no bytes and gives an all-zero target.
    if (mpz_sizeinbase(result, 2) <= 256) {
        std::size_t count = 0;
        uint8_t bytes[32] = {};
        mpz_export(bytes, &count, 1, 1, 1, 0, result);
        out.fill(0);
        // The exported bytes are right-aligned, keeping the number big-endian.
        std::memcpy(out.data() + 32 - count, bytes, count);
    }
    mpq_clears(q, dq, nullptr);
    mpz_clears(limit, result, nullptr);
    return out;
}

share_verdict stratum_pool::judge(const stratum_pool_job &job, const std::string &nonce_hex,
                                  const std::string &hash_hex)
{
    uint8_t nonce_bytes[8], submitted[32];
    // The nonce must be 16 hex digits, read big-endian into a 64-bit value; the hash must be 64
    // digits.
    if (!decode_hex(nonce_hex, nonce_bytes, 8) || !decode_hex(hash_hex, submitted, 32))
        return share_verdict::malformed;
    uint64_t nonce = 0;
    for (uint8_t b : nonce_bytes)
        nonce = nonce << 8 | b;
    auto state = std::make_unique<hoohash_state>();
    // The pre-PoW hash is the first 32 bytes of the words as they lie in memory.
    std::memcpy(state->pre_pow_hash, job.words.data(), 32);
    hoohash_matrix_generate(state->pre_pow_hash, state->matrix);
    state->timestamp = job.timestamp;
    state->nonce = nonce;
    uint8_t hash[32];
    hoohash_pow(state.get(), hash);
    // A hash that differs from the recomputed one is bad even when it would meet the target.
    if (std::memcmp(hash, submitted, 32) != 0)
        return share_verdict::bad_hash;
    uint8_t reversed[32];
    // The hash is compared as a little-endian number against the big-endian target; a hash equal
    // to the target is accepted.
    for (int i = 0; i < 32; i++)
        reversed[i] = hash[31 - i];
    std::array<uint8_t, 32> target = target_for(job.difficulty);
    return std::memcmp(reversed, target.data(), 32) <= 0 ? share_verdict::accepted : share_verdict::low_difficulty;
}

void stratum_pool::on_line(int client, const std::string &line)
{
    json_error_t err;
    json_t *request = json_loads(line.c_str(), 0, &err);
    // A line that is not JSON gets no answer and no entry in the share log.
    if (!request)
        return;
    const char *method = json_string_value(json_object_get(request, "method"));
    json_t *params = json_object_get(request, "params");
    if (method && std::strcmp(method, "mining.subscribe") == 0) {
        // Configured extra lines go out before the subscribe answer, in order.
        for (const std::string &out : opts.before_subscribe_answer)
            server.send_line_to(client, out);
        server.send_line_to(client, opts.subscribe_answer);
    } else if (method && std::strcmp(method, "mining.authorize") == 0) {
        for (const std::string &out : opts.before_authorize_answer)
            server.send_line_to(client, out);
        server.send_line_to(client, opts.authorize_answer);
        std::optional<stratum_pool_job> job;
        double d;
        const char *login = json_string_value(json_array_get(params, 0));
        {
            std::lock_guard<std::mutex> guard(lock);
            login_count++;
            // A missing login is recorded as ""; a later authorize with the same login points it
            // at the newer client.
            client_by_worker[login ? login : ""] = client;
            // The first authorize with no job yet creates one and records it, so later clients get
            // the same newest job.
            if (opts.job_after_authorize) {
                if (!newest) {
                    newest = make_job_locked();
                    jobs[newest->id] = *newest;
                }
                job = newest;
            }
            d = difficulty;
        }
        // A per-worker difficulty changes only what this client is told; judge() still checks
        // against the job's stored difficulty.
        auto own = opts.difficulty_by_worker.find(login ? login : "");
        if (own != opts.difficulty_by_worker.end())
            d = own->second;
        if (job) {
            server.send_line_to(client, "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" +
                                            format_double(d) + "]}");
            server.send_line_to(client, notify_line(*job));
        }
    } else if (method && std::strcmp(method, "mining.submit") == 0) {
        stratum_pool_share share;
        share.client = client;
        const char *fields[4] = {};
        for (std::size_t i = 0; i < 4; i++)
            fields[i] = json_string_value(json_array_get(params, i));
        std::optional<stratum_pool_job> job;
        // Exactly four string parameters are needed; otherwise no job is looked up and the share
        // keeps its initial verdict.
        if (fields[0] && fields[1] && fields[2] && fields[3] && json_array_size(params) == 4) {
            share.worker = fields[0];
            share.job_id = fields[1];
            share.nonce = fields[2];
            share.hash = fields[3];
            std::lock_guard<std::mutex> guard(lock);
            auto it = jobs.find(share.job_id);
            // Unknown jobs are ruled out before duplicates, so they are never remembered; a job id
            // and nonce pair is marked seen before the hash is judged, so resending a bad share
            // reports a duplicate.
            if (it == jobs.end())
                share.verdict = share_verdict::unknown_job;
            else if (!seen_shares.insert(share.job_id + "/" + share.nonce).second)
                share.verdict = share_verdict::duplicate;
            else
                job = it->second;
        }
        if (job)
            share.verdict = judge(*job, share.nonce, share.hash); // outside the lock: a hash takes a while
        // A worker set to judged gets the verdict, one set to job_not_found always gets "Job not
        // found", and any other setting gets no answer at all.
        auto answering = opts.answers_by_worker.find(share.worker);
        share_answering how = answering == opts.answers_by_worker.end() ? share_answering::judged : answering->second;
        if (how == share_answering::judged)
            server.send_line_to(client, submit_answer(json_object_get(request, "id"), share.verdict));
        else if (how == share_answering::job_not_found)
            server.send_line_to(client, submit_answer(json_object_get(request, "id"), share_verdict::unknown_job));
        // Every submit is logged, answered or not, after its answer went out, so a test that saw
        // the answer should still use wait_shares().
        std::lock_guard<std::mutex> guard(lock);
        share_log.push_back(share);
    }
    // The request is released only after its id has been echoed.
    json_decref(request);
}
