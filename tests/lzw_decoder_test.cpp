/*
 * Feeds LZW code streams to the decoder and checks the result code, the size and content of each
 * write, and the number of reads. Short streams are packed by hand from code and width pairs, so
 * each one pins a single rule of the format; longer ones come from runEncoder, so a failure there
 * can lie in the encoder as well. Nearly all tests go through decodeOptions and runDecoder, which
 * records the run, while the null argument test calls qkLZWDecompress with callbacks of its own.
 * Allocation tests share a global failure switch that must be set back to 0 after use.
 */
#include "io/alloc_testing.h"
#include "support/code_stream.h"
#include "support/lzw_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace qk::test {
namespace {

// A code stream from (code, width) pairs.
Bytes codes(const CodeList &list) { return packCodes(list); }

// The encoder runs here use RunOptions as it comes, but a decoder run needs its own end status: 0
// ends the input without an error. A buffer size of 4096 holds the whole output of the small
// cases, so they see one write at most.
RunOptions decodeOptions(uint8_t codeSize, int32_t bufferSize = 4096)
{
    RunOptions options;
    options.codeSize = codeSize;
    options.bufferSize = bufferSize;
    options.endStatus = 0;
    return options;
}

// Bits are taken from the low end of each byte. 0x04 gives 4, 0 and the low two bits of the next
// code; 0x52 completes that 0, then gives 1 and, in its top four bits, 0101, the end code 5.
TEST(Decoder, WidensBeforeTheEndCode)
{
    // Codes 4, 0, 0, 1 at 3 bits; the third data code makes nextCode 8, so the
    // end code is read at 4 bits.
    CoderRun run = runDecoder({0x04, 0x52}, decodeOptions(2));
    EXPECT_EQ(run.result, qkLZWResultOk);
    EXPECT_EQ(run.writes, (std::vector<Bytes>{{0, 0, 1}}));
    EXPECT_EQ(run.reads, 1);
}

TEST(Decoder, CodesBeingDefined)
{
    // After clear code 4 the first free code is 6. Code 1 is one byte, and 6, 7, 8 and the first 9
    // each name the string still being defined, so they give 2, 3, 4 and 5 bytes; the second 9 is
    // in the table by then and gives 5 more. That makes 20 bytes, a chunk of 16 and one of 4.
    Bytes stream = codes({{4, 3}, {1, 3}, {6, 3}, {7, 3}, {8, 4}, {9, 4}, {9, 4}, {5, 4}});
    CoderRun run = runDecoder(stream, decodeOptions(2, 16));
    EXPECT_EQ(run.result, qkLZWResultOk);
    EXPECT_EQ(run.writes, (std::vector<Bytes>{Bytes(16, 1), Bytes(4, 1)}));
}

TEST(Decoder, ChunkSizes)
{
    struct Case {
        size_t decoded;
        int32_t bufferSize;
        std::vector<size_t> writes;
    };
    // Every chunk but the last must be full: 30 bytes by 4 are seven chunks and a rest of 2. When
    // the size divides evenly, as 1000 by 500, no empty write may follow.
    for (const Case &c : {Case{30, 4, {4, 4, 4, 4, 4, 4, 4, 2}}, Case{1000, 500, {500, 500}},
                          Case{1000, 999, {999, 1}}, Case{1000, 1001, {1000}}, Case{3000, 65536, {3000}},
                          Case{5, 1, {1, 1, 1, 1, 1}}}) {
        Bytes data = randomBytes(c.decoded, 8, uint32_t(c.decoded));
        CoderRun encoded = runEncoder(data, RunOptions{});
        CoderRun run = runDecoder(encoded.joined(), decodeOptions(8, c.bufferSize));
        EXPECT_EQ(run.result, qkLZWResultOk);
        std::vector<size_t> sizes;
        for (const Bytes &write : run.writes)
            sizes.push_back(write.size());
        EXPECT_EQ(sizes, c.writes) << c.decoded << " bytes in chunks of " << c.bufferSize;
        EXPECT_EQ(run.joined(), data);
    }
}

// The writes are compared as a list of chunks, so an empty list means that write is never called,
// which differs from one call with no bytes.
struct StreamCase {
    const char *name;
    uint8_t codeSize;
    Bytes stream;
    int32_t result;
    std::vector<Bytes> writes;

