// qkGifWriteFile: turns one public record into one block of a GIF89a stream.
//
// Every block goes out in a few pieces, one stream write each; the first
// piece that fails ends the call.  Records are checked before the first byte
// of their block is written, so a refused record leaves the file as it was.
#include "gif/image_writer.h"
#include "io/handle.h"
#include "qkgif.h"

#include <cstring>

namespace qk {
namespace {

inline constexpr int32_t maxDimension = 65535;
inline constexpr int32_t maxPaletteEntries = 256;

inline void putLittle16(uint8_t *at, int32_t value) noexcept
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// The 3-bit size field of a colour table for count entries, from 0 for 2 or 3
// entries to 7 for 256 to 511; 8 (whose low bits declare 2 entries) for
// counts below 2 or above 511.
[[nodiscard]] int tableSizeField(int32_t count) noexcept
{
    int field = 0;
    for (;;) {
        count >>= 1;
        if (count == 1)
            return field;
        if (++field == 8)
            return 8;
    }
}

// A colour table holds a power of two from 2 to 256 entries.  A colour count
// from 1 to 256 that is not one is rounded up, and the table filled with zero
// entries, so that every colour the host gave is written and declared.  Other
// counts return 0.
[[nodiscard]] int32_t tableEntries(int32_t colorCount) noexcept
{
    if (colorCount < 1 || colorCount > maxPaletteEntries)
        return 0;
    int32_t entries = 2;
    while (entries < colorCount)
        entries <<= 1;
    return entries;
}

// The size field for a colour count, whether or not a table is written.
[[nodiscard]] int declaredSizeField(int32_t colorCount) noexcept
{
    int32_t entries = tableEntries(colorCount);
    return tableSizeField(entries ? entries : colorCount) & 7;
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
    uint8_t triplets[maxPaletteEntries * 3] = {};
    (void)paletteToTriplets(palette, triplets, colorCount);
    return streamWrite(stream, triplets, size_t(tableEntries(colorCount)) * 3);
}

int writeSubBlocks(Stream *stream, const uint8_t *data, int32_t length) noexcept
{
    while (length > 0) {
        uint8_t size = static_cast<uint8_t>(length > 255 ? 255 : length);
        if (!streamWrite(stream, &size, 1) || !streamWrite(stream, data, size))
            return 0;
        data += size;
        length -= size;
    }
    return writePiece(stream, {0x00});
}

template <class Record>
[[nodiscard]] int writeGraphicControl(Stream *stream, const Record &record) noexcept
{
    uint8_t packed = static_cast<uint8_t>((record.disposal & 7) << 2 | (record.userInput & 1) << 1 |
                                          (record.transparent & 1));
    return writePiece(stream, {0x21, 0xF9}) &&
           writePiece(stream, {0x04, packed, static_cast<uint8_t>(record.delay),
                               static_cast<uint8_t>(record.delay >> 8), record.transparentIndex}) &&
           writePiece(stream, {0x00});
}

int32_t writeScreen(qkGifFile &handle, const qkGifScreenInfo &screen) noexcept
{
    bool withTable = screen.hasGlobalPalette != 0 && screen.palette;
    if (!validDimension(screen.width) || !validDimension(screen.height) ||
        (withTable && !tableEntries(screen.colorCount)))
        return -1;
    int field = declaredSizeField(screen.colorCount);
    uint8_t packed = static_cast<uint8_t>(field << 4);
    handle.globalBitDepth = field + 1;
    if (withTable)
        packed |= static_cast<uint8_t>(0x80 | (screen.sorted & 1) << 3 | field);

    uint8_t bytes[13] = {'G', 'I', 'F', '8', '9', 'a'};
    putLittle16(bytes + 6, screen.width);
    putLittle16(bytes + 8, screen.height);
    bytes[10] = packed;
    bytes[11] = static_cast<uint8_t>(screen.backgroundIndex);
    bytes[12] = 0;
    if (!streamWrite(handle.stream, bytes, sizeof bytes))
        return -1;
    if (withTable)
        (void)writeColorTable(handle.stream, screen.palette, screen.colorCount);
    return -1;
}

int32_t writeImage(qkGifFile &handle, const qkGifImageInfo &image) noexcept
{
    bool withTable = image.hasLocalPalette != 0 && image.palette;
    if (!validDimension(image.width) || !validDimension(image.height) || (image.width == 0 && image.height > 0) ||
        (!image.rowCallback && image.height > 0) || (withTable && !tableEntries(image.colorCount)))
        return -1;
    Stream *stream = handle.stream;
    if (image.hasGraphicControl && !writeGraphicControl(stream, image))
        return -1;
    if (!writePiece(stream, {0x2C}))
        return -1;

    // Any non-zero value means interlaced, for the flag and the row order alike.
    bool interlaced = image.interlaced != 0;
    uint8_t packed = interlaced ? 0x40 : 0x00;
    if (withTable)
        packed |= static_cast<uint8_t>(0x80 | (image.sorted & 1) << 5 | declaredSizeField(image.colorCount));
    uint8_t bytes[9];
    putLittle16(bytes, image.left);
    putLittle16(bytes + 2, image.top);
    putLittle16(bytes + 4, image.width);
    putLittle16(bytes + 6, image.height);
    bytes[8] = packed;
    if (!streamWrite(stream, bytes, sizeof bytes))
        return -1;
    if (withTable && !writeColorTable(stream, image.palette, image.colorCount))
        return -1;

    // A table of two entries has size bits 0 and so takes the screen's depth,
    // as an image without a table does.
    int sizeBits = packed & 7;
    ImageCodingParams params{image.width, image.height, sizeBits ? sizeBits + 1 : handle.globalBitDepth,
                             interlaced ? interlacedOrder : 0};
    return writeImageData(stream, image.rowCallback, image.rowUserData, params);
}

int32_t writePlainText(qkGifFile &handle, const qkGifPlainTextInfo &text) noexcept
{
    if (!validDimension(text.width) || !validDimension(text.height) || !validPayload(text.text, text.textLength))
        return -1;
    Stream *stream = handle.stream;
    if (text.hasGraphicControl && !writeGraphicControl(stream, text))
        return -1;
    if (!writePiece(stream, {0x21, 0x01}))
        return -1;
    uint8_t bytes[13] = {0x0C};
    putLittle16(bytes + 1, text.left);
    putLittle16(bytes + 3, text.top);
    putLittle16(bytes + 5, text.width);
    putLittle16(bytes + 7, text.height);
    bytes[9] = static_cast<uint8_t>(text.cellWidth);
    bytes[10] = static_cast<uint8_t>(text.cellHeight);
    bytes[11] = static_cast<uint8_t>(text.foregroundIndex);
    bytes[12] = static_cast<uint8_t>(text.backgroundIndex);
    if (!streamWrite(stream, bytes, sizeof bytes))
        return -1;
    (void)writeSubBlocks(stream, text.text, text.textLength);
    return -1;
}

int32_t writeComment(qkGifFile &handle, const qkGifCommentInfo &comment) noexcept
{
    if (!validPayload(comment.data, comment.length))
        return -1;
    if (writePiece(handle.stream, {0x21, 0xFE}))
        (void)writeSubBlocks(handle.stream, comment.data, comment.length);
    return -1;
}

int32_t writeApplication(qkGifFile &handle, const qkGifAppInfo &app) noexcept
{
    if (!validPayload(app.data, app.dataLength))
        return -1;
    if (!writePiece(handle.stream, {0x21, 0xFF}))
        return -1;
    uint8_t bytes[12] = {0x0B};
    std::memcpy(bytes + 1, app.identifier, sizeof app.identifier);
    std::memcpy(bytes + 9, app.authCode, sizeof app.authCode);
    if (streamWrite(handle.stream, bytes, sizeof bytes))
        (void)writeSubBlocks(handle.stream, app.data, app.dataLength);
    return -1;
}

} // namespace
} // namespace qk

extern "C" QKGIF_API int32_t qkGifWriteFile(qkGifHandle handle, int32_t kind, const void *record)
{
    if (!handle || !handle->stream || !record)
        return -1;
    switch (kind) {
    case qkGifKindScreen: return qk::writeScreen(*handle, *static_cast<const qkGifScreenInfo *>(record));
    case qkGifKindImage: return qk::writeImage(*handle, *static_cast<const qkGifImageInfo *>(record));
    case qkGifKindPlainText: return qk::writePlainText(*handle, *static_cast<const qkGifPlainTextInfo *>(record));
    case qkGifKindComment: return qk::writeComment(*handle, *static_cast<const qkGifCommentInfo *>(record));
    case qkGifKindApplication: return qk::writeApplication(*handle, *static_cast<const qkGifAppInfo *>(record));
    default: return -1;
    }
}
