// The LZW encoder's entry point for callers that know how much input there
// can be, such as the GIF writer with an image's pixel count: the encoder
// then sizes its working memory to what that input can need, which for
// small images is far less than for a full table.
#ifndef QKGIF_SRC_LZW_ENCODER_H
#define QKGIF_SRC_LZW_ENCODER_H

#include "qkgif.h"

#include <cstdint>

namespace qk {

// qkLZWCompress with its arguments already checked, for input of at most
// inputBound bytes (UINT64_MAX when unknown).  A chunk that would take the
// input past the bound stops coding with qkLZWResultBadInput, as a chunk
// with a bad count does.
[[nodiscard]] int32_t compressBoundedInput(const qkLZWCallbacks &callbacks, uint8_t rootBits, uint64_t inputBound) noexcept;

} // namespace qk

#endif
