// AES encryption rounds on AES-NI: one round, and ten rounds under ten
// consecutive keys. Operands may stand at any address.
#include <wmmintrin.h>

#include "legacy/legacy.h"

namespace legacy {

void aes_round_once(const void *in, void *out, const void *key)
{
    __m128i s = _mm_loadu_si128(static_cast<const __m128i *>(in));
    __m128i k = _mm_loadu_si128(static_cast<const __m128i *>(key));
    _mm_storeu_si128(static_cast<__m128i *>(out), _mm_aesenc_si128(s, k));
}

void aes_rounds_ten(void *state, const void *keys)
{
    auto *k = static_cast<const __m128i *>(keys);
    __m128i s = _mm_loadu_si128(static_cast<const __m128i *>(state));
    for (int i = 0; i < 10; i++)
        s = _mm_aesenc_si128(s, _mm_loadu_si128(k + i));
    _mm_storeu_si128(static_cast<__m128i *>(state), s);
}

} // namespace legacy
