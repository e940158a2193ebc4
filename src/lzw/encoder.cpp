// The GIF LZW encoder.
//
// The code stream is a sequence of bits in which stream bit i is bit (i mod 8)
// of byte (i div 8); every code takes the next `width` bits, least significant
// bit first, and may span two or three bytes.  The stream opens with a clear
// code; from there each code written is that of the longest table string
// matching the input, and the string extended by the next byte gets the next
// free code.  Codes start n + 1 bits wide (n the root bits) and widen by one
// bit right after code 2^width has been assigned, up to 12 bits.  Once code
// 4095 has been assigned nothing more is added; the next data code is followed
// by a 12-bit clear code and the table starts again.  The stream ends with the
// pending string's code and the end code at the same width, and the last byte
// is padded with zero bits.
//
// Output goes to the write procedure in blocks of exactly bufferSize bytes,
// regardless of code boundaries; the last block holds what remains.  Codes
// are merged into the current block with one 32-bit OR at the byte where they
// start.  A code that starts in the last byte of a block reaches up to three
// bytes past it, so the buffer has four spare bytes; they are never handed
// over, and the bits that belong to the next block are taken from the code
// itself.  Each block is cleared after it was handed over, so OR needs no mask.
//
// Strings are found by their pair (prefix code, next byte).  Each code
// remembers the last extension found or added for it, which in flat areas is
// almost always the next one asked for, and the two-byte step that followed
// it; other pairs are looked up in an open-addressing hash of at least four
// slots per string the input can add.  Slots carry the table's generation,
// so that a reset only counts one generation on.
#include "lzw/encoder.h"

#include "io/alloc.h"
#include "lzw/bit_packing.h"
#include "lzw/codes.h"
#include "qkgif.h"

#include <algorithm>
#include <cstring>

