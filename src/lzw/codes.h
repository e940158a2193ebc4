// The codes of GIF LZW, which the encoder and the decoder share.
//
// With n root bits, codes 0 to 2^n - 1 are the roots (one-byte strings),
// 2^n is the clear code and 2^n + 1 the end code; strings added while
// coding take the codes from 2^n + 2 up to tableCodes - 1.  Codes are at
// most maxCodeWidth bits wide, so the table holds 2^maxCodeWidth codes.
// The coders keep the strings in layouts of their own, tuned for their
// lookups: a generation-tagged open-addressing hash in encoder.cpp; lengths,
// tails and window positions in decoder.cpp.
#ifndef QKGIF_SRC_LZW_CODES_H
#define QKGIF_SRC_LZW_CODES_H

#include <cstdint>

namespace qk {

inline constexpr int maxCodeWidth = 12;
inline constexpr int tableCodes = 1 << maxCodeWidth;
inline constexpr unsigned codeMask = tableCodes - 1; // the bits of one code

// Above 11 root bits the first code would be wider than maxCodeWidth and
// the table would have no room for strings.
inline constexpr int maxRootBits = maxCodeWidth - 1;

// Marks "no code" where a code is expected; no valid code has these bits.
inline constexpr uint16_t noCode = 0xFFFF;

[[nodiscard]] constexpr unsigned clearCodeOf(unsigned rootBits) noexcept { return 1u << rootBits; }
[[nodiscard]] constexpr unsigned endCodeOf(unsigned rootBits) noexcept { return clearCodeOf(rootBits) + 1; }
// The first code of a string added while coding.
[[nodiscard]] constexpr unsigned firstStringOf(unsigned rootBits) noexcept { return clearCodeOf(rootBits) + 2; }

} // namespace qk

#endif
