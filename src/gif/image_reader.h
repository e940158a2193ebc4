// Decodes the image data of one GIF image into rows for the host.
#ifndef QKGIF_SRC_GIF_IMAGE_READER_H
#define QKGIF_SRC_GIF_IMAGE_READER_H

#include "gif/row_order.h"
#include "io/stream.h"
#include "qkgif.h"

namespace qk {

// Reads the data sub-blocks that start at the stream position and hands each
// decoded row to callback as a kind-10 record, in the image's row order.
// Returns 1 when the LZW decoder finished without error (also for data cut
// short by the end of the file), 0 when the code stream was corrupt, held
// more complete rows than the image, or memory ran out.
[[nodiscard]] int readImageData(Stream *stream, qkGifCallback callback, void *userData,
                                const ImageCodingParams &params) noexcept;

} // namespace qk

#endif
