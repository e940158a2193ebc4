// qkGifWriteFile: turns one public record into one block of a GIF89a stream.
//
// Every block goes out in a few pieces, one stream write each; the first
// piece that fails ends the call.  Records are checked before the first byte
// of their block is written, so a refused record leaves the file as it was.
//
// Results: kinds 1, 3, 4 and 5 give -1 when the whole block was written and 0
// when it was refused or a piece of it failed.  Kind 2 keeps -1 for "no image
// was coded" and so gives -1 only for a refused record; a failed piece, a
// failed image and a stream whose error indicator is set by the end of the
// image give 0, a complete image 1.
#include "gif/block_codes.h"
#include "gif/handle.h"
#include "gif/image_writer.h"
#include "gif_tables.h"
#include "io/byte_order.h"
#include "qkgif.h"

#include <cstring>

namespace qk {
namespace {

inline constexpr int32_t maxDimension = 65535;

inline constexpr int32_t blockWritten = -1;
inline constexpr int32_t blockFailed = 0;
inline constexpr int32_t imageRefused = -1;
inline constexpr int32_t imageFailed = 0;
inline constexpr int32_t imageWritten = 1;

// Numbers the records hold in 32 bits go into the file as their low 16.
inline void putLittle16(uint8_t *at, int32_t value) noexcept
{
    storeLittle16(at, static_cast<uint16_t>(value));
}

// A table the host asks to write holds 1 to 256 colours.
[[nodiscard]] bool writableTable(int32_t colorCount) noexcept
{
    return colorCount >= 1 && colorCount <= maxTableEntries;
}

// The size field the screen declares for colorCount, whether or not it
// writes a table: the table rule, which gives 256 entries for 257 to 511
// colours; larger counts declare 2.
[[nodiscard]] int declaredSizeField(int32_t colorCount) noexcept
{
    return colorCount < 2 * maxTableEntries ? tableSizeField(colorCount) : 0;
}

inline constexpr uint8_t codeSizeBeforeAnyScreen = 8;

// An image's code size, by the rule of gif_tables.h.  The screen's part of
// it is kept in the handle as defaultCodeSize, 0 before any screen.
[[nodiscard]] uint8_t imageCodeSize(const qkGifFile &handle, int localSizeField) noexcept
{
    if (localTableSetsCodeSize(localSizeField))
        return static_cast<uint8_t>(lzwCodeSize(localSizeField));
    return handle.defaultCodeSize ? static_cast<uint8_t>(handle.defaultCodeSize) : codeSizeBeforeAnyScreen;
}

[[nodiscard]] bool validDimension(int32_t value) noexcept
{
    return value >= 0 && value <= maxDimension;
}

[[nodiscard]] bool validPayload(const uint8_t *data, int32_t length) noexcept
{
    return length >= 0 && (data || length == 0);
}

[[nodiscard]] int writePiece(Stream *stream, std::initializer_list<uint8_t> bytes) noexcept
{
    return streamWrite(stream, bytes.begin(), bytes.size());
}

[[nodiscard]] int paletteToTriplets(const qkGifPaletteEntry *entries, uint8_t *destination, int32_t count) noexcept
{
    if (!entries || !destination || count <= 0)
        return 0;
    for (int32_t i = 0; i < count; ++i) {
        destination[3 * i] = entries[i].red;
        destination[3 * i + 1] = entries[i].green;
        destination[3 * i + 2] = entries[i].blue;
    }
    return 1;
}

// Writes colorCount entries padded with zero entries to tableEntries(colorCount).
[[nodiscard]] int writeColorTable(Stream *stream, const qkGifPaletteEntry *palette, int32_t colorCount) noexcept
{
    uint8_t triplets[maxTableEntries * 3] = {};
    (void)paletteToTriplets(palette, triplets, colorCount);
    return streamWrite(stream, triplets, size_t(tableEntries(colorCount)) * 3);
}

[[nodiscard]] int writeSubBlocks(Stream *stream, const uint8_t *data, int32_t length) noexcept
{
    while (length > 0) {
        uint8_t size = static_cast<uint8_t>(length > 255 ? 255 : length);
        if (!streamWrite(stream, &size, 1) || !streamWrite(stream, data, size))
            return 0;
        data += size;
        length -= size;
    }
    return writePiece(stream, {blockTerminator});
}

template <class Record>
[[nodiscard]] int writeGraphicControl(Stream *stream, const Record &record) noexcept
{
    uint8_t packed = static_cast<uint8_t>((record.disposal & 7) << 2 | (record.userInput & 1) << 1 |
                                          (record.transparent & 1));
    uint8_t fields[5] = {0x04, packed};
    putLittle16(fields + 2, record.delay);
    fields[4] = record.transparentIndex;
    return writePiece(stream, {extensionIntroducer, graphicControlLabel}) &&
           streamWrite(stream, fields, sizeof fields) && writePiece(stream, {blockTerminator});
}

int32_t writeScreen(qkGifFile &handle, const qkGifScreenInfo &screen) noexcept
{
    bool withTable = screen.hasGlobalPalette != 0 && screen.palette;
    if (!validDimension(screen.width) || !validDimension(screen.height) ||
        (withTable && !writableTable(screen.colorCount)))
        return blockFailed;
    int field = declaredSizeField(screen.colorCount);
    uint8_t packed = static_cast<uint8_t>(field << 4);
    handle.defaultCodeSize = static_cast<uint8_t>(lzwCodeSize(field));
    if (withTable)
        packed |= static_cast<uint8_t>(0x80 | (screen.sorted & 1) << 3 | field);

    uint8_t bytes[13] = {'G', 'I', 'F', '8', '9', 'a'};
    putLittle16(bytes + 6, screen.width);
    putLittle16(bytes + 8, screen.height);
    bytes[10] = packed;
    bytes[11] = static_cast<uint8_t>(screen.backgroundIndex);
    bytes[12] = 0;
    if (!streamWrite(handle.stream, bytes, sizeof bytes) ||
        (withTable && !writeColorTable(handle.stream, screen.palette, screen.colorCount)))
        return blockFailed;
    return blockWritten;
}

int32_t writeImage(qkGifFile &handle, const qkGifImageInfo &image) noexcept
{
    bool withTable = image.hasLocalPalette != 0 && image.palette;
    if (!validDimension(image.width) || !validDimension(image.height) || (image.width == 0 && image.height > 0) ||
        (!image.rowCallback && image.height > 0) || (withTable && !writableTable(image.colorCount)))
        return imageRefused;
    Stream *stream = handle.stream;
    if ((image.hasGraphicControl && !writeGraphicControl(stream, image)) || !writePiece(stream, {imageSeparator}))
        return imageFailed;

    // Any non-zero value means interlaced, for the flag and the row order alike.
    bool interlaced = image.interlaced != 0;
    uint8_t packed = interlaced ? 0x40 : 0x00;
    if (withTable)
        packed |= static_cast<uint8_t>(0x80 | (image.sorted & 1) << 5 | tableSizeField(image.colorCount));
    uint8_t bytes[9];
    putLittle16(bytes, image.left);
    putLittle16(bytes + 2, image.top);
    putLittle16(bytes + 4, image.width);
    putLittle16(bytes + 6, image.height);
    bytes[8] = packed;
    if (!streamWrite(stream, bytes, sizeof bytes) ||
        (withTable && !writeColorTable(stream, image.palette, image.colorCount)))
        return imageFailed;

    ImageCodingParams params{image.width, image.height, imageCodeSize(handle, packed & 7), interlaced};
    // The row callback runs inside this call: a write or close on this
    // handle from there would land in the middle of the image data.  Such
    // calls are refused, and the image fails at the row that made them.
    handle.writingImage = 1;
    handle.callDuringImage = 0;
    int written = writeImageData(stream, image.rowCallback, image.rowUserData, params, handle.callDuringImage);
    handle.writingImage = 0;
    if (!written)
        return imageFailed;
    // A write that failed before this image (or a failure the bridge's own
    // writes could not see) leaves the error indicator set: the image may
    // stand in the file, but the file is not whole.
    return streamFailed(stream) ? imageFailed : imageWritten;
}

int32_t writePlainText(qkGifFile &handle, const qkGifPlainTextInfo &text) noexcept
{
    if (!validDimension(text.width) || !validDimension(text.height) || !validPayload(text.text, text.textLength))
        return blockFailed;
    Stream *stream = handle.stream;
    if ((text.hasGraphicControl && !writeGraphicControl(stream, text)) ||
        !writePiece(stream, {extensionIntroducer, plainTextLabel}))
        return blockFailed;
    uint8_t bytes[13] = {0x0C};
    putLittle16(bytes + 1, text.left);
    putLittle16(bytes + 3, text.top);
    putLittle16(bytes + 5, text.width);
    putLittle16(bytes + 7, text.height);
    bytes[9] = static_cast<uint8_t>(text.cellWidth);
    bytes[10] = static_cast<uint8_t>(text.cellHeight);
    bytes[11] = static_cast<uint8_t>(text.foregroundIndex);
    bytes[12] = static_cast<uint8_t>(text.backgroundIndex);
    if (!streamWrite(stream, bytes, sizeof bytes) || !writeSubBlocks(stream, text.text, text.textLength))
        return blockFailed;
    return blockWritten;
}

int32_t writeComment(qkGifFile &handle, const qkGifCommentInfo &comment) noexcept
{
    if (!validPayload(comment.data, comment.length) ||
        !writePiece(handle.stream, {extensionIntroducer, commentLabel}) ||
        !writeSubBlocks(handle.stream, comment.data, comment.length))
        return blockFailed;
    return blockWritten;
}

int32_t writeApplication(qkGifFile &handle, const qkGifAppInfo &app) noexcept
{
    if (!validPayload(app.data, app.dataLength) || !writePiece(handle.stream, {extensionIntroducer, applicationLabel}))
        return blockFailed;
    uint8_t bytes[12] = {0x0B};
    std::memcpy(bytes + 1, app.identifier, sizeof app.identifier);
    std::memcpy(bytes + 9, app.authCode, sizeof app.authCode);
    if (!streamWrite(handle.stream, bytes, sizeof bytes) || !writeSubBlocks(handle.stream, app.data, app.dataLength))
        return blockFailed;
    return blockWritten;
}

} // namespace
} // namespace qk

extern "C" QKGIF_API int32_t qkGifWriteFile(qkGifHandle handle, int32_t kind, const void *record)
{
    // Nothing to write to: no block was written.
    if (!handle || !handle->stream)
        return qk::blockFailed;
    if (handle->writingImage) {
        handle->callDuringImage = 1;
        return qk::blockFailed;
    }
    // Nothing to write: an image is refused, with the file still as it was.
    if (!record)
        return kind == qkGifKindImage ? qk::imageRefused : qk::blockFailed;
    switch (kind) {
    case qkGifKindScreen: return qk::writeScreen(*handle, *static_cast<const qkGifScreenInfo *>(record));
    case qkGifKindImage: return qk::writeImage(*handle, *static_cast<const qkGifImageInfo *>(record));
    case qkGifKindPlainText: return qk::writePlainText(*handle, *static_cast<const qkGifPlainTextInfo *>(record));
    case qkGifKindComment: return qk::writeComment(*handle, *static_cast<const qkGifCommentInfo *>(record));
    case qkGifKindApplication: return qk::writeApplication(*handle, *static_cast<const qkGifAppInfo *>(record));
    default: return qk::blockFailed;
    }
}
