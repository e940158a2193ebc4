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
#include "lzw/string_table.h"
#include "qkgif.h"

#include <algorithm>
#include <cstring>

namespace qk {
namespace {

inline constexpr int maxCodeWidth = 12;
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
inline constexpr unsigned keyBits = 12 + maxRootBits; // prefix code and byte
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

// A code's two-byte step: the two bytes (first lowest) << 12 | the code they
// lead to.  noPair matches no two bytes.
inline constexpr uint32_t noPair = 0xFFFFFFFF;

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
    while ((1u << bits) < 4 * (strings + 1) && bits < maxHashBits)
        ++bits;
    const size_t slots = size_t{1} << bits;
    Owned<uint32_t[]> hashBlock = allocateArray<uint32_t>(slots + slots / 2);
    if (!hashBlock)
        return qkLZWResultNoMemory;
    const PairHash hash{hashBlock.get(), reinterpret_cast<uint16_t *>(hashBlock.get() + slots), 32 - bits,
                        unsigned(slots) - 1};

    const unsigned codes = firstString + strings;
    // Per code: the two-byte step, then the byte and the code of the last
    // extension, in one block.
    Owned<uint32_t[]> lastBlock = allocateArray<uint32_t>(2 * size_t{codes});
    if (!lastBlock)
        return qkLZWResultNoMemory;
    uint32_t *const lastPair = lastBlock.get();
    uint16_t *const lastByte = reinterpret_cast<uint16_t *>(lastPair + codes);
    uint16_t *const lastCode = lastByte + codes;
    std::memset(lastPair, 0xFF, codes * sizeof *lastPair);
    std::memset(lastByte, 0xFF, codes * sizeof *lastByte);

    const unsigned endCode = clearCode + 1;
    const int startWidth = rootBits + 1;
    const unsigned maxSymbol = clearCode - 1u;
    int width = startWidth;
    unsigned limit = 1u << width;
    unsigned nextCode = firstString;
    uint64_t inputLeft = inputBound;
    uint32_t generation = 1;
    uint32_t generationBase = generation << keyBits;

    // The bit position stays in locals while coding; the state is brought up
    // to date only for the hand-over of a full block.
    int64_t bitPos = state.bitPos;
    int64_t freeBits = state.freeBits;
    uint8_t *const block = state.output;
    auto emit = [&](uint32_t code, int codeWidth) {
        uint8_t *at = block + (bitPos >> 3);
        storeLittle32(at, loadLittle32(at) | (code << (bitPos & 7)));
        bitPos += codeWidth;
        if (freeBits > codeWidth) {
            freeBits -= codeWidth;
            return;
        }
        state.bitPos = bitPos;
        handOverBlock(state, code, codeWidth);
        bitPos = state.bitPos;
        freeBits = state.freeBits;
    };

    unsigned prefix = NoCode;
    // Codes the bytes from next to end; returns end, or null when a byte was
    // too large for the roots.
    auto codeBytes = [&]<bool eightBit>(const uint8_t *next, const uint8_t *end) -> const uint8_t * {
        const unsigned pairShift = eightBit ? 8 : rootBits;
        // The code two single steps back and the two bytes taken since; the
        // two steps together become that code's two-byte step.
        unsigned stepFrom = NoCode;
        unsigned stepBytes = 0;
        bool inRun = false; // the last byte extended the string
        while (next != end) {
            // Two-byte steps pay off in runs of hits, as flat areas give.
            if (inRun && end - next >= 2) {
                const unsigned twoBytes = unsigned(next[0]) | unsigned(next[1]) << 8;
                const uint32_t pairStep = lastPair[prefix];
                if (pairStep >> 12 == twoBytes) {
                    prefix = pairStep & 0xFFF; // bytes found before, so valid ones
                    next += 2;
                    stepFrom = NoCode;
                    continue;
                }
            }
            const unsigned byte = *next++;
            // The string extended by byte is child: the step from the code
            // before completes a two-byte step.
            auto extendTo = [&](unsigned child) {
                if (stepFrom != NoCode)
                    lastPair[stepFrom] = (stepBytes | byte << 8) << 12 | child;
                stepFrom = prefix;
                stepBytes = byte;
                prefix = child;
                inRun = true;
            };
            if (lastByte[prefix] == byte) {
                extendTo(lastCode[prefix]); // a byte found before, so a valid one
                continue;
            }
            if (!eightBit && byte > maxSymbol)
                return nullptr;
            const uint32_t pair = prefix << pairShift | byte;
            const uint32_t key = generationBase | pair;
            unsigned slot = slotOf(hash, pair);
            uint32_t found;
            while ((found = hash.keys[slot]) >= generationBase && found != key)
                slot = (slot + 1) & hash.mask;
            if (found == key) {
                unsigned code = hash.codes[slot];
                lastByte[prefix] = static_cast<uint16_t>(byte);
                lastCode[prefix] = static_cast<uint16_t>(code);
                extendTo(code);
                continue;
            }
            emit(prefix, width);
            unsigned added = NoCode;
            if (nextCode < codes) {
                hash.keys[slot] = key;
                hash.codes[slot] = static_cast<uint16_t>(nextCode);
                lastByte[prefix] = static_cast<uint16_t>(byte);
                lastCode[prefix] = static_cast<uint16_t>(nextCode);
                lastByte[nextCode] = noByte;
                lastPair[nextCode] = noPair;
                added = ++nextCode;
            }
            if (added > limit) {
                if (width == maxCodeWidth) {
                    emit(clearCode, maxCodeWidth);
                    nextCode = firstString;
                    std::memset(lastByte, 0xFF, clearCode * sizeof *lastByte);
                    std::memset(lastPair, 0xFF, clearCode * sizeof *lastPair);
                    if (++generation > lastGeneration) {
                        std::memset(hash.keys, 0, slots * sizeof *hash.keys);
                        generation = 1;
                    }
                    generationBase = generation << keyBits;
                    width = startWidth;
                    limit = 1u << width;
                } else {
                    ++width;
                    limit <<= 1;
                }
            }
            prefix = byte;
            stepFrom = NoCode;
            inRun = false;
        }
        return end;
    };

    emit(clearCode, width);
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
            if (prefix == NoCode) {
                prefix = state.input[state.inputPos++];
                if (prefix > maxSymbol)
                    return qkLZWResultBadInput;
            }
        }
        const uint8_t *const start = state.input + state.inputPos;
        const uint8_t *const end = state.input + state.inputCount;
        // Eight-bit roots, the common case, take every byte and a fixed shift.
        const uint8_t *stopped = rootBits == 8 ? codeBytes.template operator()<true>(start, end)
                                               : codeBytes.template operator()<false>(start, end);
        if (!stopped)
            return qkLZWResultBadInput;
        state.inputPos = state.inputCount;
    }

    if (prefix != NoCode)
        emit(prefix, width);
    emit(endCode, width);
    if (bitPos > 0)
        state.write(static_cast<int32_t>((bitPos + 7) / 8), state.output, state.userData);
    return qkLZWResultOk;
}

} // namespace qk

extern "C" QKGIF_API int32_t qkLZWCompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params)
{
    if (!qk::acceptableParams(callbacks, params))
        return qkLZWResultBadInput;
    return qk::compressWith(*callbacks, params->initialCodeSize, UINT64_MAX);
}
