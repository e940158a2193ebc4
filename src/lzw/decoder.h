// The LZW decoder's entry point for callers that decode several streams in a
// row, such as the images of one GIF file: the working memory of one stream
// is kept for the next instead of being allocated and cleared again.
#ifndef QKGIF_SRC_LZW_DECODER_H
#define QKGIF_SRC_LZW_DECODER_H

#include "io/alloc.h"
#include "qkgif.h"

#include <cstddef>
#include <cstdint>

namespace qk {

struct DecoderTable;

struct DecoderWorkspace {
    Owned<uint8_t[]> window;
    size_t windowBytes = 0;
    Owned<DecoderTable> table;
    // The stream offset, modulo 2^32, of a stream's first byte.  Offsets only
    // date occurrences in the window, so any start decodes alike; tests start
    // close to 2^32 to cover the wrap of the offsets.
    uint32_t firstOffset = 0;
    // How many codes from 0 up hold their root's string: a stream with n
    // root bits sets up the roots below 2^n once, and every later stream with
    // at most n root bits finds them in place (a stream overwrites only the
    // codes from its own clear code up).
    unsigned rootsReady = 0;
    // The window length for chunks of ringChunkSize bytes, worked out once
    // for the images of one file, which mostly share a width.
    int32_t ringChunkSize = 0;
    size_t ringLength = 0;
};

// qkLZWDecompress with rootBits already checked (at most 11), using and
// filling workspace: what it lacks, or a window too small for this stream's
// chunk size, is allocated first.
[[nodiscard]] int32_t decodeCodeStream(DecoderWorkspace &workspace, const qkLZWCallbacks &callbacks,
                                       uint8_t rootBits) noexcept;

} // namespace qk

#endif
