// The GIF LZW decoder.
//
// The code stream is read as the concatenation of all chunks the read
// procedure supplies, least significant bit first: a code of w bits takes the
// next w bits, running from the top bit of one byte into the lowest bit of the
// next and from the last byte of one chunk into the first of the next.  The
// decoder asks for a chunk only when the bits it holds cannot complete the
// next code, so it never reads past the end code.
//
// Codes are n + 1 bits wide at the start and after every clear code (n the
// root bits); the width grows by one right after the addition that makes the
// table's next code 2^width, up to 12 bits.  The encoder widens one code
// earlier in its own terms, so both change width between the same two codes.
// A full table is kept until a clear code comes, so a stream that never clears
// decodes correctly with fixed 12-bit codes.
//
// Strings come out of the table last byte first; they are pushed on a stack
// and moved from there into the output chunk, which goes to the write
// procedure whenever it is full.
#include "io/alloc.h"
#include "lzw/string_table.h"
#include "qkgif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace qk {
namespace {

inline constexpr int maxCodeWidth = 12;

inline constexpr std::array<uint16_t, maxCodeWidth + 1> CodeMaskTable = {
    0x000, 0x001, 0x003, 0x007, 0x00F, 0x01F, 0x03F, 0x07F, 0x0FF, 0x1FF, 0x3FF, 0x7FF, 0xFFF,
};

inline constexpr uint16_t stackCapacity = 4096;

// Holds one string, more than the longest a 4096-entry table can form.
struct StringStack {
    uint16_t capacity;
    uint16_t top; // first occupied byte; capacity when empty
    uint8_t bytes[stackCapacity];
};

Owned<StringStack> createStringStack() noexcept
{
    Owned<StringStack> stack = allocateObject<StringStack>();
    if (stack)
        stack->capacity = stack->top = stackCapacity;
    return stack;
}

struct DecoderState {
    qkLZWReadProc read;
    qkLZWWriteProc write;
    void *userData;
    int32_t bufferSize;
    const uint8_t *input;
    int32_t inputCount;
    int64_t bitsLeft; // bits of input not yet consumed
    int64_t bitPos;   // next unread bit of input
    uint8_t *output;
    int32_t outputSize;
    uint8_t *outPos;
    int32_t outSpace;
};

enum class CodeRead { code, end, badChunk };

// The w bits of bytes that start at bit `shift` of bytes[0]; the bytes hold
// at least shift + w bits, and nothing beyond them is touched.
[[nodiscard]] inline uint32_t bitsAt(const uint8_t *bytes, unsigned shift, int w) noexcept
{
    unsigned end = shift + unsigned(w);
    uint32_t value = bytes[0];
    if (end > 8)
        value |= uint32_t{bytes[1]} << 8;
    if (end > 16)
        value |= uint32_t{bytes[2]} << 16;
    return (value >> shift) & CodeMaskTable[w];
}

[[nodiscard]] inline CodeRead readCode(DecoderState &state, int w, uint32_t &code) noexcept
{
    if (state.bitsLeft >= w) {
        code = bitsAt(state.input + (state.bitPos >> 3), unsigned(state.bitPos & 7), w);
        state.bitPos += w;
        state.bitsLeft -= w;
        return CodeRead::code;
    }
    // Gather what remains of this chunk, then take bits from the following
    // chunks until the code is complete.
    int have = static_cast<int>(state.bitsLeft);
    uint32_t gathered = have > 0 ? bitsAt(state.input + (state.bitPos >> 3), unsigned(state.bitPos & 7), have) : 0;
    for (;;) {
        int32_t status = state.read(&state.inputCount, &state.input, state.userData);
        if (status <= 0)
            return CodeRead::end;
        if (state.inputCount < 0 || (state.inputCount > 0 && !state.input))
            return CodeRead::badChunk;
        int64_t chunkBits = int64_t{state.inputCount} * 8;
        int need = w - have;
        if (chunkBits >= need) {
            code = gathered | (bitsAt(state.input, 0, need) << have);
            state.bitPos = need;
            state.bitsLeft = chunkBits - need;
            return CodeRead::code;
        }
        if (chunkBits > 0) {
            gathered |= bitsAt(state.input, 0, int(chunkBits)) << have;
            have += int(chunkBits);
        }
    }
}

int32_t decompress(const qkLZWCallbacks &callbacks, uint8_t rootBits) noexcept
{
    DecoderState state{};
    state.read = callbacks.read;
    state.write = callbacks.write;
    state.userData = callbacks.userData;
    state.bufferSize = callbacks.bufferSize;
    // Without room for a chunk, the stream is decoded and checked, and its
    // bytes are dropped.
    const bool discard = state.bufferSize <= 0;

    Owned<StringStack> stack = createStringStack();
    if (!stack)
        return qkLZWResultNoMemory;
    Owned<uint8_t[]> output;
    if (!discard) {
        output = allocateArray<uint8_t>(size_t(state.bufferSize));
        if (!output)
            return qkLZWResultNoMemory;
        state.output = state.outPos = output.get();
        state.outputSize = state.outSpace = state.bufferSize;
    }
    StringTable *created = nullptr;
    if (!createStringTable(created, rootBits, false))
        return qkLZWResultNoMemory;
    std::unique_ptr<StringTable, StringTableReleaser> tablePtr(created);
    StringTable &table = *created;
    const StringEntry *entries = table.entries;

    const uint16_t clearCode = resetStringTable(table);
    const uint16_t endCode = clearCode + 1;
    const int initialWidth = rootBits + 1;
    int codeWidth = initialWidth;
    uint16_t growthLimit = CodeMaskTable[initialWidth];
    uint16_t prevCode = NoCode;
    uint8_t firstByte = 0;
    uint8_t *const stackBytes = stack->bytes;

    for (;;) {
        uint32_t c;
        CodeRead got = readCode(state, codeWidth, c);
        if (got == CodeRead::end)
            break;
        if (got == CodeRead::badChunk)
            return qkLZWResultBadInput;
        if (c == clearCode) {
            resetStringTable(table);
            codeWidth = initialWidth;
            growthLimit = CodeMaskTable[initialWidth];
            prevCode = NoCode;
            continue;
        }
        if (c == endCode)
            break;

        // Spell the string out on the stack, last byte first.
        unsigned top = stackCapacity;
        unsigned e;
        if (c < table.nextCode) { // a root or a string of the table
            e = c;
        } else if (c == table.nextCode && prevCode != NoCode) {
            // The code being defined: the previous string plus its own first byte.
            stackBytes[--top] = firstByte;
            e = prevCode;
        } else {
            return qkLZWResultDecodeFailed;
        }
        while (entries[e].prefix != NoCode) {
            stackBytes[--top] = static_cast<uint8_t>(entries[e].codeOrSuffix);
            e = entries[e].prefix;
        }
        firstByte = static_cast<uint8_t>(entries[e].codeOrSuffix);
        stackBytes[--top] = firstByte;

        if (!discard) {
            while (top < stackCapacity) {
                unsigned k = std::min<unsigned>(stackCapacity - top, unsigned(state.outSpace));
                std::memcpy(state.outPos, stackBytes + top, k);
                top += k;
                state.outPos += k;
                state.outSpace -= int32_t(k);
                if (state.outSpace == 0) {
                    if (state.write(state.outputSize, state.output, state.userData) != 1)
                        return qkLZWResultDecodeFailed;
                    state.outPos = state.output;
                    state.outSpace = state.outputSize;
                }
            }
        }

        if (prevCode != NoCode) {
            uint16_t next = addString(table, prevCode, firstByte);
            if (next > growthLimit && codeWidth < maxCodeWidth) {
                ++codeWidth;
                growthLimit = CodeMaskTable[codeWidth];
            }
        }
        prevCode = static_cast<uint16_t>(c);
    }

    if (!discard && state.outSpace != state.outputSize)
        (void)state.write(state.outputSize - state.outSpace, state.output, state.userData);
    return qkLZWResultOk;
}

} // namespace
} // namespace qk

extern "C" QKGIF_API int32_t qkLZWDecompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params)
{
    if (!callbacks || !params || !callbacks->read || !callbacks->write)
        return qkLZWResultBadInput;
    // Above 11 bits the clear and end codes leave no room for strings in a
    // 4096-code table, and the first width would exceed 12 bits.
    if (params->initialCodeSize > qk::maxRootBits)
        return qkLZWResultDecodeFailed;
    return qk::decompress(*callbacks, params->initialCodeSize);
}
