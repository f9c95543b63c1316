// Difficulty to target: the classic 256-bit window and the XELIS quotient.
#include "pool/stratum.h"

#include <cmath>
#include <cstring>

#include "core/options.h"

namespace {

// The classic window: a 64-bit quotient placed at word k of the target. A
// quotient that does not fit (a difficulty at or below zero, or one so small
// that the target passes 2^256) gives the largest target.
void classic_window(uint32_t target[8], double diff)
{
    int k = 6;
    double d = diff;
    if (d > 1) {
        d /= 4294967296.0;
        k = 5;
        while (d > 1 && k > 0) {
            d /= 4294967296.0;
            k--;
        }
    }
    double q = 4294901760.0 / d;
    if (!(diff > 0) || !(q < 18446744073709551616.0)) {
        std::memset(target, 0xff, 32);
        return;
    }
    uint64_t m = uint64_t(q);
    std::memset(target, 0, 32);
    if (diff <= 1 && m == 0) {
        std::memset(target, 0xff, 32);
        return;
    }
    target[k] = uint32_t(m);
    target[k + 1] = uint32_t(m >> 32);
}

} // namespace

void set_work_target(mining_work &work, double diff)
{
    if (opt_xel)
        xelis_diff_to_target(reinterpret_cast<uint8_t *>(work.target), diff);
    else
        classic_window(work.target, diff);
    work.targetdiff = diff;
}

// Exposed for the per-algorithm scalings of classic work.
void classic_diff_to_target(uint32_t target[8], double diff) { classic_window(target, diff); }

void xelis_diff_to_target(uint8_t out[32], double diff)
{
    if (!(diff > 0)) {
        std::memset(out, 0xff, 32);
        return;
    }
    long double q = floorl(ldexpl(1.0L, 256) / (long double)diff);
    if (!(q >= 1.0L)) {
        std::memset(out, 0, 32);
        return;
    }
    // A quotient of 2^256 or more (difficulty 1 and below) would wrap to a
    // small or zero target that no hash meets: it is the largest target.
    if (q >= ldexpl(1.0L, 256)) {
        std::memset(out, 0xff, 32);
        return;
    }
    for (int i = 0; i < 32; i++) {
        out[i] = uint8_t(int(fmodl(q, 256.0L)));
        q = floorl(q / 256.0L);
    }
}
