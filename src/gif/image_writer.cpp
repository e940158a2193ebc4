// The bridge between the GIF writer and the LZW encoder: fetchRow asks the
// host for the next row, and writeDataBlock writes each 255-byte block of
// encoder output as one data sub-block.
//
// The encoder does not act on the results of its write procedure, so coding
// goes on past a sub-block that could not be written; writeDataBlock notes
// the failure in the context, and the image then fails when the code stream
// is done.
#include "gif/image_writer.h"

#include "gif/block_codes.h"
#include "io/alloc.h"
#include "lzw/encoder.h"

namespace qk {
namespace {

inline constexpr int32_t subBlockSize = 255;

struct ImageWriteContext {
    const ImageCodingParams *params;
    RowCursor cursor;
    uint8_t *rowBuffer;
    Stream *stream;
    qkGifCallback callback;
    void *userData;
    // Set by a call on the handle that the host made from its row callback.
    const int32_t *callDuringImage;
    bool writeFailed;
};

// The host's status for the row goes to the encoder unchanged: 1 the row is
// in the buffer, 2 no more rows, anything else a failure.
int32_t fetchRow(int32_t *count, const uint8_t **data, void *userData)
{
    auto &context = *static_cast<ImageWriteContext *>(userData);
    const ImageCodingParams &params = *context.params;
    if (rowCursorExhausted(context.cursor, params.height))
        return qkLZWInputEnd;
    qkGifRowInfo row{};
    row.row = context.cursor.row;
    row.count = params.width;
    row.one = 1;
    row.pixels = context.rowBuffer;
    row.width = params.width;
    int32_t status = context.callback(qkGifKindRow, &row, context.userData);
    if (*context.callDuringImage)
        status = qkLZWInputFailed;
    advanceRowCursor(context.cursor, params.height, params.interlaced);
    *count = params.width;
    *data = context.rowBuffer;
    return status;
}

int32_t writeDataBlock(int32_t count, const uint8_t *data, void *userData)
{
    auto &context = *static_cast<ImageWriteContext *>(userData);
    uint8_t size = static_cast<uint8_t>(count);
    if (streamWrite(context.stream, &size, 1) && streamWrite(context.stream, data, size_t(count)))
        return 1;
    context.writeFailed = true;
    return 0;
}

} // namespace

int writeImageData(Stream *stream, qkGifCallback callback, void *userData, const ImageCodingParams &params,
                   const int32_t &callDuringImage) noexcept
{
    Owned<uint8_t[]> rowBuffer = allocateArray<uint8_t>(size_t(params.width));
    if (!rowBuffer)
        return 0;
    ImageWriteContext context{&params, startRowCursor(), rowBuffer.get(), stream, callback, userData,
                              &callDuringImage, false};

    uint8_t codeSize = static_cast<uint8_t>(params.codeSize);
    if (!streamWrite(stream, &codeSize, 1))
        return 0;
    qkLZWCallbacks callbacks{fetchRow, writeDataBlock, &context, subBlockSize};
    // The row source hands over at most width * height bytes.
    if (compressBoundedInput(callbacks, codeSize, uint64_t(params.width) * uint64_t(params.height)) != qkLZWResultOk)
        return 0;
    return streamWrite(stream, &blockTerminator, 1) && !context.writeFailed;
}

} // namespace qk
