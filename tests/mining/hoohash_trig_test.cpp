// The miner's sin/cos/tan against SLEEF's scalar 3.5-ULP functions, the ones
// that define the network's hash: every lane, bit for bit.
#include <gtest/gtest.h>

#include <sleef.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mining/hoohash/hoohash_trig.h"

namespace {

// Checks one vector of four arguments; returns the number of lanes that differ.
int check_vector(const double arg[4])
{
    __m256d s, c, t, s2, c2;
    __m256d x = _mm256_loadu_pd(arg);
    hoohash_sincostan4(x, &s, &c, &t);
    hoohash_sincos4(x, &s2, &c2);
    alignas(32) double got[5][4];
    _mm256_store_pd(got[0], s);
    _mm256_store_pd(got[1], c);
    _mm256_store_pd(got[2], t);
    _mm256_store_pd(got[3], s2);
    _mm256_store_pd(got[4], c2);
    int bad = 0;
    for (int l = 0; l < 4; l++) {
        const double want[5] = {Sleef_sind1_u35purecfma(arg[l]), Sleef_cosd1_u35purecfma(arg[l]),
                                Sleef_tand1_u35purecfma(arg[l]), Sleef_sind1_u35purecfma(arg[l]),
                                Sleef_cosd1_u35purecfma(arg[l])};
        for (int f = 0; f < 5; f++) {
            if (std::bit_cast<uint64_t>(got[f][l]) != std::bit_cast<uint64_t>(want[f])) {
                if (++bad <= 5)
                    ADD_FAILURE() << "function " << f << " of " << std::hexfloat << arg[l] << ": " << got[f][l]
                                  << " != " << want[f];
            }
        }
    }
    return bad;
}

TEST(HoohashTrig, EdgesOfTheFastRange)
{
    // Powers of two select the rows of the reduction table; 1e14 and 2^71
    // bound the range, anything outside goes to SLEEF itself.
    std::vector<double> edges = {1e14, std::nextafter(1e14, 0.0), std::nextafter(1e14, 1e300), 0x1p71,
                                 std::nextafter(0x1p71, 0.0), 1.5707963267948966, 4.71238898038469, 0.0, -0.0,
                                 1.0, 123456.0, 1e13, 1e20, 1e300,
                                 std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::denorm_min()};
    for (int e = 46; e <= 71; e++) {
        edges.push_back(std::ldexp(1.0, e));
        edges.push_back(std::nextafter(std::ldexp(1.0, e), 0.0));
        edges.push_back(std::ldexp(1.0, e) * 1.5);
    }
    int bad = 0;
    for (double a : edges) {
        // Alone in a vector, beside a value in range and beside one out of it.
        const double alone[4] = {a, a, a, a}, with_in[4] = {3e16, a, 2e14, a}, with_out[4] = {a, 7.0, a, -a};
        bad += check_vector(alone) + check_vector(with_in) + check_vector(with_out);
    }
    EXPECT_EQ(bad, 0);
}

TEST(HoohashTrig, ManyArgumentsOfTheMiner)
{
    // The arguments of the non-linear steps: integers and fractions up to
    // about 1.2e17, most above 1e14; a few of every other magnitude.
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> miner(1e14, 1.3e17), low(1.0, 1e14), log_range(std::log(1e14), std::log(0x1p71));
    int bad = 0;
    for (int v = 0; v < 200000 && bad == 0; v++) {
        double arg[4];
        for (double &a : arg) {
            switch (rng() % 8) {
            case 0: a = std::floor(miner(rng)); break;
            case 1: a = low(rng); break;
            case 2: a = std::exp(log_range(rng)); break;
            case 3: a = -miner(rng); break;
            default: a = miner(rng); break;
            }
        }
        bad += check_vector(arg);
    }
    EXPECT_EQ(bad, 0);
}

} // namespace
