// The single-lane scrypt ROMix core on SSE2 vectors.
#include "legacy/legacy.h"
#include "legacy/romix_body.h"

namespace legacy {

void scrypt_romix_x1_sse2(void *X, void *V, uint64_t N) { romix_body<sse2_ops, 1>::run(X, V, N); }

} // namespace legacy
