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
// from there, its first 32 bytes at once and the rest in 16-byte pieces,
// and only older strings are spelled out from the table, last byte first.
// The window is a whole number of output chunks long, so every chunk handed
// to the write procedure lies in one piece inside it; a string written across
// the window's end spills into spare room and is moved to its start.
#include "lzw/decoder.h"

#include "io/alloc.h"
#include "io/byte_order.h"
#include "lzw/codes.h"
#include "qkgif.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace qk {

// How a string of the table is spelled out: its tail, the string's last
// eight bytes with its last byte in the word's top eight bits; the code of
// the string one byte shorter; and the code of the string eight bytes
// shorter, worked out the first time the string is spelled from the table.
// A string shorter than eight bytes fills the top of its tail, zeros below
// it, so that every tail comes from the previous string's by one shift down
// and the new byte on top, the same steps for a short string as for a long
// one, without a branch on the length, which would be mispredicted as often
// as not; and it comes in registers, not from the output just written, which
// a load would have to wait for until the stores that wrote it had gone to
// the cache.  Strings of up to eight bytes, roots among them, are written
// with one store of the tail shifted down to the write position; longer
// ones are copied from the window, or spelled eight bytes per step.
// Besides, each string's length (0 for the clear and end codes) and where it
// last appeared in the output.  One entry past the table takes what a full
// table would add, so that adding needs no test.  One block, so that the
// decoding loop reaches all of it through one register.
struct StringLinks {
    uint16_t prefix;  // the string one byte shorter
    uint16_t prefix8; // the string eight bytes shorter; unknownCode until worked out
};

struct DecoderTable {
    uint64_t tail[tableCodes + 1];
    uint32_t start[tableCodes + 1]; // stream offset, modulo 2^32, of its first byte
    StringLinks links[tableCodes + 1];
    uint16_t length[tableCodes + 1];
};

namespace {

// The longest string a 4096-code table can form, plus room for the last
// piece of a copy to run past it.
inline constexpr size_t stringSpill = tableCodes + 32;

// Window length to aim for when chunks are short: long enough that the
// strings of a flat picture, which come back from rows far above, mostly
// still lie in it.  An image touches only as much of it as it writes.
inline constexpr size_t windowTarget = 128 * 1024;

// A copy never comes closer to the write position than this, counted round
// the window, so that the pieces written past a string's end never reach
// bytes that are still to be read.
inline constexpr uint32_t copyMargin = 48;

inline constexpr unsigned tailBytes = 8;

// prefix8 of a string not spelled from the table since it was added.
inline constexpr uint16_t unknownCode = 0xFFFF;

// The tail of a root.
[[nodiscard]] inline uint64_t rootTail(uint8_t byte) noexcept
{
    return uint64_t{byte} << 56;
}

// The tail of a string followed by byte: the byte goes on top, and the
// oldest of eight bytes, or a zero below a short string, drops out.
[[nodiscard]] inline uint64_t extendTail(uint64_t tail, uint8_t byte) noexcept
{
    return tail >> 8 | uint64_t{byte} << 56;
}

// A string of one to eight bytes as a word to store, first byte lowest; the
// bytes above it are zeros, which the next string writes over.
[[nodiscard]] inline uint64_t shortString(uint64_t tail, unsigned length) noexcept
{
    return tail >> (64 - 8 * length);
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
        reader.bits |= loadLittle64(reader.next) << reader.count;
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

// The output side of a stream: the window, and where the chunk being filled
// starts.  It stays in memory; the loop keeps its own copies of writeAt and
// flushAt in DecodeState and writes them back around the calls below.
struct Output {
    uint8_t *window; // ringLength bytes plus stringSpill spare
    size_t ringLength;
    size_t writeAt;  // where the next string goes, below ringLength
    size_t chunkAt;  // start of the chunk being filled
    uint32_t offset; // stream offset of writeAt, modulo 2^32
    uint32_t sweptAt; // offset at the last sweep of old occurrences
    size_t flushAt;  // handOverChunksAndWrap is due once writeAt reaches it
    int32_t chunkSize;
    bool deliver;
};

// What the decoding loop changes for every code, in one place.  It is a
// local of decodeCodeStream whose address is never taken, so that the
// compiler keeps its fields in registers; the steps below are inlined into
// that loop, and the calls out of it take copies.
struct DecodeState {
    uint64_t bits; // unread bits of the code stream, the next one lowest
    int count;     // how many of bits are valid
    const uint8_t *next; // the rest of the current chunk
    const uint8_t *end;
    int width;           // bits of the next code
    unsigned codeMask;   // 2^width - 1, the bits of the next code (codes.h's codeMask is 12 bits' worth); a code above it widens codes
    unsigned nextCode;   // the code the next string gets; tableCodes once the table is full
    unsigned prevCode;   // the code read before the current one
    unsigned prevLength; // the length of its string, which ends at writeAt
    uint32_t offset;     // the stream offset, modulo 2^32, of writeAt
    size_t writeAt;      // where the current string goes in the window
    size_t flushAt;      // Output::flushAt
};

inline void setFlushPoint(Output &out) noexcept
{
    // The window is a whole number of chunks, so a chunk never ends past it.
    out.flushAt = out.deliver ? out.chunkAt + size_t(out.chunkSize) : out.ringLength;
}

// Takes the next code of width bits into code, reading a chunk when the bits
// held run out: CodeRead::code with a code, CodeRead::end when the input
// ended first, CodeRead::badChunk when the read procedure handed over a
// chunk that cannot be read.
[[gnu::always_inline]] inline CodeRead takeCode(DecodeState &state, const qkLZWCallbacks &callbacks,
                                                unsigned &code) noexcept
{
    if (state.count < state.width) [[unlikely]] {
        BitReader reader{state.bits, state.count, state.next, state.end};
        refill(reader);
        if (reader.count < state.width) {
            CodeRead got = fetchChunk(reader, state.width, callbacks);
            if (got != CodeRead::code)
                return got;
        }
        state.bits = reader.bits;
        state.count = reader.count;
        state.next = reader.next;
        state.end = reader.end;
    }
    code = unsigned(state.bits) & state.codeMask;
    state.bits >>= state.width;
    state.count -= state.width;
    return CodeRead::code;
}

// Hands over every full chunk, then moves bytes written past the window's
// end to its start and forgets occurrences that have left the window.  0 when
// the write procedure refused a chunk.
[[gnu::noinline]] [[nodiscard]] int handOverChunksAndWrap(Output &out, const qkLZWCallbacks &callbacks,
                                                          DecoderTable &table, unsigned firstString,
                                                          unsigned nextCode) noexcept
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
        out.chunkAt = out.deliver ? out.chunkAt - out.ringLength : 0;
        // Offsets wrap at 2^32, so an occurrence left unused for that long
        // would seem recent again.  Every 2^30 bytes, occurrences more than a
        // window back are marked 2^31 bytes old, which keeps them out of
        // reach until the next sweep; the window is below 2^31 bytes.
        if (out.offset - out.sweptAt >= 1u << 30) {
            out.sweptAt = out.offset;
            for (unsigned code = firstString; code < nextCode; ++code) {
                if (out.offset - table.start[code] > out.ringLength)
                    table.start[code] = out.offset - 0x80000000u;
            }
        }
    }
    setFlushPoint(out);
    return 1;
}

