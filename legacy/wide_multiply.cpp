// The full 128-bit product of two 64-bit integers, in one multiply.
#include "legacy/legacy.h"

namespace legacy {

uint64_t mul_64x64_128(uint64_t a, uint64_t b, uint64_t *high)
{
    unsigned __int128 p = (unsigned __int128)a * b;
    *high = uint64_t(p >> 64);
    return uint64_t(p);
}

} // namespace legacy
