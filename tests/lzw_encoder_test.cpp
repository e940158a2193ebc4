/*
 * Runs the LZW encoder on fixed, random and repetitive input and checks its exact bytes, block
 * sizes, result codes and allocations. Three kinds of evidence back each other up: golden blocks
 * for tiny inputs, plainLzw as a simple second encoder for large ones, and decoding back through
 * runDecoder. Only the first two can show a stream that decodes well but is coded differently from
 * what is expected. Input symbols must stay below 2^n for code size n, which is why the random
 * data is limited to as many bits as the code size under test.
 */
#include "io/alloc_testing.h"
#include "support/code_stream.h"
#include "support/lzw_harness.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace qk::test {
namespace {

// The expected output is a list of blocks, so a case pins where one write ends and the next begins
// as well as the bytes themselves.
struct GoldenCase {
    const char *name;
    uint8_t codeSize;
    int32_t bufferSize;
    Bytes input;
    std::vector<Bytes> writes;

    // Named, so that GoogleTest does not dump the struct's bytes, padding included.
    friend void PrintTo(const GoldenCase &c, std::ostream *os) { *os << c.name; }
};

class EncoderGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(EncoderGolden, WritesExactBlocks)
{
    const GoldenCase &c = GetParam();
    RunOptions options;
    options.codeSize = c.codeSize;
    options.bufferSize = c.bufferSize;
    CoderRun run = runEncoder(c.input, options);
    EXPECT_EQ(run.result, qkLZWResultOk);
    EXPECT_EQ(run.writes, c.writes);
}

// Codes are packed from the low bit up: EmptyN2 is clear 4 and end 5 at 3 bits, 4 + 5 * 8 = 0x2C.
// TenZeros takes codes 0, 258, 259 and 260 for 1, 2, 3 and 4 zeros. In WidensAfterCode8 the codes
// are 4, 0, 1, 6 at 3 bits, and writing 6 assigns code 8, so 8 and the end code take 4 bits, 20
// bits in all. EndsOnBlockBoundary has four codes of 3 bits and five of 4.
INSTANTIATE_TEST_SUITE_P(
    Streams, EncoderGolden,
    ::testing::Values(
        GoldenCase{"EmptyN8", 8, 255, {}, {{0x00, 0x03, 0x02}}},
        GoldenCase{"EmptyN2", 2, 255, {}, {{0x2C}}},
        GoldenCase{"SingleByte", 8, 255, {0x41}, {{0x00, 0x83, 0x04, 0x04}}},
        GoldenCase{"Abababa", 8, 255, {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41},
                   {{0x00, 0x83, 0x08, 0x11, 0x48, 0x30, 0x20}}},
        GoldenCase{"TenZeros", 8, 255, Bytes(10, 0), {{0x00, 0x01, 0x08, 0x1C, 0x48, 0x30, 0x20}}},
        // The width grows once code 8 has been assigned, not at code 7.
        GoldenCase{"WidensAfterCode8", 2, 255, {0, 1, 0, 1, 0, 1, 0}, {{0x44, 0x8C, 0x05}}},
        GoldenCase{"EndCodeAtCurrentWidth", 2, 255, {0, 1, 0}, {{0x44, 0x50}}},
        // Exactly 32 bits: two full blocks and no empty third write.
        GoldenCase{"EndsOnBlockBoundary", 2, 2, {0, 0, 1, 0, 2, 0, 3}, {{0x04, 0x02}, {0x02, 0x53}}}),
    [](const auto &info) { return info.param.name; });

TEST(Encoder, OutputDoesNotDependOnChunkingBlockSizeOrMaxCodeBits)
{
    Bytes input = randomBytes(20000, 3, 7);
    // Long runs as well, so that long strings and a full table occur.
    input.insert(input.end(), 9000, 5);
    RunOptions reference;
    reference.codeSize = 3;
    Bytes expected = runEncoder(input, reference).joined();

    for (std::vector<size_t> chunks : {std::vector<size_t>{1}, {2}, {254, 1, 255}, {7777}}) {
        // A buffer of 2 bytes is the smallest the encoder accepts, so nearly every code there
        // crosses or ends a block.
        for (int32_t bufferSize : {2, 3, 255, 256, 65536}) {
            // The value of maxCodeBits must make no difference, not even 0 or 99, which are no
            // usable widths.
            for (int32_t maxCodeBits : {0, 12, 99}) {
                RunOptions options = reference;
                options.chunks = chunks;
                options.bufferSize = bufferSize;
                options.maxCodeBits = maxCodeBits;
                CoderRun run = runEncoder(input, options);
                ASSERT_EQ(run.result, qkLZWResultOk);
                ASSERT_EQ(run.joined(), expected) << "chunk " << chunks[0] << " buffer " << bufferSize;
                // Every block but the last is full. The last one holds between 1 byte and a full
                // block, so the encoder may not close with an empty write.
                for (size_t i = 0; i + 1 < run.writes.size(); ++i)
                    ASSERT_EQ(run.writes[i].size(), size_t(bufferSize));
                ASSERT_GE(run.writes.back().size(), 1u);
                ASSERT_LE(run.writes.back().size(), size_t(bufferSize));
            }
        }
    }
}

// The code stream written the plain way: a map of every pair, each code
// placed as it is written.  The encoder's hash, its shortcuts and its ways of
// coding noisy and flat input must all give exactly these bytes.
Bytes plainLzw(const Bytes &input, int n)
{
    CodeStreamWriter stream(n);
    std::map<uint32_t, uint32_t> table;
    // The two codes after the roots are the clear and end codes, so strings start at clear + 2,
    // which is 6 for n = 2 and 258 for n = 8.
    uint32_t next = stream.table().clearCode() + 2;
    stream.clear();
    // For empty input the 0 is a mere placeholder; the check after the loop keeps it from being
    // written, and the stream is just the clear and end codes.
    uint32_t prefix = input.empty() ? 0 : input[0];
    for (size_t i = 1; i < input.size(); ++i) {
        // The byte fills the low 8 bits and the prefix code sits above them, so two different
        // pairs cannot share a key.
        const uint32_t pair = prefix << 8 | input[i];
        if (auto found = table.find(pair); found != table.end()) {
            prefix = found->second;
            continue;
        }
        stream.code(prefix);
        // A pair gets its code only after the prefix has been written, which is the order in which
        // a decoder can follow.
        if (next < tableEntries) {
            table[pair] = next++;
        } else {
            // With no code left, the pair is not recorded and the table starts afresh. The current
            // byte has not been written yet; it becomes the prefix below, so the first code after
            // a clear is always a root.
            stream.clear();
            table.clear();
            next = stream.table().clearCode() + 2;
        }
        prefix = input[i];
    }
    if (!input.empty())
        stream.code(prefix);
    return stream.end().bytes();
}

TEST(Encoder, WritesThePlainCodeStreamOnNoisyFlatAndMixedInput)
{
    // Stretches of noise and of runs in turn, of lengths that do not line up
    // with the encoder's own, switch it between its ways of coding.
    auto mixed = [](int bits, size_t stretch) {
        Bytes input;
        // Lengths vary with part % 7 so that the stretches drift against any fixed block length.
        // The part number is also the seed, which makes each noisy stretch different but
        // repeatable.
        for (uint32_t part = 0; input.size() < 300000; ++part) {
            Bytes noise = randomBytes(stretch + part % 7, bits, part);
            // Odd parts become runs three times as long. With 2 bits and a stretch of 300, part 5
            // turns 305 noise bytes into 915 bytes of value 1; the remainder keeps the value below
            // 2^bits.
            if (part % 2)
                noise.assign(noise.size() * 3, uint8_t(part % (1u << bits)));
            input.insert(input.end(), noise.begin(), noise.end());
        }
        return input;
    };
    const std::tuple<const char *, int, Bytes> cases[] = {
        {"noise", 8, randomBytes(200000, 8, 3)},
        {"runs", 8, Bytes(100000, 9)},
        {"mixed, 8 bits", 8, mixed(8, 700)},
        {"mixed, 8 bits, long stretches", 8, mixed(8, 5000)},
        {"mixed, 4 bits", 4, mixed(4, 1500)},
        {"mixed, 2 bits", 2, mixed(2, 300)},
    };
    for (const auto &[name, bits, input] : cases) {
        RunOptions options;
        options.codeSize = uint8_t(bits);
        // The single byte between two long chunks checks that a string being matched is carried
        // over from one read to the next.
        options.chunks = {4096, 1, 1919};
        CoderRun run = runEncoder(input, options);
        ASSERT_EQ(run.result, qkLZWResultOk) << name;
        EXPECT_TRUE(run.joined() == plainLzw(input, bits)) << name;
    }
}

// Walks a code stream with the reader's width rule and lists the codes
// between the first two clear codes.
std::vector<uint32_t> codesUntilSecondClear(const Bytes &stream, int n, uint32_t &afterClear, int &widthAfter)
{
    // The reader works out each width by itself, so a clear code written at another width than the
    // rule asks for would not be found where it is expected.
    CodeStreamReader reader(stream, n);
    const uint32_t clear = reader.table().clearCode();
    uint32_t code = 0;
    std::vector<uint32_t> codes;
    EXPECT_TRUE(reader.next(code));
    EXPECT_EQ(code, clear);
    while (reader.next(code)) {
        if (code == clear) {
            // The width has to be taken here, after the clear code has reset the reader and before
            // the next code is read.
            widthAfter = reader.table().width();
            EXPECT_TRUE(reader.next(afterClear));
            return codes;
        }
        codes.push_back(code);
    }
    // The failure is not fatal: the caller goes on with the codes collected so far, and afterClear
    // and widthAfter keep the values it gave them.
    ADD_FAILURE() << "no second clear code";
    return codes;
}

TEST(Encoder, FullTableIsFollowedByTwelveBitClearCode)
{
    // For n = 8 the codes 258 to 4095 are 3838 strings, one per data code; the next data code
    // finds the table full and the clear code follows it, which makes 3839. For n = 2 the strings
    // start at 6, so there are 4090 and one more.
    for (auto [n, dataCodes] : {std::pair{8, 3839}, std::pair{2, 4091}}) {
        // Random symbols fill the table without ever matching a long string.
        Bytes input = randomBytes(60000, n, 11);
        RunOptions options;
        options.codeSize = uint8_t(n);
        CoderRun run = runEncoder(input, options);
        ASSERT_EQ(run.result, qkLZWResultOk);
        uint32_t afterClear = 0;
        int widthAfter = 0;
        std::vector<uint32_t> codes = codesUntilSecondClear(run.joined(), n, afterClear, widthAfter);
        EXPECT_EQ(codes.size(), size_t(dataCodes)) << "n = " << n;
        EXPECT_LT(afterClear, 1u << n) << "a root follows the clear code";
        EXPECT_EQ(widthAfter, n + 1);
        // The whole stream decodes back.
        RunOptions decode;
        decode.codeSize = uint8_t(n);
        decode.endStatus = 0;
        decode.bufferSize = 4096;
        CoderRun back = runDecoder(run.joined(), decode);
        EXPECT_EQ(back.result, qkLZWResultOk);
        EXPECT_EQ(back.joined(), input);
    }
}

TEST(Encoder, RoundTripsEveryCodeSize)
{
    // These are all the code sizes the encoder accepts.
    for (int n = 2; n <= 11; ++n) {
        for (size_t length : {size_t(1), size_t(100), size_t(70000)}) {
            // Input symbols are bytes, so above n = 8 the random data stays at 8 bits and the
            // roots from 256 up do not occur.
            Bytes input = randomBytes(length, std::min(n, 8), uint32_t(n * 31 + length));
            // Runs make long strings, random stretches fill the table.
            input.insert(input.begin() + input.size() / 2, 5000, uint8_t(1));
            for (std::vector<size_t> chunks : {std::vector<size_t>{}, {1, 300}}) {
                RunOptions options;
                options.codeSize = uint8_t(n);
                options.chunks = chunks;
                options.bufferSize = 255;
                CoderRun encoded = runEncoder(input, options);
                ASSERT_EQ(encoded.result, qkLZWResultOk);
                RunOptions decode;
                decode.codeSize = uint8_t(n);
                decode.endStatus = 0;
                decode.bufferSize = 1000;
                // The encoder wrote blocks of 255 bytes; chunks of 254, 1 and 255 make the
                // decoder's reads fall across them at first.
                decode.chunks = {254, 1, 255};
                CoderRun decoded = runDecoder(encoded.joined(), decode);
                ASSERT_EQ(decoded.result, qkLZWResultOk) << "n = " << n;
                ASSERT_EQ(decoded.joined(), input) << "n = " << n << " length " << length;
            }
        }
    }
}

TEST(Encoder, ReadStatusesEndTheCall)
{
    struct Case {
        int32_t status;
        int32_t result;
    };
    // Unlike the decoder, which takes -1 as the end of input, the encoder refuses a status it does
    // not know. It reports a failed read under a result of its own.
    for (Case c : {Case{qkLZWInputFailed, qkLZWResultReadFailed}, Case{3, qkLZWResultBadReadStatus},
                   Case{-1, qkLZWResultBadReadStatus}}) {
        RunOptions options;
        options.endStatus = c.status;
        CoderRun run = runEncoder({}, options);
        EXPECT_EQ(run.result, c.result) << c.status;
        // The input is empty, so the first read already returns the status. Not even the opening
        // clear code may go out.
        EXPECT_TRUE(run.writes.empty()) << "bits still in the buffer are dropped";
        EXPECT_EQ(run.reads, 1);
    }
    // A failure after full blocks keeps them written, and adds nothing after.
    RunOptions options;
    options.bufferSize = 2;
    options.endStatus = qkLZWInputFailed;
    CoderRun run = runEncoder(randomBytes(100, 8, 3), options);
    EXPECT_EQ(run.result, qkLZWResultReadFailed);
    EXPECT_FALSE(run.writes.empty());
    // Blocks of 2 bytes only: a shorter one would mean that the unfinished block had been sent
    // after the failure.
    for (const Bytes &write : run.writes)
        EXPECT_EQ(write.size(), 2u);
}

TEST(Encoder, IgnoresWriteResults)
{
    Bytes input = randomBytes(5000, 8, 5);
    RunOptions options;
    Bytes expected = runEncoder(input, options).joined();
    // The decoder stops at the first full chunk refused this way; the encoder must carry on and
    // produce the same bytes.
    options.writeStatus = [](int) { return 0; };
    CoderRun run = runEncoder(input, options);
    EXPECT_EQ(run.result, qkLZWResultOk);
    EXPECT_EQ(run.joined(), expected);
}

TEST(Encoder, RefusesArgumentsOutsideItsLimits)
{
    struct Case {
        const char *what;
        uint8_t codeSize;
        int32_t bufferSize;
    };
    // Each case breaks one limit and keeps the other value valid. The neighbours 2 for the buffer
    // and 2 and 11 for the code size are accepted in the tests above.
    for (Case c : {Case{"buffer 1", 8, 1}, Case{"buffer 0", 8, 0}, Case{"buffer -5", 8, -5},
                   Case{"code size 1", 1, 255}, Case{"code size 0", 0, 255}, Case{"code size 12", 12, 255},
                   Case{"code size 255", 255, 255}}) {
        RunOptions options;
        options.codeSize = c.codeSize;
        options.bufferSize = c.bufferSize;
        CoderRun run = runEncoder({1, 2, 3}, options);
        EXPECT_EQ(run.result, qkLZWResultBadInput) << c.what;
        EXPECT_EQ(run.reads, 0) << c.what;
        EXPECT_TRUE(run.writes.empty()) << c.what;
    }
    qkLZWParams params{12, 8};
    // Only the read callback is absent here; write, buffer size and parameters are all usable.
    qkLZWCallbacks noRead{nullptr, [](int32_t, const uint8_t *, void *) { return 1; }, nullptr, 255};
    EXPECT_EQ(qkLZWCompress(&noRead, &params), qkLZWResultBadInput);
    EXPECT_EQ(qkLZWCompress(nullptr, &params), qkLZWResultBadInput);
    EXPECT_EQ(qkLZWCompress(&noRead, nullptr), qkLZWResultBadInput);
}

TEST(Encoder, RefusesBadChunks)
{
    // A byte of 2^n or more would index outside the roots.
    RunOptions options;
    options.codeSize = 2;
    options.bufferSize = 2;
    // With n = 2 the symbols run from 0 to 3, so the seventh byte, 4, is the one refused. It would
    // equal the clear code.
    CoderRun run = runEncoder({0, 1, 2, 3, 0, 1, 4, 0}, options);
    EXPECT_EQ(run.result, qkLZWResultBadInput);

    // A data status must come with at least one byte.
    struct EmptyChunk {
        static int32_t read(int32_t *count, const uint8_t **data, void *)
        {
            // The byte is static because the encoder looks at the data after read has returned.
            // The pointer is valid, so the count of 0 is the sole reason to refuse.
            static const uint8_t byte = 0;
            *count = 0;
            *data = &byte;
            // This callback never reports an end, so an encoder that skipped empty chunks would
            // loop here for good instead of failing the test.
            return qkLZWInputData;
        }
        static int32_t write(int32_t, const uint8_t *, void *) { return 1; }
    };
    qkLZWCallbacks callbacks{EmptyChunk::read, EmptyChunk::write, nullptr, 255};
    qkLZWParams params{12, 8};
    EXPECT_EQ(qkLZWCompress(&callbacks, &params), qkLZWResultBadInput);
}

TEST(Encoder, NoMemoryAtEachAllocationLeaksNothing)
{
    Bytes input = randomBytes(3000, 8, 9);
    RunOptions options;
    // The bound follows the allocation count checked at the end of the test and has to grow with
    // it.
    for (int failing = 1; failing <= 1; ++failing) {
        int64_t live = testing::liveAllocations();
        testing::failAllocation(failing);
        CoderRun run = runEncoder(input, options);
        testing::failAllocation(0);
        EXPECT_EQ(run.result, qkLZWResultNoMemory) << "allocation " << failing;
        // The block is obtained before the first read, so running out of memory consumes no input
        // and writes nothing.
        EXPECT_EQ(run.reads, 0);
        EXPECT_TRUE(run.writes.empty());
        EXPECT_EQ(testing::liveAllocations(), live);
    }
    // The count is taken just before the run, so the difference covers one whole successful call.
    int64_t before = testing::allocationCount();
    EXPECT_EQ(runEncoder(input, options).result, qkLZWResultOk);
    EXPECT_EQ(testing::allocationCount() - before, 1) << "one block for buffer, table and hash, nothing per byte";
}

} // namespace
} // namespace qk::test
