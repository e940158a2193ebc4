// The parts of the Wuffs release the benchmark uses: its base and its GIF
// decoder.  Both the peer's implementation and the benchmark's declarations
// include this before the release.
#ifndef QKGIF_BENCH_WUFFS_MODULES_H
#define QKGIF_BENCH_WUFFS_MODULES_H

#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF

#endif
