// Pool lines hit with random damage (byte changes, cuts, inserted numbers and
// names) go through the dispatcher and job_to_work in every dialect without a
// crash, a hang or a send on a session that has no connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "pool/stratum.h"
#include "support/stratum_env.h"

namespace {

void drop_line(const char *, std::size_t) {}
void drop_syslog(int, const char *) {}
const log_sink quiet_sink = {drop_line, drop_syslog};

struct quiet_log {
    quiet_log() { log_set_sink(&quiet_sink); }
    ~quiet_log() { log_set_sink(nullptr); }
};

} // namespace

TEST(StratumDamage, DamagedLinesAreRefusedCleanly)
{
    stratum_env env;
    quiet_log quiet;
    stratum_session session{"Damage"};
    const std::vector<std::string> seeds = {
        R"({"id":null,"method":"mining.notify","params":["a1",[18446744073709551615,1,2,3],1791717730261]})",
        R"({"id":null,"method":"mining.set_difficulty","params":[0.5]})",
        R"({"id":7,"method":"mining.ping"})",
        R"({"id":3,"method":"client.get_version"})",
        R"({"id":"x","method":"client.reconnect","params":["pool.example","3333"]})",
        R"({"id":null,"method":"set_extranonce","params":["00ff"]})",
        R"({"method":"mining.set_extranonce","params":["a1b2",4]})",
        R"({"params":["j","0000000000000000000000000000000000000000000000000000000000000000","01","02",["1111111111111111111111111111111111111111111111111111111111111111"],"20000000","1d00ffff","5f5e1000",true],"method":"mining.notify"})",
        R"({"method":"mining.notify","params":["x1","1a2b","cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",0,0]})",
        R"({"id":4,"result":true,"error":null})",
    };
    const std::vector<std::string> pieces = {"18446744073709551616", "-1", "1.5e400", "\"", "[", "]", "{", "}",
                                             ",", "null", "\\u0000", "99999999999999999999", "1e-320", "\"mining.notify\""};
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&state] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 30000; i++) {
        std::string line = seeds[next() % seeds.size()];
        int edits = 1 + int(next() % 3);
        for (int e = 0; e < edits && !line.empty(); e++) {
            std::size_t at = next() % line.size();
            switch (next() % 4) {
            case 0: line[at] = char(next()); break;
            case 1: line.resize(at); break;
            case 2: line.insert(at, pieces[next() % pieces.size()]); break;
            case 3: line.erase(at, 1 + next() % 8); break;
            }
        }
        opt_hoo = next() % 3 == 0;
        opt_xel = !opt_hoo && next() % 2;
        dispatch_stratum_method(session, line);
        line_is_server_method(line);
        mining_work work{};
        job_to_work(session, work);
        ASSERT_LE(work.hoo_header_len, 256u);
        work_free(work);
        ASSERT_EQ(session.http_conn, nullptr);
        ASSERT_LT(strnlen(session.hoo_job_id, sizeof session.hoo_job_id), sizeof session.hoo_job_id);
        ASSERT_LE(session.hoo_header_len, 256u);
    }
}
