// qkGifReadFile: parses a GIF stream block by block and reports each block to
// the host as a record.
//
// One call reads from where the stream stands to the trailer, the end of the
// file, or the first block at which it stops.  Graphic control extensions are
// held pending and folded into the image or plain text record that follows.
// Every extension is read as a chain of sub-blocks by its size bytes, as
// other decoders read it, so that all of them see the same blocks: the
// fixed fields of a graphic control, plain text or application extension
// come from its first sub-block, however long that is.  In a file, each
// extension's data chain is walked twice, once to add up its size and once
// to read it, so that its data needs one allocation of exactly the right
// size; a pipe can be read only once, so there the data goes into a buffer
// that grows as the sub-blocks arrive.  An extension that cannot be delivered
// is passed over to its terminator, and the parse ends there.  Palettes live in
// one scratch area of the call.
#include "gif/block_codes.h"
#include "gif/handle.h"
#include "gif/image_reader.h"
#include "io/alloc.h"
#include "io/byte_order.h"
#include "qkgif.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <span>

namespace qk {
namespace {

struct PaletteScratch {
    // One spare byte, so that the last triplet can be loaded as a word.
    uint8_t triplets[256 * 3 + 1];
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
    // Why the parse ended at a failed image, kept in the handle.
    int32_t failedImage;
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

// Turns the count triplets of a colour table into entries with reserved 0.
// Each triplet is loaded as a word whose fourth byte is dropped, which reads
// one byte past the last triplet: the scratch area has it spare.
void tripletsToPalette(const PaletteScratch &scratch, qkGifPaletteEntry *entries, int32_t count) noexcept
{
    static_assert(sizeof(qkGifPaletteEntry) == 4);
    for (int32_t i = 0; i < count; ++i) {
        uint32_t word;
        std::memcpy(&word, scratch.triplets + 3 * i, sizeof word);
        word &= std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
        std::memcpy(entries + i, &word, sizeof word);
    }
}

// Reads a colour table with the size field `sizeField` into the scratch area.
[[nodiscard]] int readPalette(ReadCall &call, unsigned sizeField, int32_t &count) noexcept
{
    count = 2 << (sizeField & 7);
    if (!streamRead(call.stream, call.palette.triplets, size_t(count) * 3))
        return 0;
    tripletsToPalette(call.palette, call.palette.entries, count);
    return 1;
}

// Walks the chain of sub-blocks at the stream position to its terminator, or
// to the end of the file, and returns the number of data bytes it holds,
// counting those of a sub-block cut short by the end of the file; -1 when
// not even its first size byte is there.  The bytes are read, not seeked
// over: most sit in the stream's buffer already, and a chain of 1-byte
// sub-blocks would otherwise cost a system call per byte.
[[nodiscard]] int64_t walkSubBlocks(Stream *stream) noexcept
{
    uint8_t discarded[255];
    int64_t total = 0;
    uint8_t size;
    if (!streamReadByte(stream, size))
        return -1;
    while (size != 0) {
        size_t got = streamReadUpTo(stream, discarded, size);
        total += int64_t(got);
        if (got < size || !streamReadByte(stream, size))
            break;
    }
    return total;
}

// Reads the chain at the stream position into buffer, which holds capacity
// bytes, and leaves the stream after the terminator or at the end of the
// file.  1 with the bytes stored in stored; 0 when a sub-block would not fit.
[[nodiscard]] int readSubBlocks(Stream *stream, uint8_t *buffer, int64_t capacity, int64_t &stored) noexcept
{
    stored = 0;
    uint8_t size;
    while (streamReadByte(stream, size) && size != 0) {
        // The chain was walked a moment ago; a file that changed since then
        // must not make us write past the buffer.
        size_t room = size_t(std::min<int64_t>(size, capacity - stored));
        size_t got = streamReadUpTo(stream, buffer + stored, room);
        stored += int64_t(got);
        if (got < size) {
            // A sub-block cut by the end of the file, as the walk found it,
            // keeps the bytes it has; more bytes mean the file changed.
            uint8_t more;
            return !streamReadByte(stream, more);
        }
    }
    return 1;
}

// Gives chain a buffer of exactly length bytes that starts with prefix.
[[nodiscard]] int startChainBuffer(ChainData &chain, std::span<const uint8_t> prefix, int64_t length) noexcept
{
    if (length == 0)
        return 1;
    if (!(chain.buffer = allocateArray<uint8_t>(size_t(length))))
        return 0;
    if (!prefix.empty())
        std::memcpy(chain.buffer.get(), prefix.data(), prefix.size());
    return 1;
}

// A file's chain: walked first, then read into one buffer of exactly its
// size (none for an empty chain).  When it cannot be delivered, the stream
// is left behind the chain, where the walk ended.
[[nodiscard]] int readMeasuredChain(Stream *stream, std::span<const uint8_t> prefix, bool needsSizeByte,
                                    ChainData &chain) noexcept
{
    int64_t start = streamTell(stream);
    if (start < 0) {
        (void)skipSubBlocks(stream);
        return 0;
    }
    int64_t total = walkSubBlocks(stream);
    if (total < 0) {
        if (needsSizeByte)
            return 0;
        total = 0;
    }
    int64_t length = int64_t(prefix.size()) + total;
    if (length > maxChainLength || !startChainBuffer(chain, prefix, length) ||
        streamSeek(stream, start, SeekOrigin::start) != 0)
        return 0;
    int64_t stored;
    if (!readSubBlocks(stream, chain.buffer.get() + prefix.size(), total, stored) || stored != total) {
        // The file changed under the reader: its chain is not delivered.
        (void)skipSubBlocks(stream);
        return 0;
    }
    chain.length = static_cast<int32_t>(length);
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

// Passes over a sub-block of size bytes of which nothing was read yet, and
// the sub-blocks after it, to the chain's terminator or the end of the file.
// A size of 0 is the terminator, already read.
void passOverRest(Stream *stream, uint8_t size) noexcept
{
    uint8_t discarded[255];
    if (size != 0 && streamReadUpTo(stream, discarded, size) == size)
        (void)skipSubBlocks(stream);
}

// A pipe's chain, read in one pass into a buffer that grows.  It ends as a
// measured chain does: at the terminator, or with the bytes read so far when
// the stream ends.  When it cannot be delivered, the rest of the chain is
// passed over.
[[nodiscard]] int readGrowingChain(Stream *stream, std::span<const uint8_t> prefix, bool needsSizeByte,
                                   ChainData &chain) noexcept
{
    int64_t stored = int64_t(prefix.size());
    int64_t capacity = stored;
    uint8_t size;
    if (!streamReadByte(stream, size)) {
        if (needsSizeByte)
            return 0;
        size = 0;
    }
    if (!startChainBuffer(chain, prefix, stored)) {
        passOverRest(stream, size);
        return 0;
    }
    while (size != 0) {
        if (size > capacity - stored &&
            (size > maxChainLength - stored || !growChainBuffer(chain, capacity, stored, stored + size))) {
            passOverRest(stream, size);
            return 0;
        }
        size_t got = streamReadUpTo(stream, chain.buffer.get() + stored, size);
        stored += int64_t(got);
        if (got < size || !streamReadByte(stream, size))
            break;
    }
    chain.length = static_cast<int32_t>(stored);
    return 1;
}

// The first sub-block of a graphic control, plain text or application
// extension, which holds the record's fixed fields.  Its size byte says how
// long it is, whatever the record needs: fields it does not reach read as 0.
struct FieldBlock {
    uint8_t bytes[255];
    size_t size;
    bool chainEnded; // its size byte was 0: the chain's terminator
};

// 0 when the file ends inside the block: the extension is not delivered.
[[nodiscard]] int readFieldBlock(Stream *stream, FieldBlock &block) noexcept
{
    block = FieldBlock{};
    uint8_t size;
    if (!streamReadByte(stream, size))
        return 0;
    block.size = size;
    block.chainEnded = size == 0;
    return size == 0 || streamRead(stream, block.bytes, size);
}

// The bytes of a field block beyond the first fieldBytes, which start the
// extension's data.
[[nodiscard]] std::span<const uint8_t> bytesBeyond(const FieldBlock &block, size_t fieldBytes) noexcept
{
    return block.size > fieldBytes ? std::span<const uint8_t>(block.bytes + fieldBytes, block.size - fieldBytes)
                                   : std::span<const uint8_t>();
}

// Reads an extension's data chain.  For a plain text or application
// extension, fields is its field block, read already: the block's bytes
// beyond the record's fieldBytes start the data, and when its size byte was
// the terminator they are all of it.  0 when the data cannot be delivered: a
// comment cut off before its first size byte, or data longer than a record
// can carry or with no memory for it.  The stream then stands behind the
// chain, at a block boundary, and the parse ends there.
[[nodiscard]] int readDataChain(ReadCall &call, const FieldBlock *fields, size_t fieldBytes, ChainData &chain) noexcept
{
    std::span<const uint8_t> prefix = fields ? bytesBeyond(*fields, fieldBytes) : std::span<const uint8_t>();
    int ok;
    if (fields && fields->chainEnded) {
        ok = startChainBuffer(chain, prefix, int64_t(prefix.size()));
        chain.length = static_cast<int32_t>(prefix.size());
    } else {
        if (call.seekable == Seekable::unknown)
            call.seekable = streamCanSeek(call.stream) ? Seekable::yes : Seekable::no;
        ok = call.seekable == Seekable::yes ? readMeasuredChain(call.stream, prefix, !fields, chain)
                                            : readGrowingChain(call.stream, prefix, !fields, chain);
    }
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

// A graphic control is a chain like any extension's: its first sub-block
// holds the fields when it is long enough (a shorter one is ignored), and
// sub-blocks after it are passed over.
[[nodiscard]] int readGraphicControl(ReadCall &call) noexcept
{
    FieldBlock block;
    if (!readFieldBlock(call.stream, block))
        return 0;
    if (block.size >= 4)
        call.control = GraphicControl{true, block.bytes[0], loadLittle16(block.bytes + 1), block.bytes[3]};
    return block.chainEnded || skipSubBlocks(call.stream);
}

[[nodiscard]] int readPlainText(ReadCall &call) noexcept
{
    constexpr size_t fieldBytes = 12;
    FieldBlock block;
    if (!readFieldBlock(call.stream, block))
        return 0;
    const uint8_t *bytes = block.bytes;
    qkGifPlainTextInfo info{};
    info.left = loadLittle16(bytes);
    info.top = loadLittle16(bytes + 2);
    info.width = loadLittle16(bytes + 4);
    info.height = loadLittle16(bytes + 6);
    info.cellWidth = bytes[8];
    info.cellHeight = bytes[9];
    info.foregroundIndex = bytes[10];
    info.backgroundIndex = bytes[11];
    // The graphic control is used up even if the text cannot be delivered.
    takeGraphicControl(call.control, info);
    ChainData text{};
    if (!readDataChain(call, &block, fieldBytes, text))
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
    if (!readDataChain(call, nullptr, 0, data))
        return 0;
    info.length = data.length;
    info.data = data.bytes;
    call.callback(qkGifKindComment, &info, call.userData);
    return 1;
}

[[nodiscard]] int readApplication(ReadCall &call) noexcept
{
    constexpr size_t fieldBytes = sizeof qkGifAppInfo::identifier + sizeof qkGifAppInfo::authCode;
    FieldBlock block;
    if (!readFieldBlock(call.stream, block))
        return 0;
    qkGifAppInfo info{};
    std::memcpy(info.identifier, block.bytes, sizeof info.identifier);
    std::memcpy(info.authCode, block.bytes + sizeof info.identifier, sizeof info.authCode);
    ChainData data{};
    if (!readDataChain(call, &block, fieldBytes, data))
        return 0;
    info.dataLength = data.length;
    info.data = data.bytes;
    call.callback(qkGifKindApplication, &info, call.userData);
    return 1;
}

[[nodiscard]] int readExtension(ReadCall &call) noexcept
{
    uint8_t label;
    if (!streamReadByte(call.stream, label))
        return 0;
    switch (label) {
    case graphicControlLabel: return readGraphicControl(call);
    case plainTextLabel: return readPlainText(call);
    case commentLabel: return readComment(call);
    case applicationLabel: return readApplication(call);
    default: return skipSubBlocks(call.stream); // an extension nobody reads
    }
}

// Sets the call's result for an image whose record was delivered.  A file
// that ends inside the image's data, from its code size byte to its
// terminator, fails the image as a corrupt code stream does: the host got
// every pixel before the cut, but not the image.  Returns 1 when the parse
// goes on.
[[nodiscard]] int endImage(ReadCall &call, ImageOutcome outcome) noexcept
{
    switch (outcome) {
    case ImageOutcome::decoded: call.result = 1; return 1;
    case ImageOutcome::cut: call.failedImage = imageCutByEnd; break;
    case ImageOutcome::failed: call.failedImage = imageCorrupt; break;
    }
    call.result = 0;
    return 0;
}

// Reads an image descriptor, its local colour table and its data.  Returns 1
// when the parse goes on.
[[nodiscard]] int readImage(ReadCall &call) noexcept
{
    uint8_t bytes[9];
    if (streamReadUpTo(call.stream, bytes, sizeof bytes) != sizeof bytes)
        return 0;
    qkGifImageInfo info{};
    info.size = sizeof info;
    info.left = loadLittle16(bytes);
    info.top = loadLittle16(bytes + 2);
    info.width = loadLittle16(bytes + 4);
    info.height = loadLittle16(bytes + 6);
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
    if (!streamReadByte(call.stream, codeSize))
        return endImage(call, ImageOutcome::cut);
    if (info.width == 0 || info.height == 0) {
        // Nothing of such an image can be shown: its data is passed over
        // undecoded, and it counts as complete, so the blocks after it are
        // read.
        return endImage(call, skipSubBlocks(call.stream) ? ImageOutcome::decoded : ImageOutcome::cut);
    }
    ImageCodingParams params{info.width, info.height, codeSize, info.interlaced != 0};
    return endImage(call, readImageData(call.stream, call.callback, call.userData, params, call.images));
}

// Delivers the logical screen and the global palette.  0 when the global
// colour table is cut short: nothing is delivered then.
[[nodiscard]] int deliverScreen(ReadCall &call, const uint8_t *header) noexcept
{
    const uint8_t *screen = header + 6;
    qkGifScreenInfo info{};
    info.width = loadLittle16(screen);
    info.height = loadLittle16(screen + 2);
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

    // After a failed image the stream stands at the end of the file or
    // inside broken data: nothing more is read, and the result says which.
    if (handle.failedImage != noImageFailed)
        return handle.failedImage == imageCutByEnd ? -1 : 0;
    if (!handle.headerDelivered) {
        if (!deliverScreen(call, handle.header))
            return -1;
        handle.headerDelivered = 1;
    }
    for (;;) {
        uint8_t introducer;
        if (!streamReadByte(call.stream, introducer))
            break;
        if (introducer == blockTerminator)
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
    handle.failedImage = call.failedImage;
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
