// The three-lane scrypt ROMix core for AVX processors: three blocks in lock
// step on 128-bit vectors.
#include "legacy/legacy.h"
#include "legacy/romix_body.h"

namespace legacy {

void scrypt_romix_x3_avx(void *X, void *V, uint64_t N) { romix_body<avx_ops, 3>::run(X, V, N); }

} // namespace legacy
