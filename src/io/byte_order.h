// Little-endian loads and stores of 16, 32 and 64 bits at any address: GIF
// stores its numbers little-endian, and the LZW code stream packs its codes
// from the lowest bit up.  The copies through memcpy compile to single moves
// where the machine allows unaligned access.
#ifndef QKGIF_SRC_IO_BYTE_ORDER_H
#define QKGIF_SRC_IO_BYTE_ORDER_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qk {

template <class Word>
[[nodiscard]] constexpr Word littleEndian(Word word) noexcept
{
    static_assert(std::is_unsigned_v<Word> && (sizeof word == 2 || sizeof word == 4 || sizeof word == 8));
    if constexpr (std::endian::native == std::endian::little)
        return word;
    else if constexpr (sizeof word == 2)
        return __builtin_bswap16(word);
    else if constexpr (sizeof word == 4)
        return __builtin_bswap32(word);
    else
        return __builtin_bswap64(word);
}

template <class Word>
[[nodiscard]] inline Word loadLittle(const uint8_t *bytes) noexcept
{
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return littleEndian(word);
}

template <class Word>
inline void storeLittle(uint8_t *bytes, Word word) noexcept
{
    word = littleEndian(word);
    std::memcpy(bytes, &word, sizeof word);
}

[[nodiscard]] inline uint16_t loadLittle16(const uint8_t *bytes) noexcept { return loadLittle<uint16_t>(bytes); }
[[nodiscard]] inline uint32_t loadLittle32(const uint8_t *bytes) noexcept { return loadLittle<uint32_t>(bytes); }
[[nodiscard]] inline uint64_t loadLittle64(const uint8_t *bytes) noexcept { return loadLittle<uint64_t>(bytes); }
inline void storeLittle16(uint8_t *bytes, uint16_t word) noexcept { storeLittle(bytes, word); }
inline void storeLittle32(uint8_t *bytes, uint32_t word) noexcept { storeLittle(bytes, word); }
inline void storeLittle64(uint8_t *bytes, uint64_t word) noexcept { storeLittle(bytes, word); }

} // namespace qk

#endif
