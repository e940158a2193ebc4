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
#include "io/alloc.h"
#include "lzw/bit_packing.h"
#include "lzw/string_table.h"
#include "qkgif.h"

#include <cstring>
#include <memory>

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

inline void emitCode(EncoderState &state, uint32_t code, int width) noexcept
{
    uint8_t *at = state.output + (state.bitPos >> 3);
    storeLittle32(at, loadLittle32(at) | (code << (state.bitPos & 7)));
    state.bitPos += width;
    if (state.freeBits > width)
        state.freeBits -= width;
    else
        handOverBlock(state, code, width);
}

[[nodiscard]] bool acceptableParams(const qkLZWCallbacks *callbacks, const qkLZWParams *params) noexcept
{
    return callbacks && params && callbacks->read && callbacks->write && callbacks->bufferSize >= 2 &&
           params->initialCodeSize >= 2 && params->initialCodeSize <= maxRootBits;
}

int32_t compress(const qkLZWCallbacks &callbacks, uint8_t rootBits) noexcept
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

    StringTable *created = nullptr;
    if (!createStringTable(created, rootBits, true))
        return qkLZWResultNoMemory;
    std::unique_ptr<StringTable, StringTableReleaser> tablePtr(created);
    StringTable &table = *created;

    const uint16_t clearCode = resetStringTable(table);
    const uint16_t endCode = clearCode + 1;
    const int startWidth = rootBits + 1;
    const unsigned maxSymbol = clearCode - 1u;
    int width = startWidth;
    unsigned limit = 1u << width;

    emitCode(state, clearCode, width);
    uint16_t prefix = NoCode;
    for (;;) {
        if (state.inputPos == state.inputCount) {
            int32_t status = state.read(&state.inputCount, &state.input, state.userData);
            if (status == qkLZWInputEnd)
                break;
            if (status == qkLZWInputFailed)
                return qkLZWResultReadFailed;
            if (status != qkLZWInputData)
                return qkLZWResultBadReadStatus;
            if (state.inputCount < 1 || !state.input)
                return qkLZWResultBadInput;
            state.inputPos = 0;
        }
        uint8_t byte = state.input[state.inputPos++];
        if (byte > maxSymbol)
            return qkLZWResultBadInput;
        uint16_t code = findString(table, prefix, byte);
        if (code != NoCode) {
            prefix = code;
            continue;
        }
        emitCode(state, prefix, width);
        uint16_t next = addString(table, prefix, byte);
        if (next > limit) {
            if (width == maxCodeWidth) {
                emitCode(state, clearCode, maxCodeWidth);
                resetStringTable(table);
                width = startWidth;
                limit = 1u << width;
            } else {
                ++width;
                limit <<= 1;
            }
        }
        prefix = byte;
    }

    if (prefix != NoCode)
        emitCode(state, prefix, width);
    emitCode(state, endCode, width);
    if (state.bitPos > 0)
        state.write(static_cast<int32_t>((state.bitPos + 7) / 8), state.output, state.userData);
    return qkLZWResultOk;
}

} // namespace
} // namespace qk

extern "C" QKGIF_API int32_t qkLZWCompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params)
{
    if (!qk::acceptableParams(callbacks, params))
        return qkLZWResultBadInput;
    return qk::compress(*callbacks, params->initialCodeSize);
}
