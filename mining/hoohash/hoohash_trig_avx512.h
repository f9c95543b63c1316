// sin, cos and tan of eight doubles in one AVX-512 vector, for the AVX-512
// form of the batch path: the same values, bit for bit, as hoohash_trig.h
// (and so as SLEEF's 3.5-ULP functions). Only for processors with AVX-512 F,
// DQ and VL. The vectors are passed by address, so code built without
// AVX-512 (the tests) can call them with plain 64-byte aligned arrays.
#pragma once

#include <immintrin.h>

void hoohash_sincos8_avx512(const __m512d *x, __m512d *sin_x, __m512d *cos_x);
void hoohash_sincostan8_avx512(const __m512d *x, __m512d *sin_x, __m512d *cos_x, __m512d *tan_x);
// Sixteen arguments in two vectors: the same values, faster than two calls.
void hoohash_sincos16_avx512(const __m512d x[2], __m512d sin_x[2], __m512d cos_x[2]);
void hoohash_sincostan16_avx512(const __m512d x[2], __m512d sin_x[2], __m512d cos_x[2], __m512d tan_x[2]);
