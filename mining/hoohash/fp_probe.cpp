// Compiled with the flags of the hashing code; a fused multiply-add here would
// mean the hash could silently differ from the network's.
#include "mining/hoohash/fp_probe.h"

__attribute__((noinline)) double hoohash_probe_mul_add(double a, double b, double c)
{
    return a * b + c;
}
