// A HooHash Stratum pool on loopback (plain or TLS) for tests and end-to-end
// runs of the program: it answers subscribe and authorize as scripted, sends
// difficulties, jobs (header words above 2^63 included) and pings, records
// every line, and judges submitted shares with the project's own HooHash
// against the target of the job's difficulty. Several sessions (the user's
// and the developer fee's) may be connected at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/line_server.h"

struct stratum_pool_job {
    std::string id;
    std::array<uint64_t, 4> words{}; // the pre-PoW hash as four little-endian words
    uint64_t timestamp = 0;
    double difficulty = 1;           // judged against target_for(difficulty)
};

enum class share_verdict { accepted, low_difficulty, bad_hash, unknown_job, duplicate, malformed };

struct stratum_pool_share {
    int client = 0;
    std::string worker, job_id, nonce, hash; // as submitted
    share_verdict verdict = share_verdict::malformed;
};

// How the pool answers a worker's shares.
enum class share_answering {
    judged,        // by the pool's judgement
    job_not_found, // the error form, whatever the share
    none,          // never
};

struct stratum_pool_options {
    bool tls = false;
    std::string cert_file, key_file; // for tls
    int tls_max_version = 0;
    bool ipv6 = false; // listen on ::1 instead of 127.0.0.1
    int max_clients = 4;
    // Sent in this order on mining.subscribe and mining.authorize.
    std::vector<std::string> before_subscribe_answer;
    std::string subscribe_answer = R"({"id":1,"result":[true,"EthereumStratum/1.0.0"],"error":null})";
    std::vector<std::string> before_authorize_answer;
    std::string authorize_answer = R"({"id":2,"result":true,"error":null})";
    // After the authorize answer: the difficulty, then the newest job (one is
    // made when there is none yet).
    bool job_after_authorize = true;
    // Workers whose shares are answered otherwise than judged (the share log
    // still holds the pool's judgement).
    std::map<std::string, share_answering> answers_by_worker;
    // Logins sent this difficulty after authorize instead of the pool's.
    std::map<std::string, double> difficulty_by_worker;
    double difficulty = 1;
    uint64_t seed = 1; // of the job words
    uint16_t port = 0; // 0: a port the kernel picks
};

class stratum_pool {
public:
    stratum_pool() = default;
    stratum_pool(const stratum_pool &) = delete;
    stratum_pool &operator=(const stratum_pool &) = delete;
    ~stratum_pool() { stop(); }

    bool start(const stratum_pool_options &options = {}); // on 127.0.0.1 (or ::1)
    void stop();
    uint16_t port() const { return server.port(); }
    // "stratum+tcp://host:port", or "stratum+tcps://" for a TLS pool.
    std::string url(const std::string &host = "127.0.0.1") const;

    // To every connected session.
    bool set_difficulty(double difficulty); // jobs sent later are judged by it
    stratum_pool_job push_job();            // a fresh job, sent as mining.notify
    bool push_job(stratum_pool_job job);    // this job (its difficulty replaced by the current one)
    bool ping(int id);
    bool send_line(const std::string &line);
    void close_connections();               // the sessions then reconnect
    // To, or closing, the connection on which `worker` last logged in; false
    // when there is none.
    bool send_line_to_worker(const std::string &worker, const std::string &line);
    bool drop_worker(const std::string &worker);
    // Shares on the jobs sent so far are then answered "Job not found" (the
    // error form: no result, an error with its text).
    void forget_jobs();

    std::vector<std::string> received();    // every line, from every session, in order
    // The first received line holding `text`, waiting up to timeout_ms.
    std::optional<std::string> wait_line(const std::string &text, int timeout_ms);
    std::vector<stratum_pool_share> shares();
    bool wait_shares(std::size_t count, int timeout_ms);
    int logins();                           // authorize requests answered
    bool wait_logins(int count, int timeout_ms);
    int connected() { return server.connected(); }
    int connections() { return server.connections(); }
    std::optional<stratum_pool_job> newest_job();

    // floor((2^224 - 1) / difficulty) as 32 big-endian bytes; all ones when it
    // does not fit.
    static std::array<uint8_t, 32> target_for(double difficulty);
    static std::string notify_line(const stratum_pool_job &job);
    // The pool's judgement of one share: the HooHash of the job's header with
    // the nonce must be `hash_hex`, and its bytes reversed at most the target.
    static share_verdict judge(const stratum_pool_job &job, const std::string &nonce_hex, const std::string &hash_hex);

private:
    void on_line(int client, const std::string &line);
    std::optional<int> client_of(const std::string &worker); // of its last login
    stratum_pool_job make_job_locked();

    stratum_pool_options opts;
    line_server server;
    std::mutex lock; // guards everything below
    std::map<std::string, stratum_pool_job> jobs;
    std::optional<stratum_pool_job> newest;
    std::set<std::string> seen_shares;
    std::vector<stratum_pool_share> share_log;
    double difficulty = 1;
    uint64_t rng = 1;
    int job_count = 0;
    int login_count = 0;
    std::map<std::string, int> client_by_worker; // the connection of the worker's last login
};
