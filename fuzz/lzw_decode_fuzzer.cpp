// The LZW decoder on arbitrary streams, code sizes, output chunk sizes and
// input chunkings.  The first byte is the code size, as in a GIF image's
// data; the rest is the code stream, whose last bytes also choose the chunk
// sizes.  Whatever the chunking, the output must be the same, and every write
// but the last must be exactly one chunk.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif.h"

#include <array>

namespace {

constexpr std::array<int32_t, 10> bufferSizes = {-1, 0, 1, 2, 3, 7, 255, 256, 4096, 65536};

struct Run {
    const uint8_t *stream;
    size_t size;
    size_t offset = 0;
    size_t chunkIndex = 0;
    int chunking = 0;
    int32_t bufferSize = 0;
    int refuseAt = -1; // the write that returns 0, or -1 for none
    std::vector<uint8_t> output;
    std::vector<int32_t> writes;
    bool ended = false;
};

size_t chunkLength(Run &run)
{
    static constexpr std::array<size_t, 3> mixed = {254, 1, 255};
    static constexpr std::array<size_t, 5> withEmpty = {0, 3, 0, 0, 5};
    switch (run.chunking) {
    case 0: return run.size;
    case 1: return 1;
    case 2: return 2;
    case 3: return mixed[run.chunkIndex++ % mixed.size()];
    default: return withEmpty[run.chunkIndex++ % withEmpty.size()];
    }
}

int32_t readChunk(int32_t *count, const uint8_t **data, void *userData)
{
    auto &run = *static_cast<Run *>(userData);
    QKFUZZ_CHECK(!run.ended);
    if (run.offset >= run.size) {
        run.ended = true;
        return 0;
    }
    size_t length = std::min(chunkLength(run), run.size - run.offset);
    *count = static_cast<int32_t>(length);
    *data = run.stream + run.offset;
    run.offset += length;
    return 1;
}

int32_t writeChunk(int32_t count, const uint8_t *data, void *userData)
{
    auto &run = *static_cast<Run *>(userData);
    QKFUZZ_CHECK(count >= 1 && count <= run.bufferSize);
    run.output.insert(run.output.end(), data, data + count);
    run.writes.push_back(count);
    return int(run.writes.size()) - 1 == run.refuseAt ? 0 : 1;
}

Run decode(const uint8_t *stream, size_t size, uint8_t codeSize, int32_t bufferSize, int chunking, int refuseAt)
{
    Run run{stream, size, 0, 0, 0, 0, -1, {}, {}, false};
    run.chunking = chunking;
    run.bufferSize = bufferSize;
    run.refuseAt = refuseAt;
    qkLZWCallbacks callbacks{readChunk, writeChunk, &run, bufferSize};
    qkLZWParams params{12, codeSize};
    int32_t result = qkLZWDecompress(&callbacks, &params);
    QKFUZZ_CHECK(result == qkLZWResultOk || result == qkLZWResultDecodeFailed);
    if (codeSize > 11)
        QKFUZZ_CHECK(result == qkLZWResultDecodeFailed && run.offset == 0);
    if (bufferSize <= 0)
        QKFUZZ_CHECK(run.writes.empty());
    for (size_t i = 0; i + 1 < run.writes.size(); ++i)
        QKFUZZ_CHECK(run.writes[i] == bufferSize);
    run.writes.push_back(result); // keep the result with the run for comparison
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int64_t live = qk::testing::liveAllocations();
    uint8_t codeSize = data[0];
    const uint8_t *stream = data + 1;
    size_t streamSize = size - 1;
    uint8_t choice = streamSize ? stream[streamSize - 1] : 0;
    int32_t bufferSize = bufferSizes[choice % bufferSizes.size()];
    int chunking = (choice / 16) % 5;
    int refuseAt = streamSize > 1 && (stream[streamSize - 2] & 0x80) ? stream[streamSize - 2] & 0x0F : -1;

    Run whole = decode(stream, streamSize, codeSize, bufferSize, 0, refuseAt);
    Run chunked = decode(stream, streamSize, codeSize, bufferSize, chunking, refuseAt);
    QKFUZZ_CHECK(whole.output == chunked.output);
    QKFUZZ_CHECK(whole.writes == chunked.writes);
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