    // Named, so that GoogleTest does not dump the struct's bytes, padding included.
    friend void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }
};

class DecoderStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecoderStreams, DecodeAsExpected)
{
    const StreamCase &c = GetParam();
    CoderRun run = runDecoder(c.stream, decodeOptions(c.codeSize));
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.writes, c.writes);
}

// NoOpeningClear shows that the table starts out as if just cleared: 65 and 66 define 258 as 41
// 42, 258 defines 259, and 260 is the string being defined, 41 42 41, seven bytes in all.
// FirstCodeIsNextCode fails although 6 is the next free code, because no previous string exists to
// extend. In CodeSize0 the first free code, 3, already exceeds one bit, yet the width grows by
// only one bit per defined code: the second 0 is read at 1 bit, 3 at 2 and the end code at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderStreams,
    ::testing::Values(
        StreamCase{"OnlyEndCode", 2, codes({{5, 3}}), qkLZWResultOk, {}},
        StreamCase{"ClearThenEnd", 2, codes({{4, 3}, {5, 3}}), qkLZWResultOk, {}},
        StreamCase{"ClearClearRootEnd", 2, codes({{4, 3}, {4, 3}, {3, 3}, {5, 3}}), qkLZWResultOk, {{3}}},
        StreamCase{"NoOpeningClear", 8, codes({{65, 9}, {66, 9}, {258, 9}, {260, 9}, {257, 9}}), qkLZWResultOk,
                   {{0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41}}},
        StreamCase{"FirstCodeIsNextCode", 2, codes({{6, 3}, {5, 3}}), qkLZWResultDecodeFailed, {}},
        StreamCase{"FirstCodeAboveNextCode", 2, codes({{4, 3}, {7, 3}, {5, 3}}), qkLZWResultDecodeFailed, {}},
        // The bytes decoded before an invalid code go out as a last, short
        // chunk, also across a clear code.
        StreamCase{"NextCodeRightAfterClear", 2, codes({{4, 3}, {0, 3}, {4, 3}, {6, 3}}), qkLZWResultDecodeFailed,
                   {{0}}},
        StreamCase{"AboveNextCodeLater", 2, codes({{4, 3}, {0, 3}, {7, 3}}), qkLZWResultDecodeFailed, {{0}}},
        // Roots of 9-bit streams give their low 8 bits.
        StreamCase{"NineBitRoots", 9, codes({{512, 10}, {300, 10}, {301, 10}, {514, 10}, {516, 10}, {513, 10}}),
                   qkLZWResultOk, {{0x2C, 0x2D, 0x2C, 0x2D, 0x2C, 0x2D, 0x2C}}},
        // Code sizes 0 and 1 follow the same rules.
        StreamCase{"CodeSize0", 0, codes({{1, 1}, {0, 1}, {0, 1}, {3, 2}, {2, 3}}), qkLZWResultOk,
                   {{0, 0, 0, 0}}},
        StreamCase{"CodeSize1", 1, codes({{2, 2}, {1, 2}, {0, 2}, {4, 3}, {3, 3}}), qkLZWResultOk, {{1, 0, 1, 0}}}),
    [](const auto &info) { return info.param.name; });

