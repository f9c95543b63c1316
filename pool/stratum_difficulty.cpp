// mining.set_difficulty: the session's next difficulty and, on the HooHash
// road, its share target (2^224 - 1) / difficulty in 256-bit arithmetic.
#include "pool/stratum.h"

#include <cstdlib>
#include <cstring>
#include <gmp.h>

#include "core/log.h"
#include "core/options.h"

namespace {

// The target for `diff` (> 0), big-endian. A difficulty so small that the
// quotient no longer fits 256 bits gives the largest target.
void hoo_target_for(double diff, uint8_t out[32])
{
    mpz_t one, quotient;
    mpf_t num, den;
    mpz_init_set_str(one, "00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 16);
    mpf_init2(num, 256);
    mpf_init2(den, 256);
    mpf_set_z(num, one);
    mpf_set_d(den, diff);
    mpf_div(num, num, den);
    mpz_init(quotient);
    mpz_set_f(quotient, num);

    if (mpz_sizeinbase(quotient, 2) > 256) {
        std::memset(out, 0xff, 32);
    } else {
        std::size_t count = 0;
        uint8_t bytes[32] = {};
        mpz_export(bytes, &count, 1, 1, 1, 0, quotient);
        std::memset(out, 0, 32);
        std::memcpy(out + 32 - count, bytes, count);
    }
    mpz_clear(quotient);
    mpz_clear(one);
    mpf_clear(num);
    mpf_clear(den);
}

} // namespace

bool stratum_set_difficulty(stratum_session &session, json_t *params)
{
    raise_all_restart_flags();
    if (opt_debug && params) {
        log_message(LOG_INFO, "stratum_set_difficulty: params type=%d", int(json_typeof(params)));
        char *raw = json_dumps(params, JSON_ENCODE_ANY);
        log_message(LOG_INFO, "stratum_set_difficulty: raw params=%s", raw ? log_escape(raw).c_str() : "");
        free(raw);
    }
    double diff = json_number_value(json_array_get(params, 0));
    // A zero or negative difficulty has no target.
    if (!(diff > 0)) {
        log_message(LOG_ERR, "DIFFICULTY OF ZERO????");
        return false;
    }
    uint8_t target[32];
    if (opt_hoo)
        hoo_target_for(diff, target);
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        session.next_diff = diff;
        if (opt_hoo)
            std::memcpy(session.hoo_target, target, 32);
    }
    if (opt_hoo && opt_debug) {
        char hex[65];
        for (int i = 0; i < 32; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", target[i]);
        log_message(LOG_DEBUG, "Hoo set_difficulty: diff=%.16f target=%s", diff, hex);
    }
    return true;
}
