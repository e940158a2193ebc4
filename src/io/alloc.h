// The allocator layer: every block of working memory the library uses comes
// zero-filled from allocateZeroed() and goes back through release().  Owners
// hold blocks in Owned<> so that an early return on a failure path frees them.
#ifndef QKGIF_SRC_IO_ALLOC_H
#define QKGIF_SRC_IO_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace qk {

// Returns a zero-filled block of size bytes (at least one byte is always
// reserved, so a size of 0 still yields a distinct block), or null.
[[nodiscard]] void *allocateZeroed(std::size_t size) noexcept;

// Returns a block from allocateZeroed() to the C library.  Null is ignored.
void release(void *block) noexcept;

struct Releaser {
    void operator()(void *block) const noexcept { release(block); }
};

template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// A zero-filled T.  Only for types whose all-zero bytes are a valid value.
template <class T>
[[nodiscard]] Owned<T> allocateObject() noexcept
{
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    return Owned<T>(static_cast<T *>(allocateZeroed(sizeof(T))));
}

// count zero-filled Ts, or null when memory runs out or the size overflows.
template <class T>
[[nodiscard]] Owned<T[]> allocateArray(std::size_t count) noexcept
{
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    if (count > SIZE_MAX / sizeof(T))
        return Owned<T[]>();
    return Owned<T[]>(static_cast<T *>(allocateZeroed(count * sizeof(T))));
}

} // namespace qk

#endif