TEST(Decoder, EndOfInputIsNotAnError)
{
    Bytes data = randomBytes(300, 8, 4);
    Bytes stream = runEncoder(data, RunOptions{}).joined();
    // Without the end code (the last two bytes hold it and the padding when
    // the last data code is 9 bits and ends mid-byte), and cut mid-code.
    for (int32_t endStatus : {0, -1, -5}) {
        RunOptions options = decodeOptions(8, 7);
        options.endStatus = endStatus;
        // Dropping the last byte removes the end code or part of it, so the decoder runs into the
        // end status instead. All three values, negative ones too, must count as a plain end.
        Bytes cut(stream.begin(), stream.end() - 1);
        CoderRun run = runDecoder(cut, options);
        EXPECT_EQ(run.result, qkLZWResultOk);
        Bytes got = run.joined();
        ASSERT_LE(got.size(), data.size());
        EXPECT_GT(got.size(), data.size() - 10);
        // The comparison runs over the length of the decoded output, so it accepts a result that
        // is a few bytes short but not one that differs.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        EXPECT_LE(run.writes.back().size(), 7u);
    }
}

TEST(Decoder, StopsReadingAtTheEndCode)
{
    // Clear, 1, 2, 3, end at 9 bits fill six bytes (45 bits); four chunks of
    // two bytes put the end code in the third.
    Bytes stream = codes({{256, 9}, {1, 9}, {2, 9}, {3, 9}, {257, 9}});
    // The two filler bytes form a fourth chunk that could be read. The end code takes bits 36 to
    // 44, which lie in bytes 4 and 5, so three reads must be enough.
    stream.resize(8, 0xEE);
    RunOptions options = decodeOptions(8);
    options.chunks = {2};
    CoderRun run = runDecoder(stream, options);
    EXPECT_EQ(run.result, qkLZWResultOk);
    EXPECT_EQ(run.reads, 3);
    EXPECT_EQ(run.joined(), (Bytes{1, 2, 3}));
}

TEST(Decoder, WriteRefusalEndsTheCall)
{
    Bytes data = randomBytes(100, 8, 2);
    Bytes stream = runEncoder(data, RunOptions{}).joined();
    // Only a status of 1 lets decoding go on; 2 is refused just like 0 and -1. The refused write
    // itself is still recorded, hence one write.
    for (int32_t status : {0, 2, -1}) {
        RunOptions options = decodeOptions(8, 10);
        options.writeStatus = [status](int) { return status; };
        CoderRun run = runDecoder(stream, options);
        EXPECT_EQ(run.result, qkLZWResultDecodeFailed);
        EXPECT_EQ(run.writes.size(), 1u);
    }
    // The index passed to writeStatus counts from 0, so refusing index 3 leaves four writes.
    RunOptions options = decodeOptions(8, 1);
    options.writeStatus = [](int index) { return index == 3 ? 0 : 1; };
    CoderRun run = runDecoder(stream, options);
    EXPECT_EQ(run.result, qkLZWResultDecodeFailed);
    EXPECT_EQ(run.writes.size(), 4u);
    // The final, short chunk's status is not examined.
    options = decodeOptions(8, 30);
    // Here 100 bytes go out as three chunks of 30 and a last one of 10. Index 3 is that last
    // chunk, so its refusal has no effect, whereas above the same index was a full chunk.
    options.writeStatus = [](int index) { return index == 3 ? 0 : 1; };
    run = runDecoder(stream, options);
    EXPECT_EQ(run.result, qkLZWResultOk);
    EXPECT_EQ(run.joined(), data);
}

TEST(Decoder, ChunkingDoesNotChangeOutput)
{
    Bytes data = randomBytes(50000, 8, 21);
    // The run of 30000 equal bytes amid noise brings long strings into the stream next to short
    // ones, 80000 bytes in all.
    data.insert(data.begin() + 20000, 30000, 7);
    Bytes stream = runEncoder(data, RunOptions{}).joined();
    // The lists split codes at every kind of place: single bytes cut each 9-bit code, zeros stand
    // for empty chunks between data, and the last list leaves the final byte on its own.
    for (std::vector<size_t> chunks :
         {std::vector<size_t>{}, {1}, {2}, {254, 1, 255}, {0, 3, 0, 0, 5}, {stream.size() - 1, 1}}) {
        RunOptions options = decodeOptions(8, 321);
        options.chunks = chunks;
        CoderRun run = runDecoder(stream, options);
        ASSERT_EQ(run.result, qkLZWResultOk);
        ASSERT_EQ(run.joined(), data);
    }
}