// Hands over the one full chunk, where the window does not wrap; 0 when the
// write procedure refused it.
[[gnu::always_inline]] [[nodiscard]] inline int handOverOneChunk(Output &out, const qkLZWCallbacks &callbacks) noexcept
{
    if (callbacks.write(out.chunkSize, out.window + out.chunkAt, callbacks.userData) != 1)
        return 0;
    out.chunkAt = out.flushAt;
    out.flushAt += size_t(out.chunkSize);
    return 1;
}

// After a string: hands over the chunks it filled and wraps the window once
// writeAt reaches flushAt.  false when the write procedure refused a chunk.
[[gnu::always_inline]] inline bool handOverFullChunks(DecodeState &state, Output &out,
                                                      const qkLZWCallbacks &callbacks, DecoderTable &table,
                                                      unsigned firstString) noexcept
{
    if (state.writeAt < state.flushAt) [[likely]]
        return true;
    if (out.deliver && state.writeAt < out.ringLength && state.writeAt - state.flushAt < size_t(out.chunkSize)) {
        // One chunk is full and the window does not wrap, as at the end of
        // almost every row of an image.
        if (!handOverOneChunk(out, callbacks))
            return false;
        state.flushAt = out.flushAt;
        return true;
    }
    out.writeAt = state.writeAt;
    out.offset = state.offset;
    if (!handOverChunksAndWrap(out, callbacks, table, firstString, state.nextCode))
        return false;
    state.writeAt = out.writeAt;
    state.flushAt = out.flushAt;
    return true;
}

// The window index of the byte age bytes before index at.
[[nodiscard]] inline size_t windowIndexBefore(size_t ringLength, size_t at, uint32_t age) noexcept
{
    return age <= at ? at - age : at + ringLength - age;
}

