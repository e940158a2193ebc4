// The GIF LZW decoder.
//
// The code stream is read as the concatenation of all chunks the read
// procedure supplies, least significant bit first: a code of w bits takes the
// next w bits, running from the top bit of one byte into the lowest bit of the
// next and from the last byte of one chunk into the first of the next.  The
// decoder asks for a chunk only when the bits it holds cannot complete the
// next code, so it never reads past the end code.  Bits are taken from the
// chunk into a 64-bit buffer up to eight bytes at a time.
//
// Codes are n + 1 bits wide at the start and after every clear code (n the
// root bits); the width grows by one right after the addition that makes the
// table's next code 2^width, up to 12 bits.  The encoder widens one code
// earlier in its own terms, so both change width between the same two codes.
// A full table is kept until a clear code comes, so a stream that never clears
// decodes correctly with fixed 12-bit codes.
//
// Every string of the table has already been written out once: a new string
// is the previous code's string followed by the first byte of the current
// one, and those lie side by side in the output.  So the table keeps, besides
// each string's prefix code and last byte, its length and the stream offset
// of a recent occurrence.  Output goes into a window that holds the most
// recent bytes; a string whose occurrence is still in the window is copied
// from there in 16-byte pieces, and only older strings are spelled out from
// the table, last byte first.  The window is a whole number of output chunks
// long, so every chunk handed to the write procedure lies in one piece inside
// it; a string written across the window's end spills into spare room and is
// moved to its start.
#include "lzw/decoder.h"

#include "io/alloc.h"
#include "lzw/bit_packing.h"
#include "lzw/codes.h"
#include "qkgif.h"

#include <cstring>