TEST(Decoder, LongestStrings)
{
    // n = 2: clear, 0, then 6, 7, ..., 2053, each the code being defined.
    CodeStreamWriter stream(2);
    stream.clear().code(0);
    for (uint32_t code = 6; code <= 2053; ++code)
        stream.code(code);
    stream.end();
    // The strings are 1, 2, 3 and so on up to 2049 bytes long, and 2049 * 2050 / 2 is 2100225.
    // With chunks of 1048576 bytes the output takes two full chunks and a rest of 3073.
    CoderRun run = runDecoder(stream.bytes(), decodeOptions(2, 1 << 20));
    ASSERT_EQ(run.result, qkLZWResultOk);
    Bytes all = run.joined();
    EXPECT_EQ(all.size(), 2100225u);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), 2100225);
}

// An encoder that never clears: once the table is full it keeps coding
// against it at 12 bits.
Bytes encodeWithoutClearing(const Bytes &data)
{
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
    CodeStreamWriter stream(8);
    stream.clear();
    // Data must not be empty, since its first byte is the first prefix. Codes 256 and 257 are the
    // clear and end codes, so 258 is the first free one.
    uint32_t next = 258, prefix = data[0];
    for (size_t i = 1; i < data.size(); ++i) {
        auto found = table.find({prefix, data[i]});
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        stream.code(prefix);
        // Once every code is taken, new pairs are no longer recorded, but the known ones stay in
        // use. The decoder has to stop defining codes at the same point, or its table would no
        // longer match.
        if (next < tableEntries)
            table[{prefix, data[i]}] = next++;
        prefix = data[i];
    }
    stream.code(prefix).end();
    return stream.bytes();
}

TEST(Decoder, FullTableWithoutClearCode)
{
    // Noise defines a new string with nearly every code, so the table is full early and the
    // greater part of the 30000 bytes is coded against it.
    Bytes data = randomBytes(30000, 8, 17);
    CoderRun run = runDecoder(encodeWithoutClearing(data), decodeOptions(8, 255));
    EXPECT_EQ(run.result, qkLZWResultOk);
    EXPECT_EQ(run.joined(), data);
}

TEST(Decoder, RefusesCodeSizesAboveElevenBeforeReading)
{
    // At code size 12 the two bytes hold 4096 in 13 bits, which would be the clear code, so the
    // refusal comes from the size and not from the data. The result is qkLZWResultDecodeFailed,
    // where the encoder gives qkLZWResultBadInput for the same size.
    for (uint8_t codeSize : {12, 13, 255}) {
        CoderRun run = runDecoder({0x00, 0x10}, decodeOptions(codeSize));
        EXPECT_EQ(run.result, qkLZWResultDecodeFailed);
        EXPECT_EQ(run.reads, 0);
    }
}

TEST(Decoder, NonPositiveBufferSizeDiscardsWithoutWriting)
{
    Bytes stream = runEncoder(randomBytes(500, 8, 8), RunOptions{}).joined();
    for (int32_t bufferSize : {0, -1, INT32_MIN}) {
        CoderRun run = runDecoder(stream, decodeOptions(8, bufferSize));
        EXPECT_EQ(run.result, qkLZWResultOk);
        EXPECT_TRUE(run.writes.empty());
        // Codes are still checked while output is discarded: 300 directly after a clear code names
        // no string and must fail.
        CoderRun bad = runDecoder(codes({{256, 9}, {300, 9}}), decodeOptions(8, bufferSize));
        EXPECT_EQ(bad.result, qkLZWResultDecodeFailed);
    }
}

