// Extranonce1 and the extranonce2 size of a session, from a subscribe answer
// or a mining.set_extranonce request.
#include "pool/stratum_session.h"

#include "core/log.h"
#include "core/options.h"

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whole hex pairs into `out`; the first pair that is not hex is reported and
// ends the decoding, leaving the rest of `out` zero.
void decode_pairs(const char *hex, std::vector<uint8_t> &out)
{
    for (std::size_t i = 0; i < out.size(); i++) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            log_message(LOG_ERR, "hex2bin failed on '%.2s'", hex + 2 * i);
            return;
        }
        out[i] = uint8_t(hi << 4 | lo);
    }
}

} // namespace

bool parse_extranonce(stratum_session &session, json_t *params, int index)
{
    json_t *xnonce1 = index >= 0 ? json_array_get(params, std::size_t(index)) : nullptr;
    if (!json_is_string(xnonce1)) {
        log_message(LOG_ERR, "Failed to get extranonce1");
        return false;
    }
    json_t *size = json_array_get(params, std::size_t(index) + 1);
    // The whole integer is range-checked, so 2^32 + 4 is not taken as 4.
    json_int_t n2size = json_is_integer(size) ? json_integer_value(size) : 0;
    if (n2size == 0) {
        log_message(LOG_ERR, "Failed to get extranonce2_size");
        return false;
    }
    if (n2size < 2 || n2size > 16) {
        log_message(LOG_INFO, "Failed to get valid n2size in parse_extranonce");
        return false;
    }

    const char *hex = json_string_value(xnonce1);
    std::size_t hex_len = json_string_length(xnonce1);
    {
        std::lock_guard<std::mutex> guard(session.work_lock);
        session.xnonce1.assign(hex_len / 2, 0);
        session.xnonce1_size = session.xnonce1.size();
        decode_pairs(hex, session.xnonce1);
        session.xnonce2_size = std::size_t(n2size);
    }
    if (index == 0 && opt_debug)
        log_message(LOG_DEBUG, "Stratum set nonce %s with extranonce2 size=%d", hex, int(n2size));
    return true;
}
