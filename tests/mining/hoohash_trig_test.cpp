// The miner's sin/cos/tan against SLEEF's scalar 3.5-ULP functions, the ones
// that define the network's hash: every lane, bit for bit.
#include <gtest/gtest.h>

#include <sleef.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "mining/hoohash/hoohash_fast.h"
#include "mining/hoohash/hoohash_trig.h"
#include "mining/hoohash/hoohash_trig_avx512.h"

namespace {

// Compares `got` (sin, cos or tan by `kind`) of argument a with SLEEF's
// scalar function; counts and reports a difference.
int compare(double a, double got, int kind, const char *what)
{
    const double want = kind == 0 ? Sleef_sind1_u35purecfma(a)
                        : kind == 1 ? Sleef_cosd1_u35purecfma(a)
                                    : Sleef_tand1_u35purecfma(a);
    if (std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want))
        return 0;
    ADD_FAILURE() << what << " " << "sct"[kind] << " of " << std::hexfloat << a << ": " << got << " != " << want;
    return 1;
}

// The AVX-512 functions on the four arguments, beside the same four reversed
// and beside four outside the fast range (which sends the vector the slow
// way): eight lanes, and sixteen as either vector of a pair.
int check_vector_avx512(const double arg[4])
{
    alignas(64) double pair[8], with_small[8];
    for (int l = 0; l < 4; l++) {
        pair[l] = arg[l];
        pair[7 - l] = arg[l];
        with_small[l] = arg[l];
        with_small[4 + l] = 7.0;
    }
    int bad = 0;
    for (const double *x : {pair, with_small}) {
        alignas(64) double s[8], c[8], t[8], s2[8], c2[8];
        const __m512d *vx = reinterpret_cast<const __m512d *>(x);
        hoohash_sincostan8_avx512(vx, reinterpret_cast<__m512d *>(s), reinterpret_cast<__m512d *>(c),
                                  reinterpret_cast<__m512d *>(t));
        hoohash_sincos8_avx512(vx, reinterpret_cast<__m512d *>(s2), reinterpret_cast<__m512d *>(c2));
        for (int l = 0; l < 8 && bad < 5; l++) {
            bad += compare(x[l], s[l], 0, "AVX-512 lane") + compare(x[l], c[l], 1, "AVX-512 lane") +
                   compare(x[l], t[l], 2, "AVX-512 lane") + compare(x[l], s2[l], 0, "AVX-512 sincos lane") +
                   compare(x[l], c2[l], 1, "AVX-512 sincos lane");
        }
    }
    alignas(64) double pairs[3][16];
    for (int l = 0; l < 8; l++) {
        pairs[0][l] = pairs[0][8 + l] = pairs[1][l] = pairs[2][8 + l] = pair[l];
        pairs[1][8 + l] = pairs[2][l] = with_small[l];
    }
    for (const auto &x : pairs) {
        alignas(64) double s[16], c[16], t[16], s2[16], c2[16];
        const __m512d *vx = reinterpret_cast<const __m512d *>(x);
        hoohash_sincostan16_avx512(vx, reinterpret_cast<__m512d *>(s), reinterpret_cast<__m512d *>(c),
                                   reinterpret_cast<__m512d *>(t));
        hoohash_sincos16_avx512(vx, reinterpret_cast<__m512d *>(s2), reinterpret_cast<__m512d *>(c2));
        for (int l = 0; l < 16 && bad < 5; l++) {
            bad += compare(x[l], s[l], 0, "AVX-512 pair lane") + compare(x[l], c[l], 1, "AVX-512 pair lane") +
                   compare(x[l], t[l], 2, "AVX-512 pair lane") + compare(x[l], s2[l], 0, "AVX-512 sincos pair lane") +
                   compare(x[l], c2[l], 1, "AVX-512 sincos pair lane");
        }
    }
    return bad;
}

// Checks one vector of four arguments, alone and as either half of a pair
// (beside the same four in reverse order); returns the number of values that
// differ.
int check_vector_avx2(const double arg[4])
{
    const __m256d x = _mm256_loadu_pd(arg), reversed = _mm256_permute4x64_pd(x, 0x1B);
    // A partner outside the fast range sends both halves the slow way.
    const __m256d pair[2] = {x, reversed}, pair_swapped[2] = {reversed, x}, pair_small[2] = {x, _mm256_set1_pd(7.0)};
    __m256d s4, c4, t4, s2, c2, s8[2], c8[2], t8[2], s8b[2], c8b[2], t8b[2], s8c[2], c8c[2], s8d[2], c8d[2], t8d[2];
    hoohash_sincostan4(x, &s4, &c4, &t4);
    hoohash_sincos4(x, &s2, &c2);
    hoohash_sincostan8(pair, s8, c8, t8);
    hoohash_sincostan8(pair_swapped, s8b, c8b, t8b);
    hoohash_sincos8(pair, s8c, c8c);
    hoohash_sincostan8(pair_small, s8d, c8d, t8d);
    // Every result for x, each as sin, cos or tan.
    const __m256d got[] = {s4, c4, t4, s2, c2, s8[0], c8[0], t8[0], s8b[1], c8b[1], t8b[1], s8c[0], c8c[0],
                           s8d[0], c8d[0], t8d[0]};
    const int kind[] = {0, 1, 2, 0, 1, 0, 1, 2, 0, 1, 2, 0, 1, 0, 1, 2};
    int bad = 0;
    for (int l = 0; l < 4; l++) {
        const double want[3] = {Sleef_sind1_u35purecfma(arg[l]), Sleef_cosd1_u35purecfma(arg[l]),
                                Sleef_tand1_u35purecfma(arg[l])};
        for (size_t f = 0; f < std::size(got); f++) {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, got[f]);
            if (std::bit_cast<uint64_t>(lanes[l]) != std::bit_cast<uint64_t>(want[kind[f]])) {
                if (++bad <= 5)
                    ADD_FAILURE() << "result " << f << " of " << std::hexfloat << arg[l] << ": " << lanes[l]
                                  << " != " << want[kind[f]];
            }
        }
    }
    return bad;
}

// Every check runs for the AVX2 functions and for the AVX-512 ones.
class HoohashTrig : public ::testing::TestWithParam<hoohash_fast_form> {
  protected:
    void SetUp() override
    {
        if (!hoohash_fast_form_available(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << hoohash_fast_form_name(GetParam())
                         << " form; its trigonometry is not checked here";
    }
    int check_vector(const double arg[4])
    {
        return GetParam() == HOOHASH_FAST_AVX512 ? check_vector_avx512(arg) : check_vector_avx2(arg);
    }
};

TEST_P(HoohashTrig, EdgesOfTheFastRange)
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

TEST_P(HoohashTrig, ManyArgumentsOfTheMiner)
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

INSTANTIATE_TEST_SUITE_P(Forms, HoohashTrig, ::testing::Values(HOOHASH_FAST_AVX2, HOOHASH_FAST_AVX512),
                         [](const auto &info) { return std::string(info.param == HOOHASH_FAST_AVX2 ? "avx2" : "avx512"); });

} // namespace