TEST(Decoder, RefusesNullArgumentsAndBadChunks)
{
    qkLZWParams params{12, 8};
    EXPECT_EQ(qkLZWDecompress(nullptr, &params), qkLZWResultBadInput);
    qkLZWCallbacks noWrite{[](int32_t *, const uint8_t **, void *) { return 0; }, nullptr, nullptr, 10};
    EXPECT_EQ(qkLZWDecompress(&noWrite, &params), qkLZWResultBadInput);
    EXPECT_EQ(qkLZWDecompress(&noWrite, nullptr), qkLZWResultBadInput);

    // A first chunk of 20 bytes of value 1 (with n = 2: codes 4, 1, 6, 7,
    // 8, 9, 9 and no end code), then a chunk that cannot be read.  Only the
    // full chunk of 16 bytes is written; read is not called a third time.
    struct BadChunk {
        // These two fields describe the chunk handed out from the second read on; good holds the
        // first one.
        int32_t count;
        bool nullData;
        Bytes good;
        int reads = 0;
        Bytes written;
    };
    auto read = [](int32_t *count, const uint8_t **data, void *user) -> int32_t {
        auto &run = *static_cast<BadChunk *>(user);
        if (++run.reads == 1) {
            *count = int32_t(run.good.size());
            *data = run.good.data();
        } else {
            *count = run.count;
            *data = run.nullData ? nullptr : run.good.data();
        }
        return 1;
    };
    auto write = [](int32_t count, const uint8_t *data, void *user) -> int32_t {
        auto &run = *static_cast<BadChunk *>(user);
        run.written.insert(run.written.end(), data, data + count);
        return 1;
    };
    const Bytes good = codes({{4, 3}, {1, 3}, {6, 3}, {7, 3}, {8, 4}, {9, 4}, {9, 4}});
    // Negative counts are tried with a valid pointer and a null one, and positive counts only with
    // a null one, so each fault is also seen alone.
    const struct {
        int32_t count;
        bool nullData;
    } cases[] = {{4, true}, {1, true}, {-1, false}, {INT32_MIN, false}, {-3, true}};
    for (const auto &c : cases) {
        BadChunk run{c.count, c.nullData, good, 0, {}};
        qkLZWCallbacks callbacks{read, write, &run, 16};
        qkLZWParams two{12, 2};
        EXPECT_EQ(qkLZWDecompress(&callbacks, &two), qkLZWResultBadInput) << c.count << " " << c.nullData;
        EXPECT_EQ(run.reads, 2);
        // The 4 bytes left over from the first chunk are dropped here, while an invalid code or
        // the end of input would still send them out.
        EXPECT_EQ(run.written, Bytes(16, 1)) << c.count << " " << c.nullData;
    }
}

TEST(Decoder, NoMemoryAtEachAllocationLeaksNothing)
{
    Bytes stream = runEncoder(randomBytes(3000, 8, 9), RunOptions{}).joined();
    // The upper bound must equal the number of allocations in one run, which the last check of
    // this test sets at 2. If the decoder gains an allocation, both need to change.
    for (int failing = 1; failing <= 2; ++failing) {
        int64_t live = testing::liveAllocations();
        testing::failAllocation(failing);
        CoderRun run = runDecoder(stream, decodeOptions(8, 100));
        // The switch is global, so it is turned off before the checks; otherwise it could reach
        // into later runs.
        testing::failAllocation(0);
        EXPECT_EQ(run.result, qkLZWResultNoMemory) << "allocation " << failing;
        // No reads means that both blocks are requested before any input is taken, so a failed
        // call leaves the caller's stream where it was.
        EXPECT_EQ(run.reads, 0);
        EXPECT_TRUE(run.writes.empty());
        EXPECT_EQ(testing::liveAllocations(), live);
    }
    int64_t before = testing::allocationCount();
    EXPECT_EQ(runDecoder(stream, decodeOptions(8, 100)).result, qkLZWResultOk);
    EXPECT_EQ(testing::allocationCount() - before, 2) << "window and table, nothing per code";
}

} // namespace
} // namespace qk::test
