// Little-endian 32-bit access to unaligned bytes, for merging codes into and
// cutting them out of a byte stream.
#ifndef QKGIF_SRC_LZW_BIT_PACKING_H
#define QKGIF_SRC_LZW_BIT_PACKING_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace qk {

[[nodiscard]] inline uint32_t loadLittle32(const uint8_t *bytes) noexcept
{
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap32(word);
    return word;
}

inline void storeLittle32(uint8_t *bytes, uint32_t word) noexcept
{
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap32(word);
    std::memcpy(bytes, &word, sizeof word);
}

} // namespace qk

#endif
