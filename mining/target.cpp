// Share test, share difficulty and target ratios.
#include "mining/target.h"

#include <gmp.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/hex.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// The difficulty-1 value 2^224 - 1, most significant byte first.
constexpr uint8_t max_target_bytes[32] = {
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// Word 7 first, each word's most significant byte first.
std::string words_hex(const uint32_t *words)
{
    std::string s;
    char buf[9];
    for (int i = 7; i >= 0; i--) {
        std::snprintf(buf, sizeof buf, "%08x", words[i]);
        s += buf;
    }
    return s;
}

std::string mpz_hex(const mpz_t z)
{
    std::string s(mpz_sizeinbase(z, 16) + 2, '\0');
    mpz_get_str(s.data(), 16, z);
    s.resize(std::strlen(s.c_str()));
    return s;
}

} // namespace

void uint256_clear(uint32_t *words)
{
    for (int i = 0; i < 8; i++)
        words[i] = 0;
}

bool hash_le_target(const uint32_t *hash, const uint32_t *target)
{
    bool below = true;
    for (int i = 7; i >= 0; i--) {
        if (hash[i] != target[i]) {
            below = hash[i] < target[i];
            break;
        }
    }
    if (opt_debug) {
        log_message(LOG_DEBUG, "DEBUG: %s\nHash:   %s\nTarget: %s",
                    below ? "hash <= target" : "hash > target (false positive)", words_hex(hash).c_str(),
                    words_hex(target).c_str());
    }
    return below;
}

double difficulty_from_target(const uint8_t *target)
{
    if (opt_debug)
        log_message(LOG_DEBUG, "difficulty_from_target: input (big-endian): %s", bin2hex(target, 32).c_str());

    mpz_t value, max_target;
    mpz_init(value);
    mpz_init(max_target);
    mpz_import(value, 32, 1, 1, 1, 0, target);
    mpz_import(max_target, 32, 1, 1, 1, 0, max_target_bytes);
    if (opt_debug) {
        log_message(LOG_DEBUG, "difficulty_from_target: diff1 target bytes: %s",
                    bin2hex(max_target_bytes, 32).c_str());
        log_message(LOG_DEBUG, "difficulty_from_target: mpz max_target hex: %s", mpz_hex(max_target).c_str());
    }

    // A zero value cannot be divided by; the largest finite figure stands for
    // an unboundedly hard share and still prints as a number.
    double result = DBL_MAX;
    if (mpz_sgn(value) != 0) {
        mpf_t numerator, denominator, quotient;
        mpf_init2(numerator, 256);
        mpf_init2(denominator, 256);
        mpf_init2(quotient, 256);
        mpf_set_z(numerator, max_target);
        mpf_set_z(denominator, value);
        mpf_div(quotient, numerator, denominator);
        result = mpf_get_d(quotient);
        mpf_clear(numerator);
        mpf_clear(denominator);
        mpf_clear(quotient);
    }

    if (opt_debug) {
        log_message(LOG_DEBUG, "difficulty_from_target: mpz target hex: %s", mpz_hex(value).c_str());
        log_message(LOG_DEBUG, "difficulty_from_target: max_target/target = %.8f", result);
    }
    mpz_clear(value);
    mpz_clear(max_target);
    return result;
}

double getdouble(const uint32_t *words)
{
    double s = 0.0, f = 1.0;
    for (int i = 0; i < 8; i++) {
        s = f * words[i] + s;
        f = f * 4294967296.0;
    }
    return s;
}

double hash_target_ratio(const uint32_t *hash, const uint32_t *target)
{
    if (!opt_show_diff)
        return 0.0;

    uint32_t h[8], t[8];
    uint256_clear(h);
    uint256_clear(t);
    std::memcpy(h, hash, sizeof h);
    std::memcpy(t, target, sizeof t);
    double dhash = getdouble(h);
    if (opt_debug) {
        log_message(LOG_DEBUG, "hash_target_ratio: hash=%s",
                    bin2hex(reinterpret_cast<const uint8_t *>(h), sizeof h).c_str());
        log_message(LOG_DEBUG, "hash_target_ratio: target=%s",
                    bin2hex(reinterpret_cast<const uint8_t *>(t), sizeof t).c_str());
        log_message(LOG_DEBUG, "hash_target_ratio: dhash=%.8f t.getdouble=%.8f", dhash, getdouble(t));
    }
    if (dhash > 0)
        return getdouble(t) / dhash;
    return dhash;
}

void work_set_target_ratio(mining_work *work, const void *hash)
{
    if (!work || !hash)
        return;

    if (opt_hoo) {
        // The hash comes out least significant byte first; the difficulty
        // reads its input the other way round.
        uint8_t reversed[32];
        const auto *bytes = static_cast<const uint8_t *>(hash);
        for (int i = 0; i < 32; i++)
            reversed[i] = bytes[31 - i];
        if (opt_debug)
            log_message(LOG_DEBUG, "work_set_target_ratio: hash bytes after LE->BE swap for HooHash: %s",
                        bin2hex(reversed, 32).c_str());
        work->sharediff = difficulty_from_target(reversed);
        work->shareratio = 1.0;
        work->targetdiff = 1.0;
        if (opt_debug)
            log_message(LOG_DEBUG, "HooHash share diff=%.8f", work->sharediff);
    } else if (opt_show_diff) {
        uint32_t words[8];
        std::memcpy(words, hash, sizeof words);
        work->shareratio = hash_target_ratio(words, work->target);
        work->sharediff = work->targetdiff * work->shareratio;
        log_message(LOG_DEBUG, "Legacy share diff=%.8f (ratio=%.8f)", work->sharediff, work->shareratio);
    }

    if (opt_debug)
        log_message(LOG_DEBUG, "work_set_target_ratio: final targetdiff=%.8f shareratio=%.8f sharediff=%.8f",
                    work->targetdiff, work->shareratio, work->sharediff);
}
