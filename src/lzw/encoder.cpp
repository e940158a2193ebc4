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
// almost always the next one asked for, the two-byte step that followed it,
// and the four-byte step that two such steps in a row made; other pairs are
// looked up in an open-addressing hash of at least four slots per string the
// input can add, eight when it can fill the table.  Slots carry the table's
// generation, so that a reset only counts one generation on.
//
// Input is coded in stretches of 1 KiB.  A stretch that took more than one
// code per 8 bytes (noise, photographs) makes the next one noisy: that one
// is coded by the hash alone, with no shortcuts to keep up, and the codes it
// adds get their shortcuts once the runs come back.
#include "lzw/encoder.h"

#include "io/alloc.h"
#include "io/byte_order.h"
#include "lzw/codes.h"
#include "qkgif.h"

#include <algorithm>
#include <cstring>

namespace qk {
namespace {

inline constexpr size_t spareOutputBytes = 4;

inline constexpr unsigned maxHashBits = 15;
inline constexpr unsigned keyBits = maxCodeWidth + maxRootBits; // prefix code and byte
inline constexpr unsigned lastGeneration = (1u << (32 - keyBits)) - 1;

// The pairs of the table, in one block: slot keys are generation << keyBits
// | prefix << rootBits | byte, where generation 0 marks a slot never used,
// followed by the code of each slot.  There are at least four times as many
// slots as strings the input can add, eight times when it can fill the
// table, so probes stay short: in noise, where almost every byte asks the
// hash, a probe that goes on past its first slot is a branch that goes either
// way, and with four slots per string (half the block, which fits no better
// in the first-level cache) a large photograph takes about 8% longer.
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
// than one code per noisyBytesPerCode bytes makes the next one noisy.  Runs
// of fewer bytes per code than that, as in small images of a few flat
// shapes, rarely reach the two- and four-byte steps, and the hash alone
// takes fewer steps and fewer branches that go either way.
inline constexpr ptrdiff_t stretchBytes = 1024;
inline constexpr uint64_t noisyBytesPerCode = 8;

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

// The state of one call: the callbacks, the input chunk, the output block,
// the table and its shortcuts.  All its arrays lie in one block of working
// memory, which allocateCoder() lays out.
struct Coder {
    qkLZWReadProc read;
    qkLZWWriteProc write;
    void *userData;
    int32_t bufferSize;
    const uint8_t *input; // the chunk last handed over by read
    int32_t inputCount;
    uint64_t inputLeft; // bytes the input may still hold
    uint8_t *block;     // bufferSize bytes and spareOutputBytes
    int64_t blockBits;
    PairHash hash;
    size_t slots;
    // Per code: the two-byte step, and the byte and the code of the last
    // extension.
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
    unsigned shortcutsFrom; // the codes from here to nextCode have no shortcuts yet
    CodingState now;
};

// The block is full: hand it over, clear it, and carry the bits of the code
// just placed that lie beyond it into the fresh block.
[[gnu::noinline]] void handOverBlock(Coder &coder, uint32_t code, int width) noexcept
{
    coder.write(coder.bufferSize, coder.block, coder.userData);
    std::memset(coder.block, 0, static_cast<size_t>(coder.bufferSize));
    coder.now.bitPos -= coder.blockBits;
    if (coder.now.bitPos > 0) {
        uint32_t carried = code >> (width - coder.now.bitPos);
        coder.block[0] = static_cast<uint8_t>(carried);
        coder.block[1] = static_cast<uint8_t>(carried >> 8);
    }
}

// Places code at the bit position, and hands the block over once it is full.
inline void emit(Coder &coder, uint32_t code, int width) noexcept
{
    uint8_t *at = coder.block + (coder.now.bitPos >> 3);
    storeLittle32(at, loadLittle32(at) | (code << (coder.now.bitPos & 7)));
    coder.now.bitPos += width;
    if (coder.now.bitPos >= coder.blockBits)
        handOverBlock(coder, code, width);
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
    coder.shortcutsFrom = coder.firstString;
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
    if (coder.now.bitPos >= coder.blockBits)
        handOverBlock(coder, code, now.width);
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
// The codes that the noisy loop added get their shortcuts: none yet.
void readyShortcuts(Coder &coder) noexcept
{
    const unsigned from = coder.shortcutsFrom;
    const unsigned count = coder.now.nextCode - from;
    if (coder.now.nextCode <= from)
        return;
    std::memset(coder.lastByte + from, 0xFF, count * sizeof *coder.lastByte);
    std::memset(coder.lastPair + from, 0xFF, count * sizeof *coder.lastPair);
    std::memset(coder.lastFourCode + from, 0xFF, count * sizeof *coder.lastFourCode);
    coder.shortcutsFrom = coder.now.nextCode;
}

template <bool eightBit>
const uint8_t *codeRuns(Coder &coder, const uint8_t *next, const uint8_t *end) noexcept
{
    readyShortcuts(coder);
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
    coder.shortcutsFrom = now.nextCode;
    return end;
}

// Codes the bytes from next to end where strings are short, as in dithered
// photographs: the shortcuts would rarely answer there, and asking them
// costs a branch that goes either way.  So every pair is looked up in the
// hash.  The shortcuts are left alone, and the codes added here get theirs,
// none yet, from readyShortcuts() when the runs come back.
template <bool eightBit>
const uint8_t *codeNoisy(Coder &coder, const uint8_t *next, const uint8_t *end) noexcept
{
    const unsigned pairShift = eightBit ? 8 : coder.rootBits;
    const PairHash hash = coder.hash;
    uint8_t *const block = coder.block;
    const int64_t blockBits = coder.blockBits;
    const unsigned codes = coder.codes;
    // The state that changes with each byte lives in plain locals, which the
    // compiler keeps in registers; coder.now takes it back only around the
    // rare steps and at the end.
    unsigned prefix = coder.now.prefix;
    unsigned nextCode = coder.now.nextCode;
    int64_t bitPos = coder.now.bitPos;
    uint64_t codesWritten = coder.now.codesWritten;
    unsigned width = unsigned(coder.now.width);
    unsigned limit = coder.now.limit;
    uint32_t generationBase = coder.now.generationBase;
    while (next != end) {
        const unsigned byte = *next++;
        if (!eightBit && byte > coder.maxSymbol) {
            coder.now = CodingState{bitPos, prefix, nextCode, limit, int(width), generationBase, codesWritten};
            return nullptr;
        }
        const uint32_t pair = prefix << pairShift | byte;
        const uint32_t key = generationBase | pair;
        uint32_t found;
        const unsigned slot = probe(hash, pair, key, generationBase, found);
        if (found == key) {
            prefix = hash.codes[slot];
            continue;
        }
        uint8_t *at = block + (bitPos >> 3);
        storeLittle32(at, loadLittle32(at) | (prefix << (bitPos & 7)));
        bitPos += width;
        ++codesWritten;
        const bool full = nextCode >= codes;
        if (!full) {
            hash.keys[slot] = key;
            hash.codes[slot] = static_cast<uint16_t>(nextCode);
            ++nextCode;
        }
        if (bitPos >= blockBits || full || nextCode > limit) [[unlikely]] {
            coder.now = CodingState{bitPos, prefix, nextCode, limit, int(width), generationBase, codesWritten};
            settleCode(coder, coder.now, prefix, full);
            bitPos = coder.now.bitPos;
            nextCode = coder.now.nextCode;
            width = unsigned(coder.now.width);
            limit = coder.now.limit;
            generationBase = coder.now.generationBase;
        }
        prefix = byte;
    }
    coder.now = CodingState{bitPos, prefix, nextCode, limit, int(width), generationBase, codesWritten};
    return end;
}

// Codes the chunk of bytes from next to end in stretches, each coded the way
// that suited the one before: with the shortcuts where it gave long strings,
// else noisily.  Returns end, or null when a byte was too large for the roots.
template <bool eightBit>
const uint8_t *codeChunk(Coder &coder, const uint8_t *next, const uint8_t *end) noexcept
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

// Lays out the working memory of one call for input of at most inputBound
// bytes and sets the coder up at the start of a stream.  Every input byte but
// the first adds at most one string, so small inputs get a small table and a
// hash of at least four slots per string they can add.  Returns the block,
// null when it cannot be allocated.
[[nodiscard]] Owned<uint32_t[]> allocateCoder(Coder &coder, const qkLZWCallbacks &callbacks, unsigned rootBits,
                                              uint64_t inputBound) noexcept
{
    const unsigned clearCode = clearCodeOf(rootBits);
    const unsigned firstString = firstStringOf(rootBits);
    const unsigned strings = unsigned(std::min<uint64_t>(inputBound, tableCodes - firstString));
    // Eight slots per string where the input can fill the table, as large
    // images do; small ones keep four, whose clearing costs them less than
    // the longer probes do.
    const unsigned slotsPerString = strings == tableCodes - firstString ? 8 : 4;
    unsigned bits = 4;
    while ((1u << bits) < slotsPerString * strings && bits < maxHashBits)
        ++bits;
    const size_t slots = size_t{1} << bits;
    const unsigned codes = firstString + strings;
    const size_t entries = codes;
    // In 32-bit words: the slot keys and the two 32-bit arrays of entries,
    // then the slot codes and the three 16-bit arrays of entries, then the
    // output block with its spare bytes.
    const size_t halfWords = slots + 3 * entries;
    const size_t blockBytes = size_t(callbacks.bufferSize) + spareOutputBytes;
    const size_t words = slots + 2 * entries + (halfWords + 1) / 2 + (blockBytes + 3) / 4;
    Owned<uint32_t[]> memory = allocateArray<uint32_t>(words);
    if (!memory)
        return memory;

    coder = Coder{};
    coder.read = callbacks.read;
    coder.write = callbacks.write;
    coder.userData = callbacks.userData;
    coder.bufferSize = callbacks.bufferSize;
    coder.inputLeft = inputBound;
    uint32_t *const keys = memory.get();
    coder.lastPair = keys + slots;
    coder.lastFourBytes = coder.lastPair + entries;
    uint16_t *const slotCodes = reinterpret_cast<uint16_t *>(coder.lastFourBytes + entries);
    coder.lastByte = slotCodes + slots;
    coder.lastCode = coder.lastByte + entries;
    coder.lastFourCode = coder.lastCode + entries;
    coder.block = reinterpret_cast<uint8_t *>(memory.get() + (words - (blockBytes + 3) / 4));
    coder.blockBits = int64_t{coder.bufferSize} * 8;
    coder.hash = PairHash{keys, slotCodes, 32 - bits, unsigned(slots) - 1};
    coder.slots = slots;
    // The roots' shortcuts; those of the strings are set as they are added.
    std::memset(coder.lastPair, 0xFF, firstString * sizeof *coder.lastPair);
    std::memset(coder.lastByte, 0xFF, firstString * sizeof *coder.lastByte);
    std::memset(coder.lastFourCode, 0xFF, firstString * sizeof *coder.lastFourCode);
    coder.shortcutsFrom = firstString;
    coder.codes = codes;
    coder.rootBits = rootBits;
    coder.clearCode = clearCode;
    coder.firstString = firstString;
    coder.maxSymbol = clearCode - 1u;
    coder.startWidth = int(rootBits) + 1;
    coder.generation = 1;
    coder.now = CodingState{0, noCode, firstString, 1u << coder.startWidth, coder.startWidth,
                            coder.generation << keyBits, 0};
    return memory;
}

// Asks the read procedure for the next chunk.  Returns qkLZWResultOk with the
// chunk in input and inputCount, or with an inputCount of 0 at the end of the
// input; any other result ends the call.
[[nodiscard]] int32_t takeChunk(Coder &coder) noexcept
{
    const int32_t status = coder.read(&coder.inputCount, &coder.input, coder.userData);
    if (status == qkLZWInputEnd) {
        coder.inputCount = 0;
        return qkLZWResultOk;
    }
    if (status == qkLZWInputFailed)
        return qkLZWResultReadFailed;
    if (status != qkLZWInputData)
        return qkLZWResultBadReadStatus;
    if (coder.inputCount < 1 || !coder.input || uint64_t(coder.inputCount) > coder.inputLeft)
        return qkLZWResultBadInput;
    coder.inputLeft -= uint64_t(coder.inputCount);
    return qkLZWResultOk;
}

// The end of the input: the pending string's code and the end code at the
// same width, then the last, partly filled block.
void finishStream(Coder &coder) noexcept
{
    if (coder.now.prefix != noCode)
        emit(coder, coder.now.prefix, coder.now.width);
    emit(coder, endCodeOf(coder.rootBits), coder.now.width);
    if (coder.now.bitPos > 0)
        coder.write(static_cast<int32_t>((coder.now.bitPos + 7) / 8), coder.block, coder.userData);
}

} // namespace

int32_t compressBoundedInput(const qkLZWCallbacks &callbacks, uint8_t rootBits, uint64_t inputBound) noexcept
{
    Coder coder;
    Owned<uint32_t[]> memory = allocateCoder(coder, callbacks, rootBits, inputBound);
    if (!memory)
        return qkLZWResultNoMemory;

    emit(coder, coder.clearCode, coder.now.width);
    for (;;) {
        if (const int32_t result = takeChunk(coder); result != qkLZWResultOk)
            return result;
        if (coder.inputCount == 0)
            break;
        const uint8_t *start = coder.input;
        const uint8_t *const end = coder.input + coder.inputCount;
        if (coder.now.prefix == noCode) {
            coder.now.prefix = *start++;
            if (coder.now.prefix > coder.maxSymbol)
                return qkLZWResultBadInput;
        }
        // Eight-bit roots, the common case, take every byte and a fixed shift.
        const uint8_t *const stopped =
            rootBits == 8 ? codeChunk<true>(coder, start, end) : codeChunk<false>(coder, start, end);
        if (!stopped)
            return qkLZWResultBadInput;
    }
    finishStream(coder);
    return qkLZWResultOk;
}

} // namespace qk

extern "C" QKGIF_API int32_t qkLZWCompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params)
{
    if (!qk::acceptableParams(callbacks, params))
        return qkLZWResultBadInput;
    return qk::compressBoundedInput(*callbacks, params->initialCodeSize, UINT64_MAX);
}