namespace qk {
namespace {

inline constexpr int spareOutputBytes = 4;

struct EncoderState {
    qkLZWReadProc read;
    qkLZWWriteProc write;
    void *userData;
    int32_t bufferSize;
    const uint8_t *input;
    int32_t inputCount;
    int32_t inputPos;
    uint8_t *output;
    int64_t freeBits; // bits still free in the current block
    int64_t bitPos;   // bits already placed in the current block
};

// The block is full: hand it over, clear it, and carry the bits of the code
// just placed that lie beyond it into the fresh block.
[[gnu::noinline]] void handOverBlock(EncoderState &state, uint32_t code, int width) noexcept
{
    int64_t blockBits = int64_t{state.bufferSize} * 8;
    state.write(state.bufferSize, state.output, state.userData);
    std::memset(state.output, 0, static_cast<size_t>(state.bufferSize));
    state.bitPos -= blockBits;
    if (state.bitPos > 0) {
        uint32_t carried = code >> (width - state.bitPos);
        state.output[0] = static_cast<uint8_t>(carried);
        state.output[1] = static_cast<uint8_t>(carried >> 8);
    }
    state.freeBits = blockBits - state.bitPos;
}

inline constexpr unsigned maxHashBits = 14;
inline constexpr unsigned keyBits = maxCodeWidth + maxRootBits; // prefix code and byte
inline constexpr unsigned lastGeneration = (1u << (32 - keyBits)) - 1;

// The pairs of the table, in one block: slot keys are generation << keyBits
// | prefix << rootBits | byte, where generation 0 marks a slot never used,
// followed by the code of each slot.  There are at least four times as many
// slots as strings the input can add, so probes stay short.
struct PairHash {
    uint32_t *keys;
    uint16_t *codes;
    unsigned shift; // 32 minus the bits of a slot index
    unsigned mask;
};

[[nodiscard]] inline unsigned slotOf(const PairHash &hash, uint32_t pair) noexcept
{
    return (pair * 2654435761u) >> hash.shift;
}

// For each code, the byte and the code of its last extension.  The byte is
// noByte when there is none; no valid byte has those bits.
inline constexpr uint16_t noByte = 0xFFFF;

// A code's two-byte step: the two bytes (first lowest) << maxCodeWidth | the code they
// lead to.  noPair matches no two bytes.
inline constexpr uint32_t noPair = 0xFFFFFFFF;

// Input is coded in stretches of this many bytes; a stretch that took more
// than one code per noisyBytesPerCode bytes makes the next one noisy.
inline constexpr ptrdiff_t stretchBytes = 1024;
inline constexpr uint64_t noisyBytesPerCode = 4;

// What changes with every byte coded.  The coding loops hold a copy in
// locals, so that it stays in registers, and write it back around the rare
// steps that take the whole coder.
struct CodingState {
    int64_t bitPos; // bits already placed in the current block
    unsigned prefix; // the pending string's code
    unsigned nextCode;
    unsigned limit; // 2^width
    int width;
    uint32_t generationBase; // generation << keyBits
    uint64_t codesWritten; // data codes, which tell noisy stretches from flat ones
};

// The coder of one call: the output, the table and its shortcuts.
struct Coder {
    EncoderState *state;
    uint8_t *block;
    int64_t blockBits;
    PairHash hash;
    size_t slots;
    // Per code: the two-byte step, the byte and the code of the last
    // extension, each with one more entry, at index codes, for the writes
    // of a noisy step that found the table full.
    uint32_t *lastPair;
    uint32_t *lastFourBytes; // the four bytes of a code's four-byte step, first lowest
    uint16_t *lastByte;
    uint16_t *lastCode;
    uint16_t *lastFourCode; // the code they lead to; noCode for none
    unsigned codes; // the table's end: codes are below it
    unsigned rootBits;
    unsigned clearCode;
    unsigned firstString;
    unsigned maxSymbol;
    int startWidth;
    uint32_t generation;
    bool noisy; // the last stretch was coded noisily
    CodingState now;
};

// Places code at the bit position, and hands the block over once it is full.
inline void emit(Coder &coder, uint32_t code, int width) noexcept
{
    uint8_t *at = coder.block + (coder.now.bitPos >> 3);
    storeLittle32(at, loadLittle32(at) | (code << (coder.now.bitPos & 7)));
    coder.now.bitPos += width;
    if (coder.now.bitPos >= coder.blockBits) {
        coder.state->bitPos = coder.now.bitPos;
        handOverBlock(*coder.state, code, width);
        coder.now.bitPos = coder.state->bitPos;
    }
}

// After the code just added passed the limit: the width grows, or a full
// table is cleared and starts again.
[[gnu::noinline]] void widenOrClear(Coder &coder) noexcept
{
    CodingState &now = coder.now;
    if (now.width < maxCodeWidth) {
        ++now.width;
        now.limit <<= 1;
        return;
    }
    emit(coder, coder.clearCode, maxCodeWidth);
    now.nextCode = coder.firstString;
    std::memset(coder.lastByte, 0xFF, coder.clearCode * sizeof *coder.lastByte);
    std::memset(coder.lastPair, 0xFF, coder.clearCode * sizeof *coder.lastPair);
    std::memset(coder.lastFourCode, 0xFF, coder.clearCode * sizeof *coder.lastFourCode);
    if (++coder.generation > lastGeneration) {
        std::memset(coder.hash.keys, 0, coder.slots * sizeof *coder.hash.keys);
        coder.generation = 1;
    }
    now.generationBase = coder.generation << keyBits;
    now.width = coder.startWidth;
    now.limit = 1u << now.width;
}

// Places the data code of a miss at the bit position; the loops check for
// a full block afterwards, together with the table's growth.
inline void place(uint8_t *block, CodingState &now, uint32_t code) noexcept
{
    uint8_t *at = block + (now.bitPos >> 3);
    storeLittle32(at, loadLittle32(at) | (code << (now.bitPos & 7)));
    now.bitPos += now.width;
    ++now.codesWritten;
}

// The rare steps after a data code was placed at the width now.width and,
// unless the table was full, its pair added: handing over a full block,
// widening codes, clearing a full table.
[[gnu::noinline]] void settleCode(Coder &coder, CodingState &now, uint32_t code, bool full) noexcept
{
    coder.now = now;
    if (coder.now.bitPos >= coder.blockBits) {
        coder.state->bitPos = coder.now.bitPos;
        handOverBlock(*coder.state, code, now.width);
        coder.now.bitPos = coder.state->bitPos;
    }
    if (full || coder.now.nextCode > coder.now.limit)
        widenOrClear(coder);
    now = coder.now;
}

inline void afterCode(Coder &coder, CodingState &now, bool full, int64_t blockBits) noexcept
{
    if (now.bitPos >= blockBits || full || now.nextCode > now.limit) [[unlikely]]
        settleCode(coder, now, now.prefix, full);
}

// The slot of pair: where the probe for it ends, at the pair's key or at a
// slot free in this generation.
[[nodiscard]] inline unsigned probe(const PairHash &hash, uint32_t pair, uint32_t key, uint32_t generationBase,
                                    uint32_t &found) noexcept
{
    unsigned slot = slotOf(hash, pair);
    while ((found = hash.keys[slot]) >= generationBase && found != key)
        slot = (slot + 1) & hash.mask;
    return slot;
}

// Codes the bytes from next to end with the shortcuts of flat areas;
// returns end, or null when a byte was too large for the roots.
template <bool eightBit>
const uint8_t *codeRuns(Coder &coder, const uint8_t *next, const uint8_t *end) noexcept
{
    const unsigned pairShift = eightBit ? 8 : coder.rootBits;
    const PairHash hash = coder.hash;
    uint32_t *const lastPair = coder.lastPair;
    uint32_t *const lastFourBytes = coder.lastFourBytes;
    uint16_t *const lastByte = coder.lastByte;
    uint16_t *const lastCode = coder.lastCode;
    uint16_t *const lastFourCode = coder.lastFourCode;
    const unsigned codes = coder.codes;
    CodingState now = coder.now;
    // The code two single steps back and the two bytes taken since; the two
    // steps together become that code's two-byte step.  Likewise two
    // two-byte steps in a row become a four-byte step.
    unsigned stepFrom = noCode;
    unsigned stepBytes = 0;
    unsigned pairFrom = noCode;
    unsigned pairBytes = 0;
    bool inRun = false; // the last byte extended the string
    while (next != end) {
        // Steps of two and four bytes pay off in runs of hits, as flat areas
        // give.
        if (inRun && end - next >= 2) {
            if (end - next >= 4) {
                const uint32_t fourBytes = loadLittle32(next);
                if (lastFourBytes[now.prefix] == fourBytes && lastFourCode[now.prefix] != noCode) {
                    now.prefix = lastFourCode[now.prefix];
                    next += 4;
                    stepFrom = pairFrom = noCode;
                    continue;
                }
            }
            const unsigned twoBytes = unsigned(next[0]) | unsigned(next[1]) << 8;
            const uint32_t pairStep = lastPair[now.prefix];
            if (pairStep >> maxCodeWidth == twoBytes) {
                const unsigned child = pairStep & codeMask; // bytes found before, so valid ones
                if (pairFrom != noCode) {
                    lastFourBytes[pairFrom] = pairBytes | twoBytes << 16;
                    lastFourCode[pairFrom] = static_cast<uint16_t>(child);
                }
                pairFrom = now.prefix;
                pairBytes = twoBytes;
                now.prefix = child;
                next += 2;
                stepFrom = noCode;
                continue;
            }
        }
        pairFrom = noCode;
        const unsigned byte = *next++;
        unsigned child;
        if (lastByte[now.prefix] == byte) {
            child = lastCode[now.prefix]; // a byte found before, so a valid one
        } else {
            if (!eightBit && byte > coder.maxSymbol) {
                coder.now = now;
                return nullptr;
            }
            const uint32_t pair = now.prefix << pairShift | byte;
            const uint32_t key = now.generationBase | pair;
            uint32_t found;
            const unsigned slot = probe(hash, pair, key, now.generationBase, found);
            if (found == key) {
                child = hash.codes[slot];
                lastByte[now.prefix] = static_cast<uint16_t>(byte);
                lastCode[now.prefix] = static_cast<uint16_t>(child);
            } else {
                place(coder.block, now, now.prefix);
                const bool full = now.nextCode >= codes;
                if (!full) {
                    const unsigned added = now.nextCode++;
                    hash.keys[slot] = key;
                    hash.codes[slot] = static_cast<uint16_t>(added);
                    lastByte[now.prefix] = static_cast<uint16_t>(byte);
                    lastCode[now.prefix] = static_cast<uint16_t>(added);
                    lastByte[added] = noByte;
                    lastPair[added] = noPair;
                    lastFourCode[added] = noCode;
                }
                afterCode(coder, now, full, coder.blockBits);
                now.prefix = byte;
                stepFrom = noCode;
                inRun = false;
                continue;
            }
        }
        // The string extended by byte is child: the step from the code
        // before completes a two-byte step.
        if (stepFrom != noCode)
            lastPair[stepFrom] = (stepBytes | byte << 8) << maxCodeWidth | child;
        stepFrom = now.prefix;
        stepBytes = byte;
        now.prefix = child;
        inRun = true;
    }
    coder.now = now;
    return end;
}

// Codes the bytes from next to end where strings are short, as in dithered
// photographs: the shortcuts would rarely answer there, and asking them
// costs a branch that goes either way.  So every pair is looked up in the
// hash.  The shortcuts are left alone, but a new code gets none, so that
// they stay true.
template <bool eightBit>
const uint8_t *codeNoisy(Coder &coder, const uint8_t *next, const uint8_t *end) noexcept
{
    const unsigned pairShift = eightBit ? 8 : coder.rootBits;
    const PairHash hash = coder.hash;
    uint32_t *const lastPair = coder.lastPair;
    uint16_t *const lastByte = coder.lastByte;
    uint8_t *const block = coder.block;
    const int64_t blockBits = coder.blockBits;
    const unsigned codes = coder.codes;
    CodingState now = coder.now;
    while (next != end) {
        const unsigned byte = *next++;
        if (!eightBit && byte > coder.maxSymbol) {
            coder.now = now;
            return nullptr;
        }
        const uint32_t pair = now.prefix << pairShift | byte;
        const uint32_t key = now.generationBase | pair;
        uint32_t found;
        const unsigned slot = probe(hash, pair, key, now.generationBase, found);
        if (found == key) {
            now.prefix = hash.codes[slot];
            continue;
        }
        place(block, now, now.prefix);
        const bool full = now.nextCode >= codes;
        if (!full) {
            hash.keys[slot] = key;
            hash.codes[slot] = static_cast<uint16_t>(now.nextCode);
            lastByte[now.nextCode] = noByte;
            lastPair[now.nextCode] = noPair;
            coder.lastFourCode[now.nextCode] = noCode;
            ++now.nextCode;
        }
        afterCode(coder, now, full, blockBits);
        now.prefix = byte;
    }
    coder.now = now;
    return end;
}

// Codes the bytes from next to end in stretches, each coded the way that
// suited the one before: with the shortcuts where it gave long strings, else
// noisily.  Returns end, or null when a byte was too large for the roots.
template <bool eightBit>
const uint8_t *codeBytes(Coder &coder, const uint8_t *next, const uint8_t *end) noexcept
{
    while (next != end) {
        const uint8_t *const from = next;
        const uint8_t *const stop = end - next > stretchBytes ? next + stretchBytes : end;
        const uint64_t codesBefore = coder.now.codesWritten;
        next = coder.noisy ? codeNoisy<eightBit>(coder, next, stop) : codeRuns<eightBit>(coder, next, stop);
        if (!next)
            return nullptr;
        coder.noisy = (coder.now.codesWritten - codesBefore) * noisyBytesPerCode > uint64_t(next - from);
    }
    return end;
}

[[nodiscard]] bool acceptableParams(const qkLZWCallbacks *callbacks, const qkLZWParams *params) noexcept
{
    return callbacks && params && callbacks->read && callbacks->write && callbacks->bufferSize >= 2 &&
           params->initialCodeSize >= 2 && params->initialCodeSize <= maxRootBits;
}

} // namespace

int32_t compressWith(const qkLZWCallbacks &callbacks, uint8_t rootBits, uint64_t inputBound) noexcept
{
    EncoderState state{};
    state.read = callbacks.read;
    state.write = callbacks.write;
    state.userData = callbacks.userData;
    state.bufferSize = callbacks.bufferSize;

    Owned<uint8_t[]> output = allocateArray<uint8_t>(size_t(state.bufferSize) + spareOutputBytes);
    if (!output)
        return qkLZWResultNoMemory;
    state.output = output.get();
    state.freeBits = int64_t{state.bufferSize} * 8;

    const unsigned clearCode = 1u << rootBits;
    const unsigned firstString = clearCode + 2;
    // Every input byte but the first adds at most one string.
    const unsigned strings = unsigned(std::min<uint64_t>(inputBound, tableCodes - firstString));
    unsigned bits = 4;
    while ((1u << bits) < 4 * strings && bits < maxHashBits)
        ++bits;
    const size_t slots = size_t{1} << bits;
    Owned<uint32_t[]> hashBlock = allocateArray<uint32_t>(slots + slots / 2);
    if (!hashBlock)
        return qkLZWResultNoMemory;

    const unsigned codes = firstString + strings;
    const size_t entries = size_t{codes} + 1;
    // Two 32-bit and three 16-bit arrays of entries each.
    Owned<uint32_t[]> lastBlock = allocateArray<uint32_t>(2 * entries + (3 * entries + 1) / 2);
    if (!lastBlock)
        return qkLZWResultNoMemory;

    Coder coder{};
    coder.state = &state;
    coder.block = state.output;
    coder.blockBits = int64_t{state.bufferSize} * 8;
    coder.hash = PairHash{hashBlock.get(), reinterpret_cast<uint16_t *>(hashBlock.get() + slots), 32 - bits,
                          unsigned(slots) - 1};
    coder.slots = slots;
    coder.lastPair = lastBlock.get();
    coder.lastFourBytes = coder.lastPair + entries;
    coder.lastByte = reinterpret_cast<uint16_t *>(coder.lastFourBytes + entries);
    coder.lastCode = coder.lastByte + entries;
    coder.lastFourCode = coder.lastCode + entries;
    std::memset(coder.lastPair, 0xFF, entries * sizeof *coder.lastPair);
    std::memset(coder.lastByte, 0xFF, entries * sizeof *coder.lastByte);
    std::memset(coder.lastFourCode, 0xFF, entries * sizeof *coder.lastFourCode);
    coder.codes = codes;
    coder.rootBits = rootBits;
    coder.clearCode = clearCode;
    coder.firstString = firstString;
    coder.maxSymbol = clearCode - 1u;
    coder.startWidth = rootBits + 1;
    coder.generation = 1;
    coder.now = CodingState{0, noCode, firstString, 1u << coder.startWidth, coder.startWidth,
                            coder.generation << keyBits, 0};
    const unsigned endCode = clearCode + 1;
    uint64_t inputLeft = inputBound;

    emit(coder, clearCode, coder.now.width);
    for (;;) {
        if (state.inputPos == state.inputCount) {
            int32_t status = state.read(&state.inputCount, &state.input, state.userData);
            if (status == qkLZWInputEnd)
                break;
            if (status == qkLZWInputFailed)
                return qkLZWResultReadFailed;
            if (status != qkLZWInputData)
                return qkLZWResultBadReadStatus;
            if (state.inputCount < 1 || !state.input || uint64_t(state.inputCount) > inputLeft)
                return qkLZWResultBadInput;
            inputLeft -= uint64_t(state.inputCount);
            state.inputPos = 0;
            if (coder.now.prefix == noCode) {
                coder.now.prefix = state.input[state.inputPos++];
                if (coder.now.prefix > coder.maxSymbol)
                    return qkLZWResultBadInput;
            }
        }
        const uint8_t *const start = state.input + state.inputPos;
        const uint8_t *const end = state.input + state.inputCount;
        // Eight-bit roots, the common case, take every byte and a fixed shift.
        const uint8_t *stopped =
            rootBits == 8 ? codeBytes<true>(coder, start, end) : codeBytes<false>(coder, start, end);
        if (!stopped)
            return qkLZWResultBadInput;
        state.inputPos = state.inputCount;
    }

    if (coder.now.prefix != noCode)
        emit(coder, coder.now.prefix, coder.now.width);
    emit(coder, endCode, coder.now.width);
    if (coder.now.bitPos > 0)
        state.write(static_cast<int32_t>((coder.now.bitPos + 7) / 8), state.output, state.userData);
    return qkLZWResultOk;
}

} // namespace qk

extern "C" QKGIF_API int32_t qkLZWCompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params)
{
    if (!qk::acceptableParams(callbacks, params))
        return qkLZWResultBadInput;
    return qk::compressWith(*callbacks, params->initialCodeSize, UINT64_MAX);
}
