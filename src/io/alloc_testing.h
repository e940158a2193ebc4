// Test seam of the allocator layer.  It exists only in the test build of the
// library (QKGIF_TEST_SEAMS); the shared library has neither the seam nor any
// of its state.
#ifndef QKGIF_SRC_IO_ALLOC_TESTING_H
#define QKGIF_SRC_IO_ALLOC_TESTING_H

#include <cstdint>

namespace qk::testing {

// Makes the n-th allocation from now on fail (1 = the next one); 0 disarms.
void failAllocation(int64_t n) noexcept;

// Allocations made since the process started, successful or not.
int64_t allocationCount() noexcept;

// Blocks allocated and not yet released.
int64_t liveAllocations() noexcept;

// The most bytes held at once (as the C library reserved them) since the
// last reset, and a reset to what is held now.
int64_t peakLiveBytes() noexcept;
void resetPeakLiveBytes() noexcept;

} // namespace qk::testing

#endif
