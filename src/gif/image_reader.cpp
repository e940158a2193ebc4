// The bridge between the GIF reader and the LZW decoder: readDataBlock feeds
// the decoder one data sub-block per call, and deliverRow receives its
// output.  The decoder's output chunk size is the image width, so every chunk
// it hands over is one row, delivered in place without a copy.
#include "gif/image_reader.h"

#include "io/alloc.h"
#include "lzw/codes.h"

namespace qk {
namespace {

// The largest data sub-block, and spare bytes that are never handed over.
inline constexpr size_t blockBufferSize = 258;

struct ImageReadContext {
    const ImageCodingParams *params;
    RowCursor cursor;
    uint8_t *blockBuffer;
    Stream *stream;
    qkGifCallback callback;
    void *userData;
    // Set once readDataBlock met the block terminator or a failed read:
    // nothing of the image's data chain is left to pass over then.
    bool chainEnded;
    // Set when the file ended (or could not be read) before the terminator.
    bool fileEnded;
};

// 1 with the next sub-block, or with what the end of the file left of it; -1
// at the block terminator; 0 when the file could not be read.  The decoder
// takes both of the latter as the end of its input, so a file cut short
// inside an image keeps the rows decoded so far; the image then counts as
// cut, not decoded.
int32_t readDataBlock(int32_t *count, const uint8_t **data, void *userData)
{
    auto &context = *static_cast<ImageReadContext *>(userData);
    uint8_t size;
    if (!streamReadByte(context.stream, size)) {
        context.chainEnded = context.fileEnded = true;
        return 0;
    }
    if (size == 0) {
        context.chainEnded = true;
        *count = 0;
        *data = nullptr;
        return -1;
    }
    // A sub-block cut short by the end of the file hands over what it has.
    size_t got = streamReadUpTo(context.stream, context.blockBuffer, size);
    if (got < size) {
        context.chainEnded = context.fileEnded = true;
        if (got == 0)
            return 0;
    }
    *count = static_cast<int32_t>(got);
    *data = context.blockBuffer;
    return 1;
}

// Hands one row to the host; 0 once the image has no row left, which the
// decoder takes as a failure unless it is its last, short chunk.
int32_t deliverRow(int32_t count, const uint8_t *data, void *userData)
{
    auto &context = *static_cast<ImageReadContext *>(userData);
    const ImageCodingParams &params = *context.params;
    if (rowCursorExhausted(context.cursor, params.height))
        return 0;
    qkGifRowInfo row{};
    row.row = context.cursor.row;
    row.count = count;
    row.one = 1;
    // The host only reads the row; the record's pointer is writable because
    // the same record carries rows the host fills when writing.
    row.pixels = const_cast<uint8_t *>(data);
    row.width = params.width;
    context.callback(qkGifKindRow, &row, context.userData);
    advanceRowCursor(context.cursor, params.height, params.interlaced);
    return 1;
}

} // namespace

ImageOutcome readImageData(Stream *stream, qkGifCallback callback, void *userData, const ImageCodingParams &params,
                           ImageReadWorkspace &workspace) noexcept
{
    // Above 11 bits a 4096-code table has no room for strings: the image
    // fails before any of its data is read.
    if (params.codeSize > maxRootBits)
        return ImageOutcome::failed;
    ImageReadContext context{&params, startRowCursor(), nullptr, stream, callback, userData, false, false};
    if (!workspace.blockBuffer && !(workspace.blockBuffer = allocateArray<uint8_t>(blockBufferSize)))
        return ImageOutcome::failed;
    context.blockBuffer = workspace.blockBuffer.get();

    // A width of 0 gives the decoder no room for output: it checks and skips
    // the data and delivers no row.
    qkLZWCallbacks callbacks{readDataBlock, deliverRow, &context, params.width};
    if (decodeCodeStream(workspace.decoder, callbacks, static_cast<uint8_t>(params.codeSize)) != qkLZWResultOk)
        return ImageOutcome::failed;
    // The decoder stops at the end code, but some encoders leave sub-blocks
    // behind it.  Passing over them to the terminator lets the next block be
    // read.  A file that ends before the terminator is cut, even when every
    // pixel came before the cut.
    if (context.fileEnded || (!context.chainEnded && !skipSubBlocks(stream)))
        return ImageOutcome::cut;
    return ImageOutcome::decoded;
}

int skipSubBlocks(Stream *stream) noexcept
{
    // Reads rather than seeks: the bytes are mostly in the stream's buffer
    // already, and a pipe cannot seek at all.
    uint8_t discarded[255];
    uint8_t size;
    for (;;) {
        if (!streamReadByte(stream, size))
            return 0;
        if (size == 0)
            return 1;
        if (streamReadUpTo(stream, discarded, size) < size)
            return 0;
    }
}

} // namespace qk
