// Extranonce1 and the extranonce2 size of a session, from a subscribe answer
// or a mining.set_extranonce request.
#include "pool/stratum_session.h"

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"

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
        // A bad pair is reported and ends the decoding; the rest stays zero.
        hex2bin(session.xnonce1.data(), hex, session.xnonce1.size());
        session.xnonce2_size = std::size_t(n2size);
    }
    if (index == 0 && opt_debug)
        log_message(LOG_DEBUG, "Stratum set nonce %s with extranonce2 size=%d", log_escape(hex).c_str(), int(n2size));
    return true;
}