namespace qk {

// How each string is spelled out: the code of the string one byte shorter,
// the code of the string four bytes shorter (for strings longer than four
// bytes), and the last four bytes, or the whole string when it is shorter,
// first byte lowest.  Strings of up to four bytes, roots among them, are
// written with one store; longer ones four bytes per step.  Both prefixes
// are stored for every string, short or long, since a branch on the length
// would be mispredicted as often as not.  One entry past the table takes
// what a full table would add, so that adding needs no test.
struct DecoderStrings {
    uint32_t tail[tableCodes + 1];
    uint16_t prefix[tableCodes + 1];
    uint16_t prefix4[tableCodes + 1];
};

// Each string's length (0 for the clear and end codes) and where it last
// appeared in the output.
struct StringSpans {
    uint32_t start[tableCodes + 1]; // stream offset, modulo 2^32, of its first byte
    uint16_t length[tableCodes + 1];
};

namespace {


// The longest string a 4096-code table can form, plus room for the last
// 16-byte piece of a copy to run past it.
inline constexpr size_t stringSpill = tableCodes + 32;

// Window length to aim for when chunks are short.
inline constexpr size_t windowTarget = 32 * 1024;

// A copy never comes closer to the write position than this, counted round
// the window, so that the pieces written past a string's end never reach
// bytes that are still to be read.
inline constexpr uint32_t copyMargin = 48;

inline constexpr unsigned tailBytes = 4;

// Room in front of the window for the last bytes of the ring, copied there
// whenever the window wraps, so that the bytes just before any write
// position can be loaded in one piece.
inline constexpr size_t windowFront = 16;

// The tail of the string that ends at end[0] and is length bytes long: read
// from the output, where the string has just been written.  A short string's
// tail holds bytes of the output behind it too, which nothing reads.
[[nodiscard]] inline uint32_t tailBefore(const uint8_t *end, unsigned length) noexcept
{
    unsigned back = (length < tailBytes ? length : tailBytes) - 1;
    return loadLittle32(end - back);
}

struct BitReader {
    uint64_t bits;  // unread bits, the next one lowest
    int count;      // how many of bits are valid
    const uint8_t *next;
    const uint8_t *end;
};

// Tops the bit buffer up from the current chunk.
[[gnu::always_inline]] inline void refill(BitReader &reader) noexcept
{
    if (reader.end - reader.next >= 8) {
        uint64_t word;
        std::memcpy(&word, reader.next, 8);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        reader.bits |= word << reader.count;
        reader.next += (63 - reader.count) >> 3;
        reader.count |= 56;
        return;
    }
    while (reader.count <= 56 && reader.next != reader.end) {
        reader.bits |= uint64_t{*reader.next++} << reader.count;
        reader.count += 8;
    }
}

enum class CodeRead { code, end, badChunk };

// Takes chunks until the buffer holds width bits; the current one is used up.
[[gnu::noinline]] CodeRead fetchChunk(BitReader &reader, int width, const qkLZWCallbacks &callbacks) noexcept
{
    while (reader.count < width) {
        int32_t count = 0;
        const uint8_t *data = nullptr;
        if (callbacks.read(&count, &data, callbacks.userData) <= 0)
            return CodeRead::end;
        if (count < 0 || (count > 0 && !data))
            return CodeRead::badChunk;
        reader.next = data;
        reader.end = data + count;
        refill(reader);
    }
    return CodeRead::code;
}

struct Output {
    uint8_t *window; // windowFront bytes behind it, ringLength bytes, stringSpill spare
    size_t ringLength;
    size_t writeAt;  // where the next string goes, below ringLength
    size_t chunkAt;  // start of the chunk being filled
    uint32_t offset; // stream offset of writeAt, modulo 2^32
    uint32_t sweptAt; // offset at the last sweep of old occurrences
    size_t flushAt;  // finishString is due once writeAt reaches it
    int32_t chunkSize;
    bool deliver;
};

inline void setFlushPoint(Output &out) noexcept
{
    // The window is a whole number of chunks, so a chunk never ends past it.
    out.flushAt = out.deliver ? out.chunkAt + size_t(out.chunkSize) : out.ringLength;
}

// Hands over every full chunk, then moves bytes written past the window's
// end to its start and forgets occurrences that have left the window.  0 when
// the write procedure refused a chunk.
[[gnu::noinline]] [[nodiscard]] int finishString(Output &out, const qkLZWCallbacks &callbacks, StringSpans &spans,
                               unsigned firstString, unsigned nextCode) noexcept
{
    if (out.deliver) {
        while (out.writeAt - out.chunkAt >= size_t(out.chunkSize)) {
            if (callbacks.write(out.chunkSize, out.window + out.chunkAt, callbacks.userData) != 1)
                return 0;
            out.chunkAt += size_t(out.chunkSize);
        }
    }
    if (out.writeAt >= out.ringLength) {
        out.writeAt -= out.ringLength;
        std::memcpy(out.window, out.window + out.ringLength, out.writeAt);
        std::memcpy(out.window - tailBytes, out.window + out.ringLength - tailBytes, tailBytes);
        out.chunkAt = out.deliver ? out.chunkAt - out.ringLength : 0;
        // Offsets wrap at 2^32, so an occurrence left unused for that long
        // would seem recent again.  Every 2^30 bytes, occurrences more than a
        // window back are marked 2^31 bytes old, which keeps them out of
        // reach until the next sweep; the window is below 2^31 bytes.
        if (out.offset - out.sweptAt >= 1u << 30) {
            out.sweptAt = out.offset;
            for (unsigned code = firstString; code < nextCode; ++code) {
                if (out.offset - spans.start[code] > out.ringLength)
                    spans.start[code] = out.offset - 0x80000000u;
            }
        }
    }
    setFlushPoint(out);
    return 1;
}

// Hands over the one full chunk, where the window does not wrap; 0 when the
// write procedure refused it.
[[gnu::noinline]] [[nodiscard]] int handOverChunk(Output &out, const qkLZWCallbacks &callbacks) noexcept
{
    if (callbacks.write(out.chunkSize, out.window + out.chunkAt, callbacks.userData) != 1)
        return 0;
    out.chunkAt = out.flushAt;
    out.flushAt += size_t(out.chunkSize);
    return 1;
}

// The window index of the byte age bytes before index at.
[[nodiscard]] inline size_t windowIndexBefore(const Output &out, size_t at, uint32_t age) noexcept
{
    return age <= at ? at - age : at + out.ringLength - age;
}

// Copies length bytes that start age bytes before the write position at.
inline void copyFromWindow(const Output &out, size_t at, uint32_t age, unsigned length) noexcept
{
    uint8_t *to = out.window + at;
    size_t from = windowIndexBefore(out, at, age);
    const uint8_t *source = out.window + from;
    if (from + length <= out.ringLength) {
        // The source may end fewer than 16 bytes before the destination, so
        // each piece is read whole before it is written.
        for (unsigned i = 0; i < length; i += 16) {
            uint8_t piece[16];
            std::memcpy(piece, source + i, 16);
            std::memcpy(to + i, piece, 16);
        }
    } else {
        size_t head = out.ringLength - from;
        std::memmove(to, source, head);
        std::memmove(to + head, out.window, length - head);
    }
}

// Writes the string of code, longer than four bytes, from its end to its
// start, four bytes per step.
inline void spellOut(const DecoderStrings &strings, uint8_t *to, unsigned code, unsigned length) noexcept
{
    uint32_t piece;
    do {
        piece = strings.tail[code];
        storeLittle32(to + length - tailBytes, piece);
        code = strings.prefix4[code];
        length -= tailBytes;
    } while (length > tailBytes);
    // The rest is at most four bytes; its store runs into the piece after
    // it, which is stored again.
    storeLittle32(to, strings.tail[code]);
    storeLittle32(to + length, piece);
}

// Hands over the last, short chunk.
[[nodiscard]] int32_t flushRest(const Output &out, const qkLZWCallbacks &callbacks, size_t writeAt) noexcept
{
    if (out.deliver && writeAt != out.chunkAt)
        (void)callbacks.write(int32_t(writeAt - out.chunkAt), out.window + out.chunkAt, callbacks.userData);
    return qkLZWResultOk;
}

// An invalid code: the bytes decoded before it still go out, as a last,
// short chunk, and the stream fails.
[[nodiscard]] int32_t failAtCode(const Output &out, const qkLZWCallbacks &callbacks, size_t writeAt) noexcept
{
    (void)flushRest(out, callbacks, writeAt);
    return qkLZWResultDecodeFailed;
}

[[nodiscard]] size_t windowLength(int32_t chunkSize) noexcept
{
    if (chunkSize <= 0)
        return windowTarget;
    size_t chunk = size_t(chunkSize);
    return chunk >= windowTarget ? chunk : windowTarget / chunk * chunk;
}

} // namespace

int32_t decompressWith(DecoderWorkspace &workspace, const qkLZWCallbacks &callbacks, uint8_t rootBits) noexcept
{
    Output out{};
    out.chunkSize = callbacks.bufferSize;
    // Without room for a chunk, the stream is decoded and checked, and its
    // bytes are dropped.
    out.deliver = callbacks.bufferSize > 0;
    out.ringLength = windowLength(callbacks.bufferSize);

    // Whatever the workspace holds is written before it is read, so a block
    // left from an earlier stream serves as it is.
    if (workspace.windowBytes < windowFront + out.ringLength + stringSpill) {
        workspace.window.reset();
        workspace.windowBytes = 0;
        workspace.window = allocateArray<uint8_t>(windowFront + out.ringLength + stringSpill);
        if (!workspace.window)
            return qkLZWResultNoMemory;
        workspace.windowBytes = windowFront + out.ringLength + stringSpill;
    }
    out.window = workspace.window.get() + windowFront;
    if (!workspace.spans && !(workspace.spans = allocateObject<StringSpans>()))
        return qkLZWResultNoMemory;
    if (!workspace.strings && !(workspace.strings = allocateObject<DecoderStrings>()))
        return qkLZWResultNoMemory;
    StringSpans &spans = *workspace.spans;
    DecoderStrings &strings = *workspace.strings;

    const unsigned clearCode = 1u << rootBits;
    const unsigned endCode = clearCode + 1;
    const unsigned firstString = clearCode + 2;
    for (unsigned root = workspace.rootsReady; root < clearCode && root < unsigned(tableCodes); ++root) {
        strings.tail[root] = static_cast<uint8_t>(root);
        spans.length[root] = 1;
    }
    workspace.rootsReady = clearCode;
    spans.length[clearCode] = spans.length[endCode] = 0;
    setFlushPoint(out);
    const int initialWidth = rootBits + 1;
    const uint16_t *const prefix = strings.prefix;

    // The loop's state lives in locals, so that it stays in registers; the
    // bit reader and the output are written back only around the calls that
    // take them.
    BitReader reader{};
    uint64_t bits = 0;
    int count = 0;
    size_t writeAt = 0;
    size_t flushAt = out.flushAt;
    uint32_t offset = workspace.firstOffset;
    out.sweptAt = offset - (1u << 30); // the first wrap of the window sweeps too
    int width = initialWidth;
    unsigned codeMask = 0; // 2^width - 1
    unsigned growAt = 0; // the next code that widens codes by a bit
    unsigned nextCode = firstString;
    unsigned prevCode = 0;
    unsigned prevLength = 0;
    uint32_t prevStart = 0;

    // Takes the next code, or gives the result that ends decoding: 0 for
    // the end of the input, else a result code.
    auto takeCode = [&](unsigned &code) -> int {
        if (count < width) [[unlikely]] {
            reader.bits = bits;
            reader.count = count;
            refill(reader);
            if (reader.count < width) {
                CodeRead got = fetchChunk(reader, width, callbacks);
                if (got != CodeRead::code)
                    return got == CodeRead::end ? 0 : qkLZWResultBadInput;
            }
            bits = reader.bits;
            count = reader.count;
        }
        code = unsigned(bits) & codeMask;
        bits >>= width;
        count -= width;
        return -1;
    };
    // Hands over full chunks and wraps the window once writeAt reaches flushAt.
    auto afterString = [&]() -> bool {
        if (writeAt < flushAt) [[likely]]
            return true;
        if (out.deliver && writeAt < out.ringLength && writeAt - flushAt < size_t(out.chunkSize)) {
            // One chunk is full and the window does not wrap, as at the end
            // of almost every row of an image.
            if (!handOverChunk(out, callbacks))
                return false;
            flushAt = out.flushAt;
            return true;
        }
        out.writeAt = writeAt;
        out.offset = offset;
        if (!finishString(out, callbacks, spans, firstString, nextCode))
            return false;
        writeAt = out.writeAt;
        flushAt = out.flushAt;
        return true;
    };

    for (;;) {
        // A fresh table: the first code is a root, another clear code, or the end.
        width = initialWidth;
        codeMask = (1u << width) - 1;
        growAt = 1u << width;
        nextCode = firstString;
        unsigned code;
        for (;;) {
            if (int ended = takeCode(code); ended >= 0)
                return ended == 0 ? flushRest(out, callbacks, writeAt) : ended;
            if (code < clearCode)
                break;
            if (code == endCode)
                return flushRest(out, callbacks, writeAt);
            if (code != clearCode)
                return failAtCode(out, callbacks, writeAt);
        }
        out.window[writeAt] = static_cast<uint8_t>(code);
        prevCode = code;
        prevLength = 1;
        prevStart = offset;
        ++offset;
        ++writeAt;
        if (!afterString())
            return qkLZWResultDecodeFailed;

        for (;;) {
            if (int ended = takeCode(code); ended >= 0)
                return ended == 0 ? flushRest(out, callbacks, writeAt) : ended;
            uint8_t *const to = out.window + writeAt;
            unsigned length;
            if (code < nextCode) {
                length = spans.length[code];
                if (length - 1 < tailBytes) [[likely]] { // a root or another short string
                    storeLittle32(to, strings.tail[code]);
                } else if (length == 0) [[unlikely]] {
                    if (code == endCode)
                        return flushRest(out, callbacks, writeAt);
                    break; // a clear code
                } else {
                    uint32_t age = offset - spans.start[code];
                    if (uint64_t{age} + length + copyMargin <= out.ringLength)
                        copyFromWindow(out, writeAt, age, length);
                    else
                        spellOut(strings, to, code, length);
                    spans.start[code] = offset;
                }
            } else if (code == nextCode) {
                // The code being defined: the previous string plus its own
                // first byte.  The previous string stands right before the
                // write position, so it is always in the window.
                length = prevLength + 1;
                uint8_t first = out.window[windowIndexBefore(out, writeAt, prevLength)];
                if (length <= tailBytes) {
                    storeLittle32(to, strings.tail[prevCode]);
                    to[prevLength] = first;
                } else {
                    copyFromWindow(out, writeAt, prevLength, prevLength);
                    to[prevLength] = first;
                }
            } else {
                return failAtCode(out, callbacks, writeAt);
            }

            // Once the table is full, nextCode stays at tableCodes, and the
            // entry stored there is never read.
            strings.prefix[nextCode] = static_cast<uint16_t>(prevCode);
            strings.prefix4[nextCode] = prefix[prefix[prefix[prevCode]]];
            strings.tail[nextCode] = tailBefore(to, prevLength + 1);
            spans.length[nextCode] = static_cast<uint16_t>(prevLength + 1);
            spans.start[nextCode] = prevStart;
            if (++nextCode >= growAt) [[unlikely]] {
                if (width < maxCodeWidth) {
                    ++width;
                    codeMask = codeMask << 1 | 1;
                    growAt <<= 1;
                } else {
                    nextCode = unsigned(tableCodes);
                }
            }
            prevCode = code;
            prevLength = length;
            prevStart = offset;
            offset += length;
            writeAt += length;
            if (!afterString())
                return qkLZWResultDecodeFailed;
        }
    }
}

} // namespace qk

extern "C" QKGIF_API int32_t qkLZWDecompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params)
{
    if (!callbacks || !params || !callbacks->read || !callbacks->write)
        return qkLZWResultBadInput;
    // Above 11 bits the clear and end codes leave no room for strings in a
    // 4096-code table, and the first width would exceed 12 bits.
    if (params->initialCodeSize > qk::maxRootBits)
        return qkLZWResultDecodeFailed;
    qk::DecoderWorkspace workspace;
    return qk::decompressWith(workspace, *callbacks, params->initialCodeSize);
}
