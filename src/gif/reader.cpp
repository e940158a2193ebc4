// qkGifReadFile: parses a GIF stream block by block and reports each block to
// the host as a record.
//
// One call reads from where the stream stands to the trailer, the end of the
// file, or the first block at which it stops.  Graphic control extensions are
// held pending and folded into the image or plain text record that follows.
// In a file, each extension's data chain is walked twice, once with seeks to
// add up its size and once to read it, so that its data needs one allocation
// of exactly the right size; a pipe can be read only once, so there the data
// goes into a buffer that grows as the sub-blocks arrive.  Palettes live in
// one scratch area of the call.
#include "gif/image_reader.h"
#include "io/alloc.h"
#include "io/handle.h"
#include "qkgif.h"

#include <algorithm>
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

enum class Seekable : uint8_t { unknown, yes, no };

struct ReadCall {
    Stream *stream;
    qkGifCallback callback;
    void *userData;
    int32_t result;
    // Whether extension data can be measured before it is read; asked at the
    // first extension with data.
    Seekable seekable;
    GraphicControl control;
    PaletteScratch palette;
    ImageReadWorkspace images;
    // Where the record of an extension with an empty data chain points: a
    // length of 0 still comes with a pointer a host may pass on.
    uint8_t emptyData[1];
};

// The data of one extension's chain of sub-blocks.
struct ChainData {
    Owned<uint8_t[]> buffer; // null for an empty chain
    const uint8_t *bytes;
    int32_t length;
};

// The most data bytes one record can carry.
inline constexpr int64_t maxChainLength = INT32_MAX;

// The first buffer for the data of a pipe: room for one full sub-block.
inline constexpr int64_t firstGrowingCapacity = 256;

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
// which is left where it was: 0 for an empty chain, -1 when not even its
// first size byte can be read, a skip fails, or the total is beyond what a
// record's length can carry.  A chain cut off right after a complete
// sub-block counts the bytes up to there.
[[nodiscard]] int64_t measureSubBlocks(Stream *stream) noexcept
{
    int64_t start = streamTell(stream);
    if (start < 0)
        return -1;
    uint8_t size;
    if (!streamReadByte(stream, size))
        return -1;
    int64_t total = 0;
    while (size != 0) {
        total += size;
        if (total > maxChainLength || streamSeek(stream, size, SeekOrigin::current) != 0) {
            total = -1;
            break;
        }
        if (!streamReadByte(stream, size))
            break;
    }
    (void)streamSeek(stream, start, SeekOrigin::start);
    return total;
}

// Reads the chain at the stream position into buffer, which holds capacity
// bytes, and leaves the stream after the terminator.  1 with the bytes
// stored in stored; 0 when a sub-block could not be read or would not fit.
[[nodiscard]] int readSubBlocks(Stream *stream, uint8_t *buffer, int64_t capacity, int64_t &stored) noexcept
{
    stored = 0;
    uint8_t size;
    while (streamReadByte(stream, size) && size != 0) {
        // The chain was measured a moment ago; a file that changed since then
        // must not make us write past the buffer.
        if (size > capacity - stored || !streamRead(stream, buffer + stored, size))
            return 0;
        stored += size;
    }
    return 1;
}

// A file's chain: measured first, then read into one buffer of exactly its
// size (none for an empty chain).
[[nodiscard]] int readMeasuredChain(Stream *stream, ChainData &chain) noexcept
{
    int64_t total = measureSubBlocks(stream);
    if (total < 0)
        return 0;
    if (total > 0 && !(chain.buffer = allocateArray<uint8_t>(size_t(total))))
        return 0;
    int64_t stored;
    if (!readSubBlocks(stream, chain.buffer.get(), total, stored) || stored != total)
        return 0;
    chain.length = static_cast<int32_t>(total);
    return 1;
}

// Makes room for needed bytes, of which the first stored are kept: the
// capacity at least doubles, so a chain of n bytes costs O(log n)
// allocations and copies O(n) bytes in all.
[[nodiscard]] int growChainBuffer(ChainData &chain, int64_t &capacity, int64_t stored, int64_t needed) noexcept
{
    int64_t grown = std::min(std::max({capacity * 2, needed, firstGrowingCapacity}), maxChainLength);
    Owned<uint8_t[]> larger = allocateArray<uint8_t>(size_t(grown));
    if (!larger)
        return 0;
    if (stored > 0)
        std::memcpy(larger.get(), chain.buffer.get(), size_t(stored));
    chain.buffer = std::move(larger);
    capacity = grown;
    return 1;
}

// A pipe's chain, read in one pass into a buffer that grows.  It ends as a
// measured chain does: at the terminator, or with the bytes read so far when
// the stream ends right after a complete sub-block.
[[nodiscard]] int readGrowingChain(Stream *stream, ChainData &chain) noexcept
{
    int64_t capacity = 0;
    int64_t stored = 0;
    uint8_t size;
    if (!streamReadByte(stream, size))
        return 0;
    while (size != 0) {
        if (size > capacity - stored) {
            if (size > maxChainLength - stored || !growChainBuffer(chain, capacity, stored, stored + size))
                return 0;
        }
        if (!streamRead(stream, chain.buffer.get() + stored, size))
            return 0;
        stored += size;
        if (!streamReadByte(stream, size))
            break;
    }
    chain.length = static_cast<int32_t>(stored);
    return 1;
}

// Reads an extension's data chain.  0 when it cannot be read or memory runs
// out: the parse ends then, and nothing is delivered for the extension.
[[nodiscard]] int readDataChain(ReadCall &call, ChainData &chain) noexcept
{
    if (call.seekable == Seekable::unknown)
        call.seekable = streamCanSeek(call.stream) ? Seekable::yes : Seekable::no;
    int ok = call.seekable == Seekable::yes ? readMeasuredChain(call.stream, chain)
                                            : readGrowingChain(call.stream, chain);
    if (!ok)
        return 0;
    chain.bytes = chain.length > 0 ? chain.buffer.get() : call.emptyData;
    return 1;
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
    ChainData text{};
    if (!readDataChain(call, text))
        return 0;
    info.textLength = text.length;
    info.text = text.bytes;
    call.callback(qkGifKindPlainText, &info, call.userData);
    return 1;
}

[[nodiscard]] int readComment(ReadCall &call) noexcept
{
    qkGifCommentInfo info{};
    ChainData data{};
    if (!readDataChain(call, data))
        return 0;
    info.length = data.length;
    info.data = data.bytes;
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
    ChainData data{};
    if (!readDataChain(call, data))
        return 0;
    info.dataLength = data.length;
    info.data = data.bytes;
    call.callback(qkGifKindApplication, &info, call.userData);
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
    default: return skipSubBlocks(call.stream); // an extension nobody reads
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
