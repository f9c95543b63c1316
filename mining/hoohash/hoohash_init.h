// Process-wide preparation of the hashing code, done once before any miner
// thread starts.
#pragma once

// BLAKE3 detects the processor's features on its first use and caches them in
// a plain global; hashing once here, on one thread, keeps the miners from
// racing on that first write. The form of the fast path is picked here too.
void hoohash_global_init();
