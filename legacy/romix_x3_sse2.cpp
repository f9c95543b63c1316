// The three-lane scrypt ROMix core for SSE2 processors: three blocks in lock
// step on 128-bit vectors.
#include "legacy/legacy.h"
#include "legacy/romix_body.h"

namespace legacy {

void scrypt_romix_x3_sse2(void *X, void *V, uint64_t N) { romix_body<sse2_ops, 3>::run(X, V, N); }

} // namespace legacy
