// Drives the LZW coders through their callbacks from plain vectors: input cut
// into chunks by a repeating pattern, output collected write by write.  Code
// streams by hand: support/code_stream.h.
#ifndef QKGIF_TESTS_SUPPORT_LZW_HARNESS_H
#define QKGIF_TESTS_SUPPORT_LZW_HARNESS_H

#include "qkgif.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qk::test {

using Bytes = std::vector<uint8_t>;

struct CoderRun {
    int32_t result = -1;
    int reads = 0;              // calls of the read procedure
    std::vector<Bytes> writes;  // every write call, in order

    [[nodiscard]] Bytes joined() const;
};

struct RunOptions {
    uint8_t codeSize = 8;
    int32_t bufferSize = 255;
    // Chunk lengths for the read procedure, repeating; empty means one chunk.
    std::vector<size_t> chunks;
    // Status returned after the input is used up (encoder: qkLZWInputEnd;
    // decoder: anything of 0 or less).
    int32_t endStatus = qkLZWInputEnd;
    // Status returned by the n-th write (0-based) when set; 1 otherwise.
    std::function<int32_t(int)> writeStatus;
    int32_t maxCodeBits = 12;
};

CoderRun runEncoder(const Bytes &input, const RunOptions &options);
CoderRun runDecoder(const Bytes &stream, const RunOptions &options);

// Deterministic pseudo-random bytes below 2^bits.
Bytes randomBytes(size_t count, int bits, uint32_t seed);

} // namespace qk::test

#endif