// Copies length bytes that start age bytes before the write position at.
inline void copyFromWindow(uint8_t *window, size_t ringLength, size_t at, uint32_t age, unsigned length) noexcept
{
    uint8_t *to = window + at;
    size_t from = windowIndexBefore(ringLength, at, age);
    const uint8_t *source = window + from;
    if (from + length <= ringLength) {
        // The source may end fewer than 32 bytes before the destination, so
        // each piece is read whole before it is written.  The first 32
        // bytes go in any case, which spares most strings a loop whose end
        // would be mispredicted; the bytes past the string are written over
        // by the next ones.
        uint8_t pieces[32];
        std::memcpy(pieces, source, 32);
        std::memcpy(to, pieces, 32);
        for (unsigned i = 32; i < length; i += 16) {
            uint8_t piece[16];
            std::memcpy(piece, source + i, 16);
            std::memcpy(to + i, piece, 16);
        }
    } else {
        size_t head = ringLength - from;
        std::memmove(to, source, head);
        std::memmove(to + head, window, length - head);
    }
}

// The code of the string eight bytes shorter than that of code, worked out
// once: strings spelled from the table are mostly spelled again, and their
// prefixes with them.
[[nodiscard]] inline unsigned eightBack(DecoderTable &table, unsigned code) noexcept
{
    unsigned back = table.links[code].prefix8;
    if (back == unknownCode) {
        back = code;
        for (unsigned i = 0; i < tailBytes; ++i)
            back = table.links[back].prefix;
        table.links[code].prefix8 = static_cast<uint16_t>(back);
    }
    return back;
}

// Writes the string of code, longer than eight bytes, from its end to its
// start, eight bytes per step.
inline void spellOut(DecoderTable &table, uint8_t *to, unsigned code, unsigned length) noexcept
{
    uint64_t piece;
    do {
        piece = table.tail[code];
        storeLittle64(to + length - tailBytes, piece);
        code = eightBack(table, code);
        length -= tailBytes;
    } while (length > tailBytes);
    // The rest is one to eight bytes; its store runs into the piece after
    // it, which is stored again.
    storeLittle64(to, shortString(table.tail[code], length));
    storeLittle64(to + length, piece);
}

// Adds the string of the previous code followed by the first byte of the
// current one, which the current string has just written at to[0], and
// widens codes when the new code no longer fits.
[[gnu::always_inline]] inline void addString(DecodeState &state, DecoderTable &table, const uint8_t *to) noexcept
{
    // Once the table is full, nextCode stays at tableCodes, and the entry
    // stored there is never read.
    unsigned added = state.nextCode;
    // Both links in one store, the prefix in the first half.
    static_assert(sizeof(StringLinks) == 4 && offsetof(StringLinks, prefix) == 0);
    const uint32_t links = std::endian::native == std::endian::little ? state.prevCode | uint32_t{unknownCode} << 16
                                                                      : state.prevCode << 16 | unknownCode;
    std::memcpy(&table.links[added], &links, sizeof links);
    table.tail[added] = extendTail(table.tail[state.prevCode], to[0]);
    table.length[added] = static_cast<uint16_t>(state.prevLength + 1);
    table.start[added] = state.offset - state.prevLength;
    if (++state.nextCode > state.codeMask) [[unlikely]] {
        if (state.width < maxCodeWidth) {
            ++state.width;
            state.codeMask = state.codeMask << 1 | 1;
        } else {
            state.nextCode = unsigned(tableCodes);
        }
    }
}

// Hands over the last, short chunk.
[[nodiscard]] int32_t flushRest(const Output &out, const qkLZWCallbacks &callbacks, size_t writeAt) noexcept
{
    if (out.deliver && writeAt != out.chunkAt)
        (void)callbacks.write(int32_t(writeAt - out.chunkAt), out.window + out.chunkAt, callbacks.userData);
    return qkLZWResultOk;
}

// The result when the input ends or a chunk is unusable: decoding ends as
// at the end code, or fails at once.
[[nodiscard]] int32_t endOfInput(CodeRead got, const Output &out, const qkLZWCallbacks &callbacks,
                                 size_t writeAt) noexcept
{
    return got == CodeRead::end ? flushRest(out, callbacks, writeAt) : qkLZWResultBadInput;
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

// Gives the workspace a window of at least windowBytes and a table; 0
// when memory runs out.
[[nodiscard]] int prepareWorkspace(DecoderWorkspace &workspace, size_t windowBytes) noexcept
{
    // Whatever the workspace holds is written before it is read, so a block
    // left from an earlier stream serves as it is.
    if (workspace.windowBytes < windowBytes) {
        workspace.window.reset();
        workspace.windowBytes = 0;
        if (!(workspace.window = allocateArray<uint8_t>(windowBytes)))
            return 0;
        workspace.windowBytes = windowBytes;
    }
    return workspace.table || (workspace.table = allocateObject<DecoderTable>());
}

} // namespace

