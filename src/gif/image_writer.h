// Encodes the rows of one GIF image, requested from the host, as image data.
#ifndef QKGIF_SRC_GIF_IMAGE_WRITER_H
#define QKGIF_SRC_GIF_IMAGE_WRITER_H

#include "gif/row_order.h"
#include "io/stream.h"
#include "qkgif.h"

namespace qk {

// Writes the LZW minimum code size byte params.codeSize (2 to 8, as the
// writer works it out), the code stream of the rows that callback supplies
// (kind 10, in the image's row order) as data sub-blocks, and the block
// terminator.  Returns 1 when the code stream was completed
// and every byte of it written; 0 when memory ran out, the code size byte
// could not be written, or the encoder stopped (a failure status from the
// host, or a pixel too large for the code size), and no terminator is
// written then; 0 also when a sub-block or the terminator could not be
// written, after the encoder has coded every row.  callDuringImage is read
// after each row: once it is non-zero, the host called the handle from its
// row callback, and the encoder stops as for a failure status.
[[nodiscard]] int writeImageData(Stream *stream, qkGifCallback callback, void *userData,
                                 const ImageCodingParams &params, const int32_t &callDuringImage) noexcept;

} // namespace qk

#endif
