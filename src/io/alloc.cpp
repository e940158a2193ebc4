#include "io/alloc.h"

#include <cstdlib>

#ifdef QKGIF_TEST_SEAMS
#include "io/alloc_testing.h"

#include <atomic>

namespace {
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> failAt{0};
std::atomic<int64_t> live{0};
} // namespace

namespace qk::testing {
void failAllocation(int64_t n) noexcept { failAt = n == 0 ? 0 : allocations + n; }
int64_t allocationCount() noexcept { return allocations; }
int64_t liveAllocations() noexcept { return live; }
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
    if (block)
        ++live;
#endif
    return block;
}

void release(void *block) noexcept
{
#ifdef QKGIF_TEST_SEAMS
    if (block)
        --live;
#endif
    std::free(block);
}

} // namespace qk
