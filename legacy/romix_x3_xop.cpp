// The three-lane scrypt ROMix core for XOP processors: three blocks in lock
// step on 128-bit vectors.
#include "legacy/legacy.h"
#include "legacy/romix_body.h"

namespace legacy {

void scrypt_romix_x3_xop(void *X, void *V, uint64_t N) { romix_body<xop_ops, 3>::run(X, V, N); }

} // namespace legacy
