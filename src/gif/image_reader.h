// Decodes the image data of one GIF image into rows for the host.
#ifndef QKGIF_SRC_GIF_IMAGE_READER_H
#define QKGIF_SRC_GIF_IMAGE_READER_H

#include "gif/row_order.h"
#include "io/alloc.h"
#include "io/stream.h"
#include "lzw/decoder.h"
#include "qkgif.h"

namespace qk {

// Working memory for the images of one read call, allocated at the first
// image and used again by the next ones.
struct ImageReadWorkspace {
    Owned<uint8_t[]> blockBuffer;
    DecoderWorkspace decoder;
};

// How the data of one image ended.
enum class ImageOutcome {
    failed,  // corrupt code stream, more complete rows than the image, or no memory
    decoded, // the code stream ended and so did the chain, at its terminator
    cut      // the file ended inside the chain: every pixel before the cut was delivered
};

// Reads the data sub-blocks that start at the stream position and hands each
// decoded row to callback as a kind-10 record, in the image's row order.  A
// code stream that ends early still counts as decoded when its chain is
// terminated.  After decoded the stream stands behind the chain's
// terminator, sub-blocks left behind the end code passed over; after cut at
// the end of the file; after failed where decoding stopped.
[[nodiscard]] ImageOutcome readImageData(Stream *stream, qkGifCallback callback, void *userData,
                                         const ImageCodingParams &params, ImageReadWorkspace &workspace) noexcept;

// Passes over the rest of a chain of data sub-blocks, its terminator
// included.  1 when the terminator was read, 0 when the file ended first.
[[nodiscard]] int skipSubBlocks(Stream *stream) noexcept;

} // namespace qk

#endif
