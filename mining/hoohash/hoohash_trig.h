// sin, cos and tan of four doubles for the non-linear steps of HooHash.
// Every value is bit for bit what SLEEF's 3.5-ULP AVX2 functions
// (Sleef_finz_{sin,cos,tan}d4_u35avx2, equal to the scalar u35 ones the
// network uses) return. Arguments from 1e14 up to 2^71, where SLEEF reduces
// them by 2*pi with its slow table method, take our own copy of that method:
// plain loads in place of gathers, and one reduction for all three functions.
// Any other vector goes to SLEEF itself.
#pragma once

#include <immintrin.h>

void hoohash_sincos4(__m256d x, __m256d *sin_x, __m256d *cos_x);
void hoohash_sincostan4(__m256d x, __m256d *sin_x, __m256d *cos_x, __m256d *tan_x);
// Eight arguments in two vectors: the same values, faster than two calls.
void hoohash_sincos8(const __m256d x[2], __m256d sin_x[2], __m256d cos_x[2]);
void hoohash_sincostan8(const __m256d x[2], __m256d sin_x[2], __m256d cos_x[2], __m256d tan_x[2]);
