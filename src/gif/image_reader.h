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

// Reads the data sub-blocks that start at the stream position and hands each
// decoded row to callback as a kind-10 record, in the image's row order.
// Returns 1 when the LZW decoder finished without error (also for data cut
// short by the end of the file), 0 when the code stream was corrupt, held
// more complete rows than the image, or memory ran out.  After a 1 the
// stream stands behind the chain's terminator (or at the end of the file),
// sub-blocks left behind the end code passed over; after a 0 it stands
// where decoding stopped.
[[nodiscard]] int readImageData(Stream *stream, qkGifCallback callback, void *userData,
                                const ImageCodingParams &params, ImageReadWorkspace &workspace) noexcept;

// Passes over the rest of a chain of data sub-blocks, its terminator
// included.  1 when the terminator was read, 0 when the file ended first.
[[nodiscard]] int skipSubBlocks(Stream *stream) noexcept;

} // namespace qk

#endif
