// The decoder's output window: strings copied from recent output, spelled
// from the table once they have left it, and stream offsets that wrap at
// 2^32.  Every case must give back exactly the encoder's input.
#include "lzw/decoder.h"
#include "support/lzw_harness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qk::test {
namespace {

struct Source {
    const Bytes *stream;
    size_t at;
    size_t chunk;
    Bytes out;
    int32_t bufferSize;
    bool shortChunkSeen;
};

int32_t readChunk(int32_t *count, const uint8_t **data, void *user)
{
    auto &source = *static_cast<Source *>(user);
    if (source.at >= source.stream->size())
        return 0;
    *count = int32_t(std::min(source.chunk, source.stream->size() - source.at));
    *data = source.stream->data() + source.at;
    source.at += size_t(*count);
    return 1;
}

int32_t writeChunk(int32_t count, const uint8_t *data, void *user)
{
    auto &source = *static_cast<Source *>(user);
    EXPECT_FALSE(source.shortChunkSeen) << "only the last chunk may be short";
    if (count != source.bufferSize)
        source.shortChunkSeen = true;
    source.out.insert(source.out.end(), data, data + count);
    return 1;
}

// Rows of a flat picture whose pattern repeats only every `period` bytes, so
// that long strings outlive the window and must be spelled from the table.
Bytes farRepeats(size_t size, size_t period)
{
    Bytes pattern = randomBytes(period / 37 + 1, 3, 7);
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = pattern[(i % period) / 37];
    return out;
}

TEST(DecoderWindow, EveryPathGivesBackTheInput)
{
    const std::pair<const char *, Bytes> inputs[] = {
        {"noise", randomBytes(300000, 8, 11)},
        {"one byte", Bytes(2100225, 7)},
        {"repeats beyond the window", farRepeats(1500000, 300007)},
        {"repeats inside the window", farRepeats(400000, 5003)},
    };
    for (const auto &[name, input] : inputs) {
        Bytes stream = runEncoder(input, RunOptions{}).joined();
        for (int32_t bufferSize : {1, 7, 1920, 32768, 50000}) {
            for (uint32_t firstOffset : {0u, 0xFFFF8000u, 0x7FFFFFF0u}) {
                SCOPED_TRACE(testing::Message() << name << ", chunks of " << bufferSize << ", first offset "
                                                << firstOffset);
                DecoderWorkspace workspace;
                workspace.firstOffset = firstOffset;
                Source source{&stream, 0, 255, {}, bufferSize, false};
                qkLZWCallbacks callbacks{readChunk, writeChunk, &source, bufferSize};
                ASSERT_EQ(decodeCodeStream(workspace, callbacks, 8), qkLZWResultOk);
                ASSERT_EQ(source.out.size(), input.size());
                ASSERT_TRUE(source.out == input);
            }
        }
    }
}

TEST(DecoderWindow, AWorkspaceServesStreamsOfOtherSizes)
{
    // Later streams find the window and tables of earlier ones: a wider
    // chunk grows the window, other root sizes start from stale entries,
    // and a stream with as many root bits as the one before, or fewer,
    // finds its roots in place.
    DecoderWorkspace workspace;
    for (auto [bits, bufferSize] :
         {std::pair{8, 100}, {2, 70000}, {5, 3}, {8, 40000}, {8, 1920}, {3, 640}, {3, 17}, {6, 255}}) {
        Bytes input = randomBytes(120000, bits, uint32_t(bufferSize));
        RunOptions options;
        options.codeSize = uint8_t(bits);
        Bytes stream = runEncoder(input, options).joined();
        Source source{&stream, 0, 100, {}, bufferSize, false};
        qkLZWCallbacks callbacks{readChunk, writeChunk, &source, bufferSize};
        ASSERT_EQ(decodeCodeStream(workspace, callbacks, uint8_t(bits)), qkLZWResultOk) << bits;
        EXPECT_TRUE(source.out == input) << bits << " bits, chunks of " << bufferSize;
    }
}

} // namespace
} // namespace qk::test
