/*
 * Runs the LZW coders over a byte vector and records what they did. runCoder keeps a Harness on
 * its stack and passes the address as user data, which is how the two callbacks reach the input,
 * the options and the run being recorded. readChunk moves offset forward through the input and
 * writeChunk appends to writes, so both change the same Harness. The run is returned by value once
 * the coder is done.
 */
#include "support/lzw_harness.h"

#include <algorithm>
#include <random>

namespace qk::test {

Bytes CoderRun::joined() const
{
    Bytes all;
    for (const Bytes &write : writes)
        all.insert(all.end(), write.begin(), write.end());
    return all;
}

namespace {

struct Harness {
    const Bytes *input;
    const RunOptions *options;
    size_t offset = 0;
    size_t chunkIndex = 0;
    CoderRun run;
};

int32_t readChunk(int32_t *count, const uint8_t **data, void *userData)
{
    auto &h = *static_cast<Harness *>(userData);
    ++h.run.reads;
    // The call that finds nothing left is counted in reads too. It leaves count and data
    // untouched, so only the status tells the coder anything.
    if (h.offset >= h.input->size())
        return h.options->endStatus;
    size_t length = h.input->size() - h.offset;
    if (!h.options->chunks.empty()) {
        // With chunks {1, 255, 4096} and 300 bytes of input the reads hand over 1, 255 and then
        // the 44 that remain.
        length = std::min(length, h.options->chunks[h.chunkIndex % h.options->chunks.size()]);
        ++h.chunkIndex;
    }
    *count = static_cast<int32_t>(length);
    *data = h.input->data() + h.offset;
    h.offset += length;
    return qkLZWInputData;
}

int32_t writeChunk(int32_t count, const uint8_t *data, void *userData)
{
    auto &h = *static_cast<Harness *>(userData);
    h.run.writes.emplace_back(data, data + count);
    // Taken after the append, so the first write has index 0, and a write that writeStatus refuses
    // is still recorded.
    int index = static_cast<int>(h.run.writes.size()) - 1;
    return h.options->writeStatus ? h.options->writeStatus(index) : 1;
}

CoderRun runCoder(const Bytes &input, const RunOptions &options, bool encode)
{
    Harness h{&input, &options, 0, 0, {}};
    qkLZWCallbacks callbacks{readChunk, writeChunk, &h, options.bufferSize};
    qkLZWParams params{};
    params.maxCodeBits = options.maxCodeBits;
    params.initialCodeSize = options.codeSize;
    h.run.result = encode ? qkLZWCompress(&callbacks, &params) : qkLZWDecompress(&callbacks, &params);
    return h.run;
}

} // namespace

CoderRun runEncoder(const Bytes &input, const RunOptions &options) { return runCoder(input, options, true); }

CoderRun runDecoder(const Bytes &stream, const RunOptions &options) { return runCoder(stream, options, false); }

Bytes randomBytes(size_t count, int bits, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes bytes(count);
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
    return bytes;
}

} // namespace qk::test