int32_t decodeCodeStream(DecoderWorkspace &workspace, const qkLZWCallbacks &callbacks, uint8_t rootBits) noexcept
{
    Output out{};
    out.chunkSize = callbacks.bufferSize;
    // Without room for a chunk, the stream is decoded and checked, and its
    // bytes are dropped.
    out.deliver = callbacks.bufferSize > 0;
    if (workspace.ringLength == 0 || workspace.ringChunkSize != callbacks.bufferSize) {
        workspace.ringChunkSize = callbacks.bufferSize;
        workspace.ringLength = windowLength(callbacks.bufferSize);
    }
    out.ringLength = workspace.ringLength;
    if (!prepareWorkspace(workspace, out.ringLength + stringSpill))
        return qkLZWResultNoMemory;
    out.window = workspace.window.get();
    DecoderTable &table = *workspace.table;

    const unsigned clearCode = clearCodeOf(rootBits);
    const unsigned endCode = endCodeOf(rootBits);
    const unsigned firstString = firstStringOf(rootBits);
    for (unsigned root = workspace.rootsReady; root < clearCode && root < unsigned(tableCodes); ++root) {
        table.tail[root] = rootTail(static_cast<uint8_t>(root));
        table.length[root] = 1;
    }
    workspace.rootsReady = clearCode;
    table.length[clearCode] = table.length[endCode] = 0;
    setFlushPoint(out);
    const int initialWidth = rootBits + 1;
    uint8_t *const window = out.window;
    const size_t ringLength = out.ringLength;

    DecodeState state{};
    state.flushAt = out.flushAt;
    state.offset = workspace.firstOffset;
    // The first sweep comes after 1 MiB rather than 1 GiB, so that long
    // streams of any test see one, and small images never pay for one.
    out.sweptAt = workspace.firstOffset - (1u << 30) + (1u << 20);

    for (;;) {
        // A fresh table: the first code is a root, another clear code, or the end.
        state.width = initialWidth;
        state.codeMask = (1u << initialWidth) - 1;
        state.nextCode = firstString;
        unsigned code;
        for (;;) {
            if (CodeRead got = takeCode(state, callbacks, code); got != CodeRead::code)
                return endOfInput(got, out, callbacks, state.writeAt);
            if (code < clearCode)
                break;
            if (code == endCode)
                return flushRest(out, callbacks, state.writeAt);
            if (code != clearCode)
                return failAtCode(out, callbacks, state.writeAt);
        }
        window[state.writeAt] = static_cast<uint8_t>(code);
        state.prevCode = code;
        state.prevLength = 1;
        ++state.offset;
        ++state.writeAt;
        if (!handOverFullChunks(state, out, callbacks, table, firstString))
            return qkLZWResultDecodeFailed;

        for (;;) {
            if (CodeRead got = takeCode(state, callbacks, code); got != CodeRead::code)
                return endOfInput(got, out, callbacks, state.writeAt);
            uint8_t *const to = window + state.writeAt;
            unsigned length;
            if (code < state.nextCode) {
                length = table.length[code];
                if (length - 1 < tailBytes) [[likely]] { // a root or another short string
                    storeLittle64(to, shortString(table.tail[code], length));
                } else if (length == 0) [[unlikely]] {
                    if (code == endCode)
                        return flushRest(out, callbacks, state.writeAt);
                    break; // a clear code
                } else {
                    uint32_t age = state.offset - table.start[code];
                    if (uint64_t{age} + length + copyMargin <= ringLength)
                        copyFromWindow(window, ringLength, state.writeAt, age, length);
                    else
                        spellOut(table, to, code, length);
                    table.start[code] = state.offset;
                }
            } else if (code == state.nextCode) {
                // The code being defined: the previous string plus its own
                // first byte.  The previous string stands right before the
                // write position, so it is always in the window.
                length = state.prevLength + 1;
                uint8_t first = window[windowIndexBefore(ringLength, state.writeAt, state.prevLength)];
                if (length <= tailBytes) {
                    storeLittle64(to, shortString(table.tail[state.prevCode], state.prevLength));
                } else {
                    copyFromWindow(window, ringLength, state.writeAt, state.prevLength, state.prevLength);
                }
                to[state.prevLength] = first;
            } else {
                return failAtCode(out, callbacks, state.writeAt);
            }
            addString(state, table, to);
            state.prevCode = code;
            state.prevLength = length;
            state.offset += length;
            state.writeAt += length;
            if (!handOverFullChunks(state, out, callbacks, table, firstString))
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
    return qk::decodeCodeStream(workspace, *callbacks, params->initialCodeSize);
}
