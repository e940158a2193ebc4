/*
 * Blocks come zero-filled from calloc and go back through free. In the test build both paths also
 * keep atomic counts of calls, live blocks and bytes, and one chosen call can be made to return
 * null. Bytes are counted as the C library's size for the block, which can exceed the size asked
 * for.
 */
#include "io/alloc.h"

#include <cstdlib>

#ifdef QKGIF_TEST_SEAMS
#include "io/alloc_testing.h"

#include <atomic>
#include <malloc.h>

namespace {
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> failAt{0};
std::atomic<int64_t> live{0};
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

std::size_t blockSize(void *block) noexcept
{
#ifdef _WIN32
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}

void countBytes(void *block, int64_t sign) noexcept
{
    int64_t now = liveBytes += sign * static_cast<int64_t>(blockSize(block));
    int64_t peak = peakBytes;
    // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
    // one.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}
} // namespace

namespace qk::testing {
// With 5 calls made, n = 2 stores 7: the sixth call succeeds and the seventh returns null.
void failAllocation(int64_t n) noexcept { failAt = n == 0 ? 0 : allocations + n; }
int64_t allocationCount() noexcept { return allocations; }
int64_t liveAllocations() noexcept { return live; }
int64_t peakLiveBytes() noexcept { return peakBytes; }
void resetPeakLiveBytes() noexcept { peakBytes = liveBytes.load(); }
} // namespace qk::testing
#endif

namespace qk {

void *allocateZeroed(std::size_t size) noexcept
{
#ifdef QKGIF_TEST_SEAMS
    if (++allocations == failAt)
        return nullptr;
#endif
    void *block = std::calloc(1, size == 0 ? 1 : size);
#ifdef QKGIF_TEST_SEAMS
    if (block) {
        ++live;
        countBytes(block, 1);
    }
#endif
    return block;
}

void release(void *block) noexcept
{
#ifdef QKGIF_TEST_SEAMS
    if (block) {
        --live;
        // The block's size can be read only before free.
        countBytes(block, -1);
    }
#endif
    std::free(block);
}

} // namespace qk
