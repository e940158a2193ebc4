// The bytes that name the blocks of a GIF stream.  The reader dispatches on
// them and the writer puts them in front of every block, so both take them
// from here.
#ifndef QKGIF_SRC_GIF_BLOCK_CODES_H
#define QKGIF_SRC_GIF_BLOCK_CODES_H

#include <cstdint>

namespace qk {

// Introducers: the first byte of a block.
inline constexpr uint8_t extensionIntroducer = 0x21;
inline constexpr uint8_t imageSeparator = 0x2C;
inline constexpr uint8_t trailer = 0x3B;

// Labels: the byte after an extension introducer.
inline constexpr uint8_t plainTextLabel = 0x01;
inline constexpr uint8_t graphicControlLabel = 0xF9;
inline constexpr uint8_t commentLabel = 0xFE;
inline constexpr uint8_t applicationLabel = 0xFF;

// The size byte 0 that ends a chain of data sub-blocks.
inline constexpr uint8_t blockTerminator = 0x00;

} // namespace qk

#endif
