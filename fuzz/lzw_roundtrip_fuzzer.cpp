// An LZW round trip: any data, cut into chunks any way and coded with any
// code size and block size, decodes back to the data.  The blocks of every
// block size joined are the same stream.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif.h"

#include <algorithm>
#include <array>

namespace {

// Encodes the input twice, decodes the first result and checks that the two streams agree and that
// the data comes back. A Pipe stands behind the callbacks in both directions: readChunk hands out
// its input piece by piece and writeChunk gathers the output and the length of each write. The
// encoder's output becomes the input of a second Pipe for the decoder. The allocation count taken
// at the start must hold again at the end.
struct Pipe {
    const uint8_t *input;
    size_t size;
    size_t offset = 0;
    size_t chunk = 1;
    std::vector<uint8_t> output;
    int32_t bufferSize = 0;
    std::vector<int32_t> writes;
};

int32_t readChunk(int32_t *count, const uint8_t **data, void *userData)
{
    auto &pipe = *static_cast<Pipe *>(userData);
    if (pipe.offset >= pipe.size)
        return qkLZWInputEnd;
    // Only the last chunk may be shorter than pipe.chunk, which must be at least 1: with 0 the
    // offset would stand still and the end would never be reported.
    size_t length = std::min(pipe.chunk, pipe.size - pipe.offset);
    *count = static_cast<int32_t>(length);
    *data = pipe.input + pipe.offset;
    pipe.offset += length;
    return qkLZWInputData;
}

int32_t readForDecoder(int32_t *count, const uint8_t **data, void *userData)
{
    // The decoder's read callback answers 1 for data and 0 for the end, so the encoder's codes are
    // translated here.
    return readChunk(count, data, userData) == qkLZWInputData ? 1 : 0;
}

int32_t writeChunk(int32_t count, const uint8_t *data, void *userData)
{
    auto &pipe = *static_cast<Pipe *>(userData);
    QKFUZZ_CHECK(count >= 1 && count <= pipe.bufferSize);
    pipe.output.insert(pipe.output.end(), data, data + count);
    pipe.writes.push_back(count);
    return 1;
}

std::vector<uint8_t> encode(const std::vector<uint8_t> &data, uint8_t codeSize, int32_t bufferSize, size_t chunk)
{
    Pipe pipe{data.data(), data.size(), 0, 1, {}, 0, {}};
    pipe.chunk = chunk;
    pipe.bufferSize = bufferSize;
    qkLZWCallbacks callbacks{readChunk, writeChunk, &pipe, bufferSize};
    qkLZWParams params{12, codeSize};
    QKFUZZ_CHECK(qkLZWCompress(&callbacks, &params) == qkLZWResultOk);
    // Even empty data must produce some output.
    QKFUZZ_CHECK(!pipe.writes.empty());
    for (size_t i = 0; i + 1 < pipe.writes.size(); ++i)
        QKFUZZ_CHECK(pipe.writes[i] == bufferSize);
    return pipe.output;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static constexpr std::array<int32_t, 6> blockSizes = {2, 3, 17, 255, 256, 65536};
    if (size < 3)
        return 0;
    int64_t live = qk::testing::liveAllocations();
    uint8_t codeSize = static_cast<uint8_t>(2 + bytes[0] % 10);
    int32_t blockSize = blockSizes[bytes[1] % blockSizes.size()];
    size_t chunk = 1 + bytes[2] * 7u;
    // Each data byte must be a symbol below 2 to the power codeSize. Code size 2 gives mask 3, so
    // byte 0xFE becomes 2; from 8 upwards a byte always fits.
    unsigned mask = codeSize >= 8 ? 0xFF : (1u << codeSize) - 1;
    std::vector<uint8_t> data(bytes + 3, bytes + size);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(b & mask);

    std::vector<uint8_t> stream = encode(data, codeSize, blockSize, chunk);
    // The second encoding gets all data in one chunk, as the chunk length exceeds the data, and
    // uses blocks of 255.
    QKFUZZ_CHECK(stream == encode(data, codeSize, 255, data.size() + 1));

    Pipe back{stream.data(), stream.size(), 0, 1, {}, 0, {}};
    back.chunk = chunk;
    back.bufferSize = 1 + bytes[1];
    qkLZWCallbacks callbacks{readForDecoder, writeChunk, &back, back.bufferSize};
    qkLZWParams params{12, codeSize};
    QKFUZZ_CHECK(qkLZWDecompress(&callbacks, &params) == qkLZWResultOk);
    QKFUZZ_CHECK(back.output == data);
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
