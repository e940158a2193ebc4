// qkGifReadFile: parses a GIF stream block by block and reports each block to
// the host as a record.
//
// One call reads from where the stream stands to the trailer, the end of the
// file, or the first block at which it stops.  Graphic control extensions are
// held pending and folded into the image or plain text record that follows.
// Each extension's data chain is walked twice, once with seeks to add up its
// size and once to read it, so that its data needs one allocation of exactly
// the right size.  Palettes live in one scratch area of the call.
#include "gif/image_reader.h"
#include "io/alloc.h"
#include "io/handle.h"
#include "qkgif.h"

#include <climits>
#include <cstring>

namespace qk {
namespace {

inline constexpr uint8_t extensionIntroducer = 0x21;
inline constexpr uint8_t imageSeparator = 0x2C;
inline constexpr uint8_t graphicControlLabel = 0xF9;
inline constexpr uint8_t plainTextLabel = 0x01;
inline constexpr uint8_t commentLabel = 0xFE;
inline constexpr uint8_t applicationLabel = 0xFF;

[[nodiscard]] inline int32_t little16(const uint8_t *bytes) noexcept
{
    return bytes[0] | bytes[1] << 8;
}

struct PaletteScratch {
    uint8_t triplets[256 * 3];
    qkGifPaletteEntry entries[256];
};

struct GraphicControl {
    bool pending;
    uint8_t packed;
    int32_t delay;
    uint8_t transparentIndex;
};

struct ReadCall {
    Stream *stream;
    qkGifCallback callback;
    void *userData;
    int32_t result;
    GraphicControl control;
    PaletteScratch palette;
    ImageReadWorkspace images;
};

void tripletsToPalette(const uint8_t *triplets, qkGifPaletteEntry *entries, int32_t count) noexcept
{
    if (!triplets || !entries || count <= 0)
        return;
    for (int32_t i = 0; i < count; ++i)
        entries[i] = qkGifPaletteEntry{triplets[3 * i], triplets[3 * i + 1], triplets[3 * i + 2], 0};
}

// Reads a colour table with the size field `sizeField` into the scratch area.
[[nodiscard]] int readPalette(ReadCall &call, unsigned sizeField, int32_t &count) noexcept
{
    count = 2 << (sizeField & 7);
    if (!streamRead(call.stream, call.palette.triplets, size_t(count) * 3))
        return 0;
    tripletsToPalette(call.palette.triplets, call.palette.entries, count);
    return 1;
}

// The number of data bytes in the chain of sub-blocks at the stream position,
// which is left where it was.  0 for an empty chain, a failed skip, or a
// total beyond what a record's length can carry.
[[nodiscard]] int64_t measureSubBlocks(Stream *stream) noexcept
{
    int64_t start = streamTell(stream);
    if (start < 0)
        return 0;
    int64_t total = 0;
    uint8_t size;
    while (streamRead(stream, &size, 1) && size != 0) {
        total += size;
        if (total > INT32_MAX || streamSeek(stream, size, SeekOrigin::current) != 0) {
            total = 0;
            break;
        }
    }
    (void)streamSeek(stream, start, SeekOrigin::start);
    return total;
}

// Reads the chain at the stream position into buffer, which holds capacity
// bytes, and leaves the stream after the terminator.  Returns the bytes
// stored, or 0 when a sub-block could not be read or would not fit.
[[nodiscard]] int64_t readSubBlocks(Stream *stream, uint8_t *buffer, int64_t capacity) noexcept
{
    int64_t stored = 0;
    uint8_t size;
    while (streamRead(stream, &size, 1) && size != 0) {
        // The chain was measured a moment ago; a file that changed since then
        // must not make us write past the buffer.
        if (size > capacity - stored || !streamRead(stream, buffer + stored, size))
            return 0;
        stored += size;
    }
    return stored;
}

// Measures and reads an extension's data chain into a buffer of exactly its
// size.  Returns an empty holder when the chain is empty, cannot be read, or
// memory runs out: the parse ends then.
[[nodiscard]] Owned<uint8_t[]> readDataChain(Stream *stream, int32_t &length) noexcept
{
    int64_t total = measureSubBlocks(stream);
    if (total == 0)
        return nullptr;
    Owned<uint8_t[]> buffer = allocateArray<uint8_t>(size_t(total));
    if (!buffer || readSubBlocks(stream, buffer.get(), total) == 0)
        return nullptr;
    length = static_cast<int32_t>(total);
    return buffer;
}

template <class Record>
void takeGraphicControl(GraphicControl &control, Record &record) noexcept
{
    if (!control.pending)
        return;
    record.hasGraphicControl = 1;
    record.transparent = control.packed & 1;
    record.userInput = control.packed >> 1 & 1;
    record.disposal = control.packed >> 2 & 7;
    record.delay = control.delay;
    record.transparentIndex = control.transparentIndex;
    control.pending = false;
}

[[nodiscard]] int readGraphicControl(ReadCall &call) noexcept
{
    uint8_t bytes[5];
    if (!streamRead(call.stream, bytes, sizeof bytes))
        return 0;
    call.control = GraphicControl{true, bytes[1], little16(bytes + 2), bytes[4]};
    uint8_t terminator;
    return streamRead(call.stream, &terminator, 1);
}

[[nodiscard]] int readPlainText(ReadCall &call) noexcept
{
    uint8_t bytes[13];
    if (!streamRead(call.stream, bytes, sizeof bytes))
        return 0;
    qkGifPlainTextInfo info{};
    info.left = little16(bytes + 1);
    info.top = little16(bytes + 3);
    info.width = little16(bytes + 5);
    info.height = little16(bytes + 7);
    info.cellWidth = bytes[9];
    info.cellHeight = bytes[10];
    info.foregroundIndex = bytes[11];
    info.backgroundIndex = bytes[12];
    // The graphic control is used up even if the text cannot be read.
    takeGraphicControl(call.control, info);
    Owned<uint8_t[]> text = readDataChain(call.stream, info.textLength);
    if (!text)
        return 0;
    info.text = text.get();
    call.callback(qkGifKindPlainText, &info, call.userData);
    return 1;
}

[[nodiscard]] int readComment(ReadCall &call) noexcept
{
    qkGifCommentInfo info{};
    Owned<uint8_t[]> data = readDataChain(call.stream, info.length);
    if (!data)
        return 0;
    info.data = data.get();
    call.callback(qkGifKindComment, &info, call.userData);
    return 1;
}

[[nodiscard]] int readApplication(ReadCall &call) noexcept
{
    uint8_t bytes[12];
    if (!streamRead(call.stream, bytes, sizeof bytes))
        return 0;
    qkGifAppInfo info{};
    std::memcpy(info.identifier, bytes + 1, sizeof info.identifier);
    std::memcpy(info.authCode, bytes + 9, sizeof info.authCode);
    Owned<uint8_t[]> data = readDataChain(call.stream, info.dataLength);
    if (!data)
        return 0;
    info.data = data.get();
    call.callback(qkGifKindApplication, &info, call.userData);
    return 1;
}

// Passes over the data sub-blocks of an extension nobody reads.
[[nodiscard]] int skipSubBlocks(Stream *stream) noexcept
{
    uint8_t size;
    do {
        if (!streamRead(stream, &size, 1))
            return 0;
        if (size != 0 && streamSeek(stream, size, SeekOrigin::current) != 0)
            return 0;
    } while (size != 0);
    return 1;
}

[[nodiscard]] int readExtension(ReadCall &call) noexcept
{
    uint8_t label;
    if (!streamRead(call.stream, &label, 1))
        return 0;
    switch (label) {
    case graphicControlLabel: return readGraphicControl(call);
    case plainTextLabel: return readPlainText(call);
    case commentLabel: return readComment(call);
    case applicationLabel: return readApplication(call);
    default: return skipSubBlocks(call.stream);
    }
}

// Reads an image descriptor, its local colour table and its data.  Returns 1
// when the parse goes on.
[[nodiscard]] int readImage(ReadCall &call) noexcept
{
    uint8_t bytes[9];
    if (!streamRead(call.stream, bytes, sizeof bytes))
        return 0;
    qkGifImageInfo info{};
    info.size = sizeof info;
    info.left = little16(bytes);
    info.top = little16(bytes + 2);
    info.width = little16(bytes + 4);
    info.height = little16(bytes + 6);
    uint8_t packed = bytes[8];
    info.interlaced = packed >> 6 & 1;
    takeGraphicControl(call.control, info);
    if (packed & 0x80) {
        info.hasLocalPalette = 1;
        info.sorted = packed >> 5 & 1;
        if (!readPalette(call, packed & 7, info.colorCount))
            return 0;
        info.palette = call.palette.entries;
    }
    info.rowCallback = call.callback;
    info.rowUserData = call.userData;
    call.callback(qkGifKindImage, &info, call.userData);

    uint8_t codeSize;
    if (!streamRead(call.stream, &codeSize, 1))
        return 0;
    ImageCodingParams params{info.width, info.height, codeSize, info.interlaced ? interlacedOrder : 0};
    call.result = readImageData(call.stream, call.callback, call.userData, params, call.images);
    return call.result;
}

// Delivers the logical screen and the global palette.  0 when the global
// colour table is cut short: nothing is delivered then.
[[nodiscard]] int deliverScreen(ReadCall &call, const uint8_t *header) noexcept
{
    const uint8_t *screen = header + 6;
    qkGifScreenInfo info{};
    info.width = little16(screen);
    info.height = little16(screen + 2);
    info.backgroundIndex = screen[5];
    uint8_t packed = screen[4];
    if (packed & 0x80) {
        info.hasGlobalPalette = 1;
        info.sorted = packed >> 3 & 1;
        if (!readPalette(call, packed & 7, info.colorCount))
            return 0;
        info.palette = call.palette.entries;
    }
    call.callback(qkGifKindScreen, &info, call.userData);
    return 1;
}

int32_t readFile(qkGifFile &handle, qkGifCallback callback, void *userData) noexcept
{
    ReadCall call{};
    call.stream = handle.stream;
    call.callback = callback;
    call.userData = userData;
    call.result = -1;

    if (!handle.headerDelivered) {
        if (!deliverScreen(call, handle.header))
            return -1;
        handle.headerDelivered = 1;
    }
    for (;;) {
        uint8_t introducer;
        if (!streamRead(call.stream, &introducer, 1))
            break;
        if (introducer == 0x00)
            continue; // a block terminator left after an image's end code, or padding
        if (introducer == extensionIntroducer) {
            if (!readExtension(call))
                break;
        } else if (introducer == imageSeparator) {
            if (!readImage(call))
                break;
        } else {
            break; // the trailer, or a byte that starts no block
        }
    }
    return call.result;
}

} // namespace
} // namespace qk

extern "C" QKGIF_API int32_t qkGifReadFile(qkGifHandle handle, qkGifCallback callback, void *userData)
{
    if (!handle || !handle->stream || !callback)
        return -1;
    return qk::readFile(*handle, callback, userData);
}
