// The constants of SLEEF 3.5.1's large-argument sin, cos and tan (u35), shared
// by the AVX2 and AVX-512 copies of that code (hoohash_trig.cpp,
// hoohash_trig_avx512.cpp). Data only: no code compiled for one instruction
// set can reach the other through this header.
#pragma once

#include <cstdint>

namespace hoohash_trig {

// 1/(2*pi) in pieces, scaled per exponent: row max(e, 1078) - 1078 for a
// biased exponent e, four doubles each. The rows for exponents 1078 to 1093 (2^55 up
// to 2^71); below 2^55 every argument uses the first.
inline constexpr int FIRST_EXPONENT = 1078, ROWS = 16;
alignas(64) inline constexpr uint64_t reduction_table[ROWS][4] = {
    {0x3fc45f306dc9c882, 0x3c74a7f09d5f47d4, 0x392a6ee06db14acc, 0x35d3c439041fe516},
    {0x3fa17cc1b727220a, 0x3c529fc2757d1f52, 0x3914ddc0db629598, 0x35d3c439041fe516},
    {0x3fa17cc1b727220a, 0x3c529fc2757d1f52, 0x3914ddc0db629598, 0x35d3c439041fe516},
    {0x3f67cc1b727220a8, 0x3c24fe13abe8fa9a, 0x38cbb81b6c52b328, 0xb56de37df00d74e3},
    {0x3f67cc1b727220a8, 0x3c24fe13abe8fa9a, 0x38cbb81b6c52b328, 0xb56de37df00d74e3},
    {0x3f67cc1b727220a8, 0x3c24fe13abe8fa9a, 0x38cbb81b6c52b328, 0xb56de37df00d74e3},
    {0x3f67cc1b727220a8, 0x3c24fe13abe8fa9a, 0x38cbb81b6c52b328, 0xb56de37df00d74e3},
    {0x3f4f306dc9c882a4, 0x3c03f84eafa3ea6a, 0xb8a11f924eb53362, 0x3530e4107f9458eb},
    {0x3f4f306dc9c882a4, 0x3c03f84eafa3ea6a, 0xb8a11f924eb53362, 0x3530e4107f9458eb},
    {0x3f3e60db9391054a, 0x3bdfc2757d1f534e, 0xb861f924eb53361e, 0x34ec820ff28b1d5f},
    {0x3f2cc1b727220a94, 0x3bdfc2757d1f534e, 0xb861f924eb53361e, 0x34ec820ff28b1d5f},
    {0x3f19836e4e44152a, 0xbb6ec54170565912, 0x37cb6c52b3278872, 0x34307f9458eaf7af},
    {0x3f0306dc9c882a54, 0xbb6ec54170565912, 0x37cb6c52b3278872, 0x34307f9458eaf7af},
    {0x3ed836e4e44152a0, 0xbb6ec54170565912, 0x37cb6c52b3278872, 0x34307f9458eaf7af},
    {0x3ed836e4e44152a0, 0xbb6ec54170565912, 0x37cb6c52b3278872, 0x34307f9458eaf7af},
    {0x3ed836e4e44152a0, 0xbb6ec54170565912, 0x37cb6c52b3278872, 0x34307f9458eaf7af},
};

inline constexpr uint64_t sin_coefficients[9] = {0x3ce94fa618796592, 0xbc62622b22d526be, 0x3de6124601c23966,
                                          0xbd6ae7ea531357bf, 0x3ec71de3a5568a50, 0xbe5ae64567cb5786,
                                          0x3f8111111111110f, 0xbf2a01a01a019fc7, 0xbfc5555555555555};
inline constexpr uint64_t tan_coefficients[9] = {0x3f4269be400de3af, 0x3f35445f555134ed, 0x3f6d6c27c371c959,
                                          0x3f57eef631e20b93, 0x3f9664f4729f98e5, 0x3f8226e7bfa35090,
                                          0x3fc111111110e933, 0x3faba1ba1bdcec06, 0x3fd5555555555568};

} // namespace hoohash_trig
