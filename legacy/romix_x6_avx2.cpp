// The six-lane scrypt ROMix core for AVX2 processors: three pairs of blocks in
// lock step, each 256-bit row holding the same row of two blocks.
#include "legacy/legacy.h"
#include "legacy/romix_body.h"

namespace legacy {

void scrypt_romix_x6(void *X, void *V, uint64_t N) { romix_body<avx2_ops, 3>::run(X, V, N); }

} // namespace legacy
